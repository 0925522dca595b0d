"""Runs the LAVA example (examples/lava) with LAVA's own dispatcher against the simulated target.

    /usr/bin/python3 tests/lava/bench.py --update build/update --simtarget build/tools/simtarget \
        [--lava-server DIR] [--server]

DIR holds lava-server's package tree (its device-type templates and its template loader): /,
where it is installed, by default.
The device dictionary is rendered through examples/lava/update-board.jinja2 by LAVA's own
loader and checked by LAVA's device schema; each job is checked by LAVA's job schema; then
every case runs at once, each with `lava-run` against a simulated target of its own behind one
ser2net on 127.0.0.1:

    flash           job-flash.yaml: result pass, the board holds the image byte for byte, the
                    firmware answers on the console after the restart
    refused         job-refused.yaml: result fail, update's closing message in the job's log
    wrong port      job-flash.yaml, the dictionary's ser2net port one where nothing listens:
                    must fail
    no /dev/null    job-flash.yaml, the device type's update command without </dev/null:
                    must fail (update waits at its closing pause until the deploy's timeout)
    lava-server     with --server: job-flash.yaml submitted with lavacli to a whole LAVA
                    instance (tests/lava/server.py), read back as Finished/Complete, pass

Every process it starts is stopped by its own PID.
"""

import argparse
import os
import subprocess
import sys
import time

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
EXAMPLES = os.path.join(ROOT, "examples", "lava")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "labgrid"))
import lava_render  # noqa: E402
from server import LavaServer  # noqa: E402
from bench import (REFUSED_RECORD, SER2NET, free_port, image_text, listening, record, run_bench,  # noqa: E402
                   start_simtarget, stop, wait_for)

DEVICE = "simboard-01"
# What the planted faults change, and what stays as in the examples.
EXAMPLE_PORT = "{% set ser2net_port = 3001 %}"
EXAMPLE_RESET = "'/usr/local/bin/simboard-reset simboard-01'"
NULL_INPUT = " </dev/null"
FAULT_DEPLOY_SECONDS = 40  # the planted hang meets this timeout; a whole update takes 7 s


class Case:
    def __init__(self, name, job, expect, log, device_type="update-board", port_text=None, server=False):
        self.name = name
        self.server = server  # submitted to a whole LAVA instance, not run with lava-run
        self.log = log  # text that the job's log must hold: why it passed or failed
        self.slug = name.replace(" ", "-").replace("/", "")
        self.job = job
        self.expect = expect  # "pass" or "fail"
        self.device_type = device_type
        self.port_text = port_text  # the dictionary's port, when it is not the target's
        self.dir = None
        self.target = None  # the simulated board's port
        self.reset = None  # the script that restarts it


CASES = [
    Case("flash", "job-flash.yaml", "pass", "Target updated successfully."),
    Case("refused", "job-refused.yaml", "fail", "Error. Error code 7."),
    Case("wrong port", "job-flash.yaml", "fail", "in use or does not exist.", port_text="unused"),
    Case("no /dev/null", "job-flash.yaml", "fail", f"deploy-flasher timed out after {FAULT_DEPLOY_SECONDS} seconds",
         device_type="update-board-stdin-open"),
    Case("lava-server", "job-flash.yaml", "pass", "Target updated successfully.", server=True),
]


def replaced(text, old, new, where):
    if old not in text:
        raise RuntimeError(f"{where} does not have the expected form: no {old!r}")
    return text.replace(old, new, 1)


def read(path):
    with open(path) as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def log_entries(log_text):
    """The entries of a lava-run log: one YAML mapping a line (dt, lvl, msg)."""
    entries = []
    for line in log_text.splitlines():
        try:
            entry = yaml.safe_load(line)
        except yaml.YAMLError:
            entry = None
        if isinstance(entry, list) and len(entry) == 1:  # a server's log: "- {...}" a line
            entry = entry[0]
        entries.append(entry if isinstance(entry, dict) else {"lvl": "text", "msg": line})
    return entries


def job_results(log_text):
    """The results of a lava-run log: {(definition, case): result}; ("lava", "job") is the job's."""
    return {(e["msg"].get("definition"), e["msg"].get("case")): e["msg"].get("result")
            for e in log_entries(log_text) if e.get("lvl") == "results" and isinstance(e.get("msg"), dict)}


def log_messages(log_text):
    """Every message of a lava-run log as text, one a line, for searching and showing."""
    return "\n".join(f"{e.get('lvl')}: {e.get('msg')}" for e in log_entries(log_text))


class Bench:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.processes = []
        self.server = None

    def stop(self):
        if self.server:
            self.server.stop()
        for p in reversed(self.processes):
            stop(p)

    def start_target(self, case):
        p, case.target, case.reset = start_simtarget(self.args.simtarget, case.dir, int(self.args.timeout) + 30)
        self.processes.append(p)

    def start_ser2net(self, cases):
        """One ser2net: the example's RFC 2217 port, once for each case's target."""
        example = read(os.path.join(ROOT, "examples", "ser2net.yaml"))
        start = example.index("connection: &board-rfc2217")
        end = example.index("connection:", start + 1)
        block = example[start:end]
        config = ["%YAML 1.1\n---\n"]
        ports = {}
        for case in cases:
            ports[case.name] = free_port()
            b = replaced(block, "&board-rfc2217", f"&{case.slug}", "examples/ser2net.yaml")
            b = replaced(b, "127.0.0.1,3001", f"127.0.0.1,{ports[case.name]}", "examples/ser2net.yaml")
            config.append(replaced(b, "serialdev,/dev/ttyUSB0,", f"serialdev,{case.target},",
                                   "examples/ser2net.yaml"))
        path = write(os.path.join(self.work, "ser2net.yaml"), "".join(config))
        err = os.path.join(self.work, "ser2net.err")
        p = subprocess.Popen([SER2NET, "-n", "-c", path, "-P", os.path.join(self.work, "ser2net.pid")],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(err, "w"))
        self.processes.append(p)
        wait_for(lambda: all(listening(port) for port in ports.values()) or p.poll() is not None, 10, "ser2net")
        if p.poll() is not None:
            raise RuntimeError("ser2net ended: " + read(err))
        return ports

    def write_templates(self, cases, ports):
        """The device dictionaries, one per case, and the device type with the planted fault."""
        devices = self.devices = os.path.join(self.work, "devices")
        types = self.types = os.path.join(self.work, "device-types")
        os.makedirs(devices)
        os.makedirs(types)
        device_type = read(os.path.join(EXAMPLES, "update-board.jinja2"))
        write(os.path.join(types, "update-board-stdin-open.jinja2"),
              replaced(device_type, NULL_INPUT, "", "examples/lava/update-board.jinja2"))
        dictionary = read(os.path.join(EXAMPLES, "devices", f"{DEVICE}.jinja2"))
        where = f"examples/lava/devices/{DEVICE}.jinja2"
        for case in cases:
            port = free_port() if case.port_text == "unused" else ports[case.name]
            text = replaced(dictionary, EXAMPLE_PORT, "{%% set ser2net_port = %d %%}" % port, where)
            text = replaced(text, EXAMPLE_RESET, repr(f"sh {case.reset}"), where)
            text = replaced(text, "{% extends 'update-board.jinja2' %}",
                            "{%% extends '%s.jinja2' %%}" % case.device_type, where)
            text += "{%% set update_program = %r %%}\n" % os.path.abspath(self.args.update)
            write(os.path.join(devices, f"{case.slug}.jinja2"), text)
        environment = lava_render.devices_environment(self.args.lava_server, devices, [types, EXAMPLES])
        for case in cases:
            text, data = lava_render.render_device(environment, case.slug)
            commands = data["actions"]["deploy"]["methods"]["flasher"]["commands"]
            if case.device_type == "update-board" and not any(NULL_INPUT in c for c in commands):
                raise RuntimeError(f"the rendered update command lost its </dev/null: {commands}")
            write(os.path.join(case.dir, "device.yaml"), text)

    def write_job(self, case):
        from lava_common.schemas import validate

        job = yaml.safe_load(read(os.path.join(EXAMPLES, case.job)))
        validate(job, strict=True)  # the example as it is
        deploy = job["actions"][0]["deploy"]
        data = b"".join(record(1, i) for i in range(REFUSED_RECORD + 5)) if case.job == "job-refused.yaml" \
            else record(5, 0xF0) + record(3, 0x0D) + record(0, 0xFF)
        image = write(os.path.join(case.dir, "firmware.txt"), image_text(data))
        deploy["images"]["firmware"]["url"] = "file://" + image
        if case.expect == "fail" and case.job == "job-flash.yaml":
            deploy["timeout"] = {"seconds": FAULT_DEPLOY_SECONDS}
        validate(job, strict=True)
        return write(os.path.join(case.dir, "job.yaml"), yaml.safe_dump(job))

    def check(self, case, status, log_text):
        """What is wrong with a case's run, or None."""
        results = job_results(log_text)
        job = results.get(("lava", "job"))
        messages = log_messages(log_text)
        if job != case.expect:
            return f"job result {job!r} (lava-run exit status {status}), expected {case.expect}"
        if case.log not in messages:
            return f"the job's log does not hold {case.log!r}"
        if case.name == "flash":
            # What the board held when the boot restarted it: the copy before the second start
            # over (the first is the deploy's, before update ran).
            compare = subprocess.run([self.args.simtarget, "--compare", os.path.join(case.dir, "firmware.txt"),
                                      os.path.join(case.dir, "received.1.bin")], stdout=subprocess.PIPE, text=True)
            if compare.returncode != 0:
                return "the board does not hold the image: " + compare.stdout.strip()
            if results.get(("0_firmware-answers", "boot-reply")) != "pass":
                return f"the firmware's answer on the console: {results}"
        return None

    def run(self):
        cases = [case for case in CASES if self.args.server or not case.server]
        for case in cases:
            case.dir = os.path.join(self.work, case.slug)
            os.makedirs(case.dir)
            self.start_target(case)
        ports = self.start_ser2net(cases)
        self.write_templates(cases, ports)
        dispatcher = write(os.path.join(self.work, "dispatcher.yaml"),
                           "# no default route here: the address LAVA would take from it\n"
                           "dispatcher_ip: 127.0.0.1\n")
        runs = []
        for index, case in enumerate(cases):
            job = self.write_job(case)
            if case.server:
                continue
            log = open(os.path.join(case.dir, "lava-run.log"), "w")
            # lava-run keeps its files in /var/lib/lava/dispatcher/tmp/ID: an ID of this run's own.
            p = subprocess.Popen(
                ["lava-run", "--job-id", f"{os.getpid()}{index}", "--output-dir", os.path.join(case.dir, "output"),
                 "--device", os.path.join(case.dir, "device.yaml"), "--dispatcher", dispatcher, job],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            self.processes.append(p)
            runs.append((case, p, log))
        until = time.monotonic() + self.args.timeout
        failed = []
        for case in cases:  # while lava-run runs the others
            if case.server:
                problem = self.run_on_server(case, until)
                print(f"---- {case.name}: {problem or 'as expected'}")
                if problem:
                    failed.append(case.name)
        for case, p, log in runs:
            try:
                p.wait(max(1.0, until - time.monotonic()))
            except subprocess.TimeoutExpired:
                stop(p)
                failed.append(f"{case.name} (timed out)")
                continue
            finally:
                log.close()
            text = read(log.name)
            problem = self.check(case, p.returncode, text)
            print(f"---- {case.name}: {problem or 'as expected'}")
            if problem:
                failed.append(case.name)
                sys.stdout.write(log_messages(text)[-6000:] + "\n")
        return failed

    def run_on_server(self, case, until):
        """The case's job submitted to a LAVA instance of its own; what is wrong, or None."""
        start = time.monotonic()
        self.server = LavaServer(os.path.join(self.work, "server"), [self.types, EXAMPLES], self.devices,
                                 free_port, wait_for)
        self.server.start(case.slug)
        job_id = self.server.submit(os.path.join(case.dir, "job.yaml"))
        ready = time.monotonic()
        show, log_text = self.server.wait(job_id, until - time.monotonic())
        print(f"---- {case.name}: instance set up in {ready - start:.1f} s, job {job_id} "
              f"{show.get('state')}/{show.get('health')} after {time.monotonic() - ready:.1f} s more")
        if (show.get("state"), show.get("health")) != ("Finished", "Complete"):
            sys.stdout.write(log_messages(log_text)[-6000:] + "\n")
            return f"job {job_id} is {show.get('state')}, health {show.get('health')}"
        problem = self.check(case, None, log_text)
        if problem:
            sys.stdout.write(log_messages(log_text)[-6000:] + "\n")
        return problem


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--update", required=True)
    parser.add_argument("--simtarget", required=True)
    parser.add_argument("--lava-server", default="/",
                        help="where lava-server's files are (its package's tree): installed, or unpacked elsewhere")
    parser.add_argument("--timeout", type=float, default=180.0, help="seconds for all the jobs")
    parser.add_argument("--keep", action="store_true", help="keep the working directory")
    parser.add_argument("--server", action="store_true",
                        help="also submit the flash job to a whole LAVA instance (lava-server, lava-worker)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("lava-run needs root", file=sys.stderr)
        return 1
    return run_bench(Bench, args, "lava", "cases")


if __name__ == "__main__":
    sys.exit(main())

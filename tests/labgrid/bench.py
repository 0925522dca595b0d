"""Runs the labgrid example against the simulated target, once for each kind of port.

    /usr/bin/python3 tests/labgrid/bench.py --update build/update --simtarget build/tools/simtarget

For each of rfc2217, raw and local: a simulated target on a pseudo-terminal, an environment
file written from examples/labgrid/env-*.yaml (its port, image, tool, power and console
options replaced), and pytest with labgrid's plugin on examples/labgrid/test_flash.py and
tests/labgrid/test_bench.py; and beside them tests/labgrid/test_port_text.py. One ser2net on 127.0.0.1, written from
examples/labgrid/ser2net.yaml, serves the rfc2217 and raw targets. The three environments run
at once; every server is stopped by its own PID. --driver runs another copy of the driver.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples", "labgrid")
SER2NET = "/usr/sbin/ser2net"
BOOT_REPLY = b"firmware 1.0\r\n"
REFUSED_RECORD = 40  # the target answers this record with status 7
KINDS = ("rfc2217", "raw", "local")


def record(length, fill):
    return bytes([length]) + bytes((fill + i) & 0xFF for i in range(16 * length + 4))


def image_text(data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append(" ".join(f"{b:02X}" for b in data[i:i + 16]))
    return "\n".join(lines) + "\n"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something listens on 127.0.0.1:port, read from /proc/net/tcp without connecting
    (a connection would make ser2net open the target's port)."""
    wanted = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1] == wanted and fields[3] == "0A":
                return True
    return False


def wait_for(condition, seconds, what):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if condition():
            return
        time.sleep(0.02)
    raise RuntimeError(f"timed out waiting for {what}")


def stop(process, grace=3.0):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def start_simtarget(simtarget, d, max_seconds):
    """A simulated target in directory d that takes records until record REFUSED_RECORD, which
    it refuses with status 7, and records what it receives in d/received.bin; (its process, its
    port, the script that starts it over). The script is the board's power cycle: the target
    starts over as the firmware, which empties received.bin, so a copy is kept first
    (received.N.bin before the N-th start over, from 0); it returns once the target says it has
    started over."""
    out = open(os.path.join(d, "simtarget.out"), "w")
    err = open(os.path.join(d, "simtarget.err"), "w")
    link = os.path.join(d, "ttysim")
    p = subprocess.Popen(
        [simtarget, "--link", link, "--boot-reply", BOOT_REPLY.hex(), "--start-over",
         "--received", os.path.join(d, "received.bin"), "--status-error", f"{REFUSED_RECORD}:7",
         "--max-seconds", str(max_seconds)], stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    wait_for(lambda: "ready" in open(out.name).read() or p.poll() is not None, 10, "simtarget")
    if p.poll() is not None:
        raise RuntimeError(f"simtarget ended: {open(err.name).read()}")
    cycle = os.path.join(d, "cycle.sh")
    with open(cycle, "w") as f:
        f.write(f"""#!/bin/sh
n=$(grep -c again {out.name})
cp {d}/received.bin {d}/received.$n.bin || exit 1
kill -USR1 {p.pid} || exit 1
i=0
while [ "$(grep -c again {out.name})" -le "$n" ]; do
  i=$((i + 1)); [ "$i" -gt 500 ] && exit 1
  sleep 0.01
done
""")
    return p, link, cycle


class Bench:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.processes = []

    def stop(self):
        for p in reversed(self.processes):
            stop(p)

    def start_target(self, kind):
        d = os.path.join(self.work, kind)
        os.makedirs(d)
        p, link, cycle = start_simtarget(self.args.simtarget, d, 150)
        self.processes.append(p)
        return d, link, cycle

    def start_ser2net(self, links):
        with open(os.path.join(EXAMPLES, "ser2net.yaml")) as f:
            config = f.read()
        ports = {"rfc2217": free_port(), "raw": free_port()}
        for old, new in (("127.0.0.1,3001", f"127.0.0.1,{ports['rfc2217']}"),
                         ("serialdev,/dev/ttyUSB0,", f"serialdev,{links['rfc2217']},"),
                         ("127.0.0.1,3002", f"127.0.0.1,{ports['raw']}"),
                         ("serialdev,/dev/ttyUSB0,", f"serialdev,{links['raw']},")):
            if old not in config:
                raise RuntimeError("examples/labgrid/ser2net.yaml does not have the expected form")
            config = config.replace(old, new, 1)
        path = os.path.join(self.work, "ser2net.yaml")
        with open(path, "w") as f:
            f.write(config)
        p = subprocess.Popen([SER2NET, "-n", "-c", path, "-P", os.path.join(self.work, "ser2net.pid")],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(self.work, "ser2net.err"), "w"))
        self.processes.append(p)
        wait_for(lambda: all(listening(port) for port in ports.values()) or p.poll() is not None, 10, "ser2net")
        if p.poll() is not None:
            raise RuntimeError("ser2net ended: " + open(os.path.join(self.work, "ser2net.err")).read())
        return ports

    def write_env(self, kind, d, link, cycle, port):
        with open(os.path.join(EXAMPLES, "env-local.yaml" if kind == "local" else f"env-{kind}.yaml")) as f:
            env = yaml.safe_load(f)
        main = env["targets"]["main"]
        if kind == "local":
            main["resources"]["RawSerialPort"]["port"] = link
        else:
            main["resources"]["NetworkSerialPort"]["port"] = port
        main["drivers"]["ExternalPowerDriver"]["cmd_cycle"] = f"sh {cycle}"
        main["drivers"]["UpdateDriver"]["timeout"] = 30.0  # a run takes 7 s
        # A shell on the console, as in most labgrid tests; test_bench.py stands in for its login,
        # which the simulated target cannot give.
        main["drivers"]["ShellDriver"] = {"prompt": "board# ", "login_prompt": "login: ", "username": "root",
                                          "login_timeout": 10}
        firmware = record(5, 0xF0) + record(3, 0x0D) + record(0, 0xFF)  # 0xFF, CR, NUL: Telnet's bytes
        refused = b"".join(record(1, i) for i in range(REFUSED_RECORD))
        for name, data in (("firmware", firmware), ("refused", refused)):
            with open(os.path.join(d, f"{name}.txt"), "w") as f:
                f.write(image_text(data))
        env["images"] = {"firmware": os.path.join(d, "firmware.txt"), "refused": os.path.join(d, "refused.txt")}
        env["tools"] = {"update": os.path.abspath(self.args.update)}
        env["options"] = {
            "console_send": "BOOT\r\n",
            "console_expect": "firmware 1\\.0",
            "bench_simtarget": os.path.abspath(self.args.simtarget),
            "bench_received": os.path.join(d, "received.bin"),
        }
        env["imports"] = [os.path.abspath(self.args.driver)]
        path = os.path.join(d, "env.yaml")
        with open(path, "w") as f:
            yaml.safe_dump(env, f)
        return path

    def run(self):
        targets = {kind: self.start_target(kind) for kind in KINDS}
        ports = self.start_ser2net({kind: targets[kind][1] for kind in ("rfc2217", "raw")})
        runs = {}
        environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        environment.pop("LG_PROXY", None)
        for kind in KINDS:
            d, link, cycle = targets[kind]
            env_path = self.write_env(kind, d, link, cycle, ports.get(kind))
            log = open(os.path.join(d, "pytest.log"), "w")
            # Standard input an open pipe that never ends, and pytest's capture on sys.stdin only,
            # not on the descriptor: a driver that lets update read it instead of the null device
            # hangs at update's closing pause until the driver's time limit.
            runs[kind] = (subprocess.Popen(
                [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--capture=sys", "-v", "--rootdir", ROOT,
                 "--lg-env", env_path, os.path.join(EXAMPLES, "test_flash.py"),
                 os.path.join(ROOT, "tests", "labgrid", "test_bench.py")],
                cwd=ROOT, env=environment, stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT), log)
        log = open(os.path.join(self.work, "port-texts.log"), "w")
        runs["port texts"] = (subprocess.Popen(
            [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-v", "--rootdir", ROOT,
             os.path.join(ROOT, "tests", "labgrid", "test_port_text.py")],
            cwd=ROOT, env=environment, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT), log)
        failed = []
        until = time.monotonic() + self.args.timeout
        for kind, (p, log) in runs.items():
            try:
                p.wait(max(1.0, until - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                failed.append(f"{kind} (timed out)")
            else:
                if p.returncode != 0:
                    failed.append(kind)
            if p.stdin:
                p.stdin.close()
            log.close()
            print(f"---- {kind}: pytest exit status {p.returncode}")
            with open(log.name) as f:
                text = f.read()
            if p.returncode == 0:  # the verdicts; the whole log when something failed
                text = "".join(line for line in text.splitlines(True) if " PASSED" in line or " passed" in line)
            sys.stdout.write(text)
        return failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--update", required=True)
    parser.add_argument("--simtarget", required=True)
    parser.add_argument("--driver", default=os.path.join(EXAMPLES, "updatedriver.py"))
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds for all three runs")
    parser.add_argument("--keep", action="store_true", help="keep the working directory")
    args = parser.parse_args()
    return run_bench(Bench, args, "labgrid", "environments")


def run_bench(bench_class, args, name, what):
    """bench_class(args, work).run() in a new working directory, removed afterwards unless
    args.keep; the bench's stop() ends what it started. The exit status: 0 when all passed."""
    # timeout(1)'s SIGTERM ends the bench through its clean-up, not around it.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    work = tempfile.mkdtemp(prefix=f"update-{name}-")
    bench = bench_class(args, work)
    start = time.monotonic()
    try:
        failed = bench.run()
    finally:
        bench.stop()
        if args.keep:
            print(f"files kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print(f"---- {name}: {time.monotonic() - start:.1f} s")
    if failed:
        print(f"{name} {what} failed: " + ", ".join(failed))
        return 1
    print(f"{name}: all {what} passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

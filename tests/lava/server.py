"""A whole LAVA instance for the bench, as a lab runs one, on 127.0.0.1 only: a PostgreSQL
cluster of its own (a new data directory, a port the kernel chose), lava-server (gunicorn and
the scheduler) with its settings in the environment, one lava-worker connected to it, the
device type and a device added, jobs submitted and read back with lavacli.

Nothing of the machine's own LAVA configuration is used or changed but one file, the worker's
dispatcher configuration (/etc/lava-server/dispatcher.d/WORKER.yaml, where lava-server reads
it), for a worker name of this run's own, removed by stop(). Every process is stopped by its
own PID.
"""

import glob
import os
import secrets
import signal
import subprocess
import time

import yaml

DISPATCHER_D = "/etc/lava-server/dispatcher.d"


def postgres_bin():
    """The directory of the newest PostgreSQL server that Debian installed (15 on Debian 12)."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"), key=lambda p: int(p.split("/")[4]))
    if not found:
        raise RuntimeError("no PostgreSQL server under /usr/lib/postgresql")
    return os.path.dirname(found[-1])


class LavaServer:
    def __init__(self, work, device_types, devices, free_port, wait_for):
        self.work = work
        os.makedirs(work)
        self.device_types = device_types
        self.devices = devices
        self.free_port = free_port
        self.wait_for = wait_for
        self.processes = []
        self.worker = f"update-bench-{os.getpid()}"
        self.dispatcher_file = os.path.join(DISPATCHER_D, f"{self.worker}.yaml")
        self.env = None
        self.uri = None

    def _start(self, name, command, quit=signal.SIGTERM, **kwargs):
        """Starts a server; quit is the signal on which it ends at once."""
        log = open(os.path.join(self.work, f"{name}.out"), "w")
        p = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                             env=kwargs.pop("env", self.env), **kwargs)
        self.processes.append((p, quit))
        return p

    def _run(self, *command, **kwargs):
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, env=kwargs.pop("env", self.env), timeout=120, **kwargs)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(command)}: exit status {done.returncode}\n{done.stdout}")
        return done.stdout

    def manage(self, *args):
        return self._run("lava-server", "manage", *args)

    def start_database(self):
        programs = postgres_bin()
        data = os.path.join(self.work, "postgres")
        os.makedirs(data, mode=0o700)
        os.chown(data, *_ids("postgres"))
        for d in (os.path.dirname(self.work), self.work):  # for postgres to reach its directory
            os.chmod(d, 0o711)
        plain = dict(os.environ)
        # A cluster of this run only, on 127.0.0.1, that its own servers use.
        self._run(f"{programs}/initdb", "-D", data, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                  "--locale=C.UTF-8", user="postgres", cwd=data, env=plain)
        port = self.free_port()
        self._start("postgres", [f"{programs}/postgres", "-D", data, "-h", "127.0.0.1", "-p", str(port),
                                 "-k", data], quit=signal.SIGINT, user="postgres", cwd=data, env=plain)
        ready = lambda: subprocess.run([f"{programs}/pg_isready", "-q", "-h", "127.0.0.1", "-p", str(port)],
                                       env=plain).returncode == 0
        self.wait_for(ready, 30, "postgres")
        psql = ["psql", "-q", "-h", "127.0.0.1", "-p", str(port), "-U", "postgres", "-v", "ON_ERROR_STOP=1"]
        self._run(*psql, "-c", "CREATE ROLE lavaserver LOGIN", env=plain)
        self._run(*psql, "-c", "CREATE DATABASE lavaserver OWNER lavaserver", env=plain)
        return port

    def start(self, device):
        """Sets up the instance with DEVICE (a dictionary in the devices directory) on its worker."""
        database = self.start_database()
        http = self.free_port()
        self.env = dict(
            os.environ,
            DATABASE_URL=f"postgres://lavaserver@127.0.0.1:{database}/lavaserver",
            SECRET_KEY=secrets.token_hex(32),
            ALLOWED_HOSTS="127.0.0.1",
            LAVA_SETTINGS_DEVICES_PATH=self.devices,
            LAVA_YAML_SETTINGS_DEVICE_TYPES_PATHS=yaml.safe_dump(
                list(self.device_types) + ["/usr/share/lava-server/device-types"], default_flow_style=True),
            LAVA_SETTINGS_MEDIA_ROOT=os.path.join(self.work, "media"),
            HOME=self.work,  # lavacli's configuration
        )
        self.manage("migrate", "--noinput")
        self._start("gunicorn", ["gunicorn3", "lava_server.wsgi", "--workers", "2", "--bind", f"127.0.0.1:{http}",
                                 "--log-file", os.path.join(self.work, "gunicorn.log")], quit=signal.SIGINT)
        self._start("scheduler", ["lava-server", "manage", "lava-scheduler",
                                  "--log-file", os.path.join(self.work, "scheduler.log")])
        self.manage("users", "add", "--superuser", "--staff", "--passwd", secrets.token_hex(16), "admin")
        token = self.manage("tokens", "add", "--user", "admin").split()[-1]
        self.uri = f"http://admin:{token}@127.0.0.1:{http}/RPC2"
        self.manage("workers", "add", self.worker)
        worker_token = self.manage("shell", "-c", "from lava_scheduler_app.models import Worker; "
                                   f"print(Worker.objects.get(hostname='{self.worker}').token)").split()[-1]
        # The worker's address for the jobs, where a machine has no default route to give one.
        os.makedirs(DISPATCHER_D, exist_ok=True)
        with open(self.dispatcher_file, "w") as f:
            f.write("dispatcher_ip: 127.0.0.1\n")
        self.manage("device-types", "add", "update-board")
        self.manage("devices", "add", "--device-type", "update-board", "--worker", self.worker, device)
        # It asks the server for work every 2 s, not every 20 s, so that the job starts soon.
        self._start("worker", ["lava-worker", "--name", self.worker, "--url", f"http://127.0.0.1:{http}/",
                               "--ping-interval", "2",
                               "--token", worker_token, "--worker-dir", os.path.join(self.work, "worker"),
                               "--log-file", os.path.join(self.work, "worker.log")])

    def lavacli(self, *args):
        return self._run("lavacli", "--uri", self.uri, *args)

    def submit(self, job):
        return self.lavacli("jobs", "submit", job).split()[-1]

    def wait(self, job_id, seconds):
        """The job's details once it has finished (state Finished), and its log."""
        until = time.monotonic() + seconds
        while True:
            show = yaml.safe_load(self.lavacli("jobs", "show", "--yaml", job_id))
            if show.get("state") == "Finished" or time.monotonic() > until:
                break
            time.sleep(1)
        return show, self.lavacli("jobs", "logs", "--raw", "--no-follow", job_id)

    def stop(self, grace=10.0):
        for p, quit in reversed(self.processes):  # the worker first, the database last
            if p.poll() is None:
                p.send_signal(quit)
                try:
                    p.wait(grace)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.processes.clear()
        if os.path.exists(self.dispatcher_file):
            os.remove(self.dispatcher_file)


def _ids(user):
    import pwd

    entry = pwd.getpwnam(user)
    return entry.pw_uid, entry.pw_gid

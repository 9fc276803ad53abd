"""The servers a run measures: the service and nginx, each on a free loopback port."""

import os
import subprocess
import time

from . import Failure
from .processes import child_pids, descriptor_count, free_port, open_file_limit, proc_stat, wait_for_port

NGINX_DESCRIPTORS = 65536  # nginx's limit per worker, set in its configuration


class Server:
    """A started server: its main process, and the processes that serve."""

    def __init__(self, started):
        self.started = started
        self.port = free_port()

    @property
    def pid(self):
        return self.process.pid

    def pids(self):
        return [self.pid]

    def stop(self):
        self.started.stop(self.process)
        self.log.close()

    def wait_for_descriptors(self, count, timeout=30):
        """Until the server holds no more than `count` descriptors (and two to spare): it has
        closed its side of the connections a client closed."""
        end = time.monotonic() + timeout
        while descriptor_count(self.pids()) > count + 2:
            if time.monotonic() > end:
                raise Failure(f"the server still holds {descriptor_count(self.pids())} descriptors")
            time.sleep(0.05)
        time.sleep(0.2)


class Dornavelt(Server):
    # Put before every start (and its wrapper) by --epoll: the seccomp filter holds for all.
    confine = ()

    def __init__(self, started, binary, users_file, log, wrapper=(), timeout=10):
        super().__init__(started)
        env = dict(os.environ, PORT=str(self.port), USERS_FILE=str(users_file))
        self.log = open(log, "wb")
        self.process = started.popen(
            [*Dornavelt.confine, *wrapper, str(binary)], env=env, stdout=self.log, stderr=subprocess.STDOUT
        )
        self.startup_seconds = wait_for_port(self.port, self.process, timeout)
        self.startup_faults = proc_stat(self.process.pid)[:2]

    def descriptor_limit(self):
        return open_file_limit(self.pid)


class Nginx(Server):
    """nginx answering the banner with `return 200`: two workers (one per core, as the service
    has two event loops), or one process for callgrind. Keep-alive connections are never closed
    by count or by time during a run, as the service does not close them either."""

    def __init__(self, started, work, single_process=False, wrapper=(), timeout=10):
        super().__init__(started)
        prefix = work / ("nginx-callgrind" if single_process else "nginx")
        (prefix / "logs").mkdir(parents=True, exist_ok=True)
        workers = "master_process off;\nworker_processes 1;" if single_process else "worker_processes 2;"
        temp = "\n".join(
            f"  {kind}_temp_path {prefix}/{kind};" for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")
        )
        (prefix / "nginx.conf").write_text(
            f"""{workers}
worker_rlimit_nofile {NGINX_DESCRIPTORS};
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 32768; }}
http {{
  access_log off;
  keepalive_timeout 600s;
  keepalive_requests 1000000000;
{temp}
  server {{
    listen 127.0.0.1:{self.port} backlog=4096;
    location / {{ default_type text/plain; return 200 "dornavelt\\n"; }}
  }}
}}
"""
        )
        self.log = open(prefix / "stdout.log", "wb")
        self.process = started.popen(
            [*wrapper, "nginx", "-p", str(prefix), "-c", str(prefix / "nginx.conf")],
            stdout=self.log,
            stderr=subprocess.STDOUT,
        )
        wait_for_port(self.port, self.process, timeout)
        if not single_process:
            end = time.monotonic() + timeout
            while len(self.pids()) < 3 and time.monotonic() < end:
                time.sleep(0.01)

    def pids(self):
        return [self.pid] + child_pids(self.pid)

    def descriptor_limit(self):
        return NGINX_DESCRIPTORS

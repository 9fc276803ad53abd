"""The processes of a run: starting them, stopping them by PID, free ports, and what /proc
says of them (CPU time, page faults, resident size, descriptors)."""

import ctypes
import os
import re
import resource
import signal
import socket
import subprocess
import time
from typing import NamedTuple

from . import Failure

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class Started:
    """Every long-running process of the run, so that each is stopped, by its PID, at the end."""

    def __init__(self):
        self.processes = []

    def popen(self, argv, **options):
        process = subprocess.Popen(argv, preexec_fn=die_with_parent, **options)
        self.processes.append(process)
        return process

    def stop(self, process, grace=10):
        if process.poll() is None:
            children = {pid: start_time(pid) for pid in child_pids(process.pid)}
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(grace)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            # Workers that outlived their master (nginx's, had it been killed), each only if the
            # PID still belongs to the process that was started then.
            for child, started in children.items():
                if started is not None and start_time(child) == started:
                    try:
                        os.kill(child, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        if process in self.processes:
            self.processes.remove(process)

    def stop_all(self):
        for process in reversed(list(self.processes)):
            self.stop(process)


def die_with_parent():
    """In a child before exec: it gets SIGTERM should the run itself be killed outright."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def child_pids(pid):
    children = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return children


class Stat(NamedTuple):
    minflt: int
    majflt: int
    cpu_ticks: int  # user and system
    start_time: int  # clock ticks since boot


def parse_stat(text):
    """The figures of a /proc/PID/stat line. The command's name, in parentheses, may itself
    hold spaces and parentheses, so the fields are counted from the last ')'."""
    fields = text[text.rfind(")") + 2 :].split()  # fields[0] is the third field, the state
    return Stat(int(fields[7]), int(fields[9]), int(fields[11]) + int(fields[12]), int(fields[19]))


def start_time(pid):
    """When a process started (in clock ticks since boot), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    return parse_stat(text).start_time


def proc_stat(pid):
    """minflt, majflt and CPU seconds of one process or thread, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        stat = parse_stat(f.read())
    return stat.minflt, stat.majflt, stat.cpu_ticks / CLOCK_TICKS


def tree_stat(pids):
    minflt = majflt = cpu = 0
    for pid in pids:
        a, b, c = proc_stat(pid)
        minflt, majflt, cpu = minflt + a, majflt + b, cpu + c
    return minflt, majflt, cpu


def parse_rss_kib(status):
    """VmRSS of a /proc/PID/status text, in KiB."""
    found = re.search(r"^VmRSS:\s+(\d+) kB", status, re.M)
    if not found:
        raise Failure("a process has no resident size (VmRSS) in /proc: it has ended")
    return int(found.group(1))


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            total += parse_rss_kib(f.read())
    return total


def descriptor_count(pids):
    return sum(len(os.listdir(f"/proc/{pid}/fd")) for pid in pids)


def parse_open_file_limit(limits):
    """The soft limit on open files of a /proc/PID/limits text."""
    return int(re.search(r"^Max open files\s+(\d+)", limits, re.M).group(1))


def open_file_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        return parse_open_file_limit(f.read())


def threads(pid):
    """Per thread: (minflt, CPU seconds); the main thread first."""
    tids = sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
    tids.sort(key=lambda t: t != pid)
    stats = {}
    for tid in tids:
        minflt, _, cpu = proc_stat(f"{pid}/task/{tid}")
        stats[tid] = (minflt, cpu)
    return stats


def connections_allowed(wanted, server_limit):
    """As many of `wanted` connections as the server's descriptor limit and the client's hard
    limit (which may be fixed, without the privilege to raise it) leave room for."""
    own = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    return min(wanted, server_limit - 32, wanted if own == resource.RLIM_INFINITY else own - 16)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, timeout):
    """Seconds until `port` accepts a connection; fails if the process ends first."""
    start = time.perf_counter()
    while True:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return time.perf_counter() - start
        if process.poll() is not None:
            raise Failure(f"{process.args[0]} ended with status {process.returncode} before listening")
        if time.perf_counter() - start > timeout:
            raise Failure(f"nothing listens on port {port} after {timeout} s")
        time.sleep(0.001)

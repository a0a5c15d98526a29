#!/usr/bin/env python3
"""processes.stop signals the process it is given and nothing else: a
server's group with it, what its leader leaves behind, but never a process
whose PID only looks like the one meant (a child reaped before, a stale
PID file's number). What SIGTERM leaves running gets SIGKILL after the
grace, an adopted daemon is reaped, and a program path that is not there
raises."""

import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import processes
import support

# A leader in a session of its own whose worker, in its group, shrugs off
# SIGTERM as a stuck worker does; the leader ends at SIGTERM.
LEADER = ("import subprocess, sys, time; "
          "subprocess.Popen(['sh', '-c', \"trap '' TERM; exec sleep 60\"]); "
          "time.sleep(60)")


def alive(pid):
    """Whether pid is a live process, not a zombie; one that was sent
    SIGKILL is given a few seconds to end."""
    deadline = time.monotonic() + 5
    while _running(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    return _running(pid)


def _running(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _command(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None


def spared(pid):
    """Whether pid still runs a second on: time for a signal that was sent
    to end it."""
    time.sleep(1)
    return _running(pid)


def worker_of(leader):
    """The worker's PID, once it runs sleep: SIGTERM ignored by then."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for pid in processes.session_processes({leader.pid}):
            if pid != leader.pid and _command(pid) == "sleep":
                return pid
        time.sleep(0.02)
    raise support.NotSetUp("the leader started no worker")


def group_goes(failures):
    leader = subprocess.Popen([sys.executable, "-c", LEADER], start_new_session=True,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    worker = worker_of(leader)
    processes.stop(leader, grace=5)
    if alive(worker):
        processes.stop(worker, grace=0)
        failures.append("a leader stopped, its worker (which ignores SIGTERM) still ran: "
                        "the group was not signalled once the leader ended")
    failures.check(leader.returncode is not None, "the leader was not reaped")


def ended_leader_reaped(failures):
    leader = subprocess.Popen(["sh", "-c", "sleep 60 >/dev/null & echo $!"], text=True,
                              stdout=subprocess.PIPE, start_new_session=True)
    worker = int(leader.stdout.readline())
    leader.stdout.close()
    # Ended, and not reaped: as a server found dead when its test ends.
    os.waitid(os.P_PID, leader.pid, os.WEXITED | os.WNOWAIT)
    processes.stop(leader, grace=5)
    if alive(worker):
        processes.stop(worker, grace=0)
        failures.append("a leader that ended before its stop: its worker still ran")
    failures.check(leader.returncode is not None,
                   "a leader that ended before its stop was not reaped")


def reaped_child_spared(failures):
    with subprocess.Popen(["true"]) as gone:
        gone.wait()
    other = subprocess.Popen(["sleep", "60"], start_new_session=True)
    # The reaped child's PID, given to another process since.
    gone.pid = other.pid
    processes.stop(gone, grace=1)
    failures.check(spared(other.pid), "stop of a child reaped before signalled the "
                   "process that has its PID now")
    processes.stop(other, grace=1)


def other_program_spared(failures):
    # A daemon, as a PID file names one: its parent gone, it is not ours.
    named = daemon("sleep 60")
    processes.stop(named, grace=1, program=sys.executable)
    failures.check(spared(named), "stop of a PID named as another program's (a stale "
                   "PID file's) signalled it")
    processes.stop(named, grace=5, program=shutil.which("sleep"))
    failures.check(not alive(named), "stop of a PID that runs the program named left it running")


def daemon(script):
    """The PID of what a shell runs of script in the background and leaves:
    in this process's group, and its child only where it adopts orphans."""
    started = subprocess.run(["sh", "-c", f"{script} >/dev/null 2>&1 & echo $!"],
                             capture_output=True, text=True, check=True)
    return int(started.stdout)


def stubborn_killed(failures):
    stubborn = daemon("trap '' TERM; exec sleep 60")
    # Once it runs sleep, SIGTERM is ignored.
    deadline = time.monotonic() + 10
    while _command(stubborn) != "sleep":
        if time.monotonic() > deadline:
            raise support.NotSetUp("the lone process never ran sleep")
        time.sleep(0.02)
    try:
        processes.stop(stubborn, grace=1)
        failures.check(not alive(stubborn), "a lone PID that ignores SIGTERM ran on past "
                       "the grace: no SIGKILL came")
    finally:
        if _running(stubborn):
            os.kill(stubborn, signal.SIGKILL)


def missing_program_said(failures):
    other = subprocess.Popen(["sleep", "60"], start_new_session=True)
    try:
        processes.stop(other, grace=1, program="/nonexistent/workbook-server")
        failures.append("stop with a program path that is not there raised nothing")
    except FileNotFoundError:
        pass
    finally:
        processes.stop(other, grace=1)


def adopted_reaped(failures):
    processes.adopt_orphans()
    adopted = daemon("exec sleep 60")
    processes.stop(adopted, grace=5)
    try:
        left = os.waitid(os.P_PID, adopted, os.WEXITED | os.WNOHANG)
    except ChildProcessError:
        left = None
    failures.check(left is None, "an adopted daemon, stopped, was left a zombie: not reaped")


CASES = {"a server's group goes with it": group_goes,
         "a leader that ended before its stop: its group goes, it is reaped":
             ended_leader_reaped,
         "a child reaped before is not signalled": reaped_child_spared,
         "a PID that runs another program is not signalled": other_program_spared,
         "a lone PID that ignores SIGTERM gets SIGKILL": stubborn_killed,
         "a program path that is not there is said": missing_program_said,
         # Last: from here on this process adopts the orphans of the cases.
         "an adopted daemon is reaped": adopted_reaped}


def main():
    failures = support.Failures()
    for name, case in CASES.items():
        before = len(failures)
        case(failures)
        if len(failures) == before:
            print(f"ok: {name}")
    return failures.report()


if __name__ == "__main__":
    support.run(main)

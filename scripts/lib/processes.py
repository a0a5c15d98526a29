"""The processes of a session and their resident memory, as /proc gives
them: what the tests and the bench watch of a server started in a session
of its own; and the one way they stop a process."""

import ctypes
import os
import select
import signal
import subprocess
from pathlib import Path

# Seconds a process may take to end once it is sent SIGKILL.
KILLED_WITHIN = 10
# prctl's option of <linux/prctl.h>.
PR_SET_CHILD_SUBREAPER = 36


def stop(target, grace=10.0, program=None):
    """Stops a process: SIGTERM, up to grace seconds to end, then SIGKILL.
    target: a subprocess.Popen, or a PID. A child of this process gets each
    signal to the process group it leads (a server's workers go with it)
    and is reaped only after the last, so its PID, and so its group's, is
    its own until then; a child that was reaped before gets none, as its
    PID may be another's by now. Any other process is signalled alone,
    through a pidfd. Where program (a path) is given, a PID that runs
    another program is left alone. A PID that is a child of this process
    (a daemon it adopted) is reaped too: give a Popen's child as its Popen."""
    child = target if isinstance(target, subprocess.Popen) else None
    if child is not None and child.returncode is not None:
        return
    pid = child.pid if child is not None else int(target)
    handle = _opened(pid, program)
    if handle is not None:
        try:
            _stop(handle, pid, grace, child)
        finally:
            os.close(handle)


def _opened(pid, program=None):
    """A pidfd of process pid, or None where it is gone or, with program
    given, runs another program (a stale PID file's number, now another's).
    A program path that cannot be looked at raises: the caller named it."""
    wanted = None if program is None else _identity(program)
    try:
        handle = os.pidfd_open(pid)
    except ProcessLookupError:
        return None
    if program is None:
        return handle
    try:
        runs = _identity(f"/proc/{pid}/exe") == wanted
    except OSError:
        # Another account's process, or one that ended: not the program.
        runs = False
    # Where the process has not ended since, the PID read was its own.
    if runs and not _ended(handle, 0):
        return handle
    os.close(handle)
    return None


def _identity(path):
    """The file at path as (device, inode), which links to it share."""
    found = os.stat(path)
    return found.st_dev, found.st_ino


def _ended(handle, seconds):
    """Whether the process of the pidfd handle ends within seconds."""
    watch = select.poll()
    watch.register(handle, select.POLLIN)
    return bool(watch.poll(seconds * 1000))


def _stop(handle, pid, grace, child):
    try:
        # Only a child of this process waits for this process to reap it.
        os.waitid(os.P_PIDFD, handle, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        ours = True
    except ChildProcessError:
        ours = False
    try:
        group = ours and os.getpgid(pid) == pid
    except ProcessLookupError:
        group = False

    def send(number):
        try:
            if group:
                os.killpg(pid, number)
            else:
                signal.pidfd_send_signal(handle, number)
        except ProcessLookupError:
            pass

    send(signal.SIGTERM)
    if not _ended(handle, grace):
        send(signal.SIGKILL)
        _ended(handle, KILLED_WITHIN)
    if group:
        # What the leader left of its group, while its PID is still held.
        send(signal.SIGKILL)
    if child is not None:
        child.wait()
    elif ours:
        os.waitid(os.P_PIDFD, handle, os.WEXITED)


def adopt_orphans():
    """Makes this process the reaper of its descendants' orphans (Linux's
    child subreaper), so that what puts itself in the background stays
    below it, a child of its own, and not of init. One that ends is reaped
    by stop, or stays a zombie until this process ends: a script that waits
    with kill -0 for its PID to go would wait in vain meanwhile."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def descendants(root):
    """root and the PIDs of the live processes below it."""
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z":
            children.setdefault(int(fields[1]), []).append(int(entry.name))
    found = [root]
    for pid in found:
        found += children.get(pid, [])
    return found


def session_processes(leaders):
    """PIDs of the live processes in the sessions led by leaders."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            # The fields after the command name, which may hold spaces.
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[3]) in leaders:
            found.append(int(entry.name))
    return found


def resident_bytes(pids):
    total = 0
    for pid in pids:
        try:
            for line in Path(f"/proc/{pid}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total

"""The processes of a session and their resident memory, as /proc gives
them: what the tests and the bench watch of a server started in a session
of its own; and the one way they stop a process."""

import os
import signal
import subprocess
import time
from pathlib import Path


def stop(target, grace=10.0):
    """Stops a process: SIGTERM, up to grace seconds to end, then SIGKILL,
    each to the process group it leads (a server's workers go with it) or,
    where it leads none, to it alone. target: a subprocess.Popen, which is
    then reaped, or a PID."""
    child = target if isinstance(target, subprocess.Popen) else None
    pid = child.pid if child is not None else int(target)

    def alive():
        if child is not None:
            return child.poll() is None
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            return False
        # A zombie that is not ours is gone but for its parent's wait.
        return fields[0] != "Z"

    def send(number):
        try:
            if os.getpgid(pid) == pid:
                os.killpg(pid, number)
            else:
                os.kill(pid, number)
        except ProcessLookupError:
            pass

    if alive():
        send(signal.SIGTERM)
        deadline = time.monotonic() + grace
        while alive() and time.monotonic() < deadline:
            time.sleep(0.05)
    if alive():
        send(signal.SIGKILL)
    # What the leader left of its group.
    try:
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    if child is not None:
        child.wait()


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

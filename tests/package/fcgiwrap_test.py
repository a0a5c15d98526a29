#!/usr/bin/env python3
"""The README's block that gives fcgiwrap its processes, run as written in a
mount namespace where copies of /etc/default, /etc/systemd and /run take
what it writes: fcgiwrap must then run as many processes as the nginx
record's workers (what the server tests and the bench serve nginx with),
both ways the block starts it. Debian's init script, which `service` runs
here, leaves their PIDs in its pid file; under systemd, fcgiwrap.service
with the block's drop-in is tried as systemd would start it, on its socket.
Root only. Usage: fcgiwrap_test.py --source SOURCE"""

import argparse
import os
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import processes
import readme
import servers
import support
from package_support import FCGIWRAP_HEADING, PRELUDE, run_shell
from server_checks import Failures

PROCESSES = servers.KINDS["nginx"]["default_workers"]
UNIT = Path("/lib/systemd/system/fcgiwrap.service")
TOOLS = ("unshare", "service", "spawn-fcgi", "/usr/sbin/fcgiwrap", "systemd-socket-activate")


def daemon_opts(etc):
    """fcgiwrap.service's DAEMON_OPTS as systemd sets them from etc (a copy
    of /etc): the Environment= lines, the unit's and then its drop-ins' by
    name, then its EnvironmentFile, /etc/default/fcgiwrap."""
    drop_ins = [path for folder in (etc / "systemd" / "system", UNIT.parent)
                for path in (folder / "fcgiwrap.service.d").glob("*.conf")]
    lines = [line for path in [UNIT, *sorted(drop_ins, key=lambda p: p.name)]
             for line in path.read_text().splitlines()]
    assignments = [line.partition("=")[2] for line in lines if line.startswith("Environment=")]
    defaults = etc / "default" / "fcgiwrap"
    if defaults.exists():
        assignments += defaults.read_text().splitlines()
    options = ""
    for assignment in assignments:
        for word in shlex.split(assignment, comments=True):
            name, _, value = word.partition("=")
            if name == "DAEMON_OPTS":
                options = value
    return options.split()


def parent_of(stat):
    try:
        return int(stat.read_text().rpartition(")")[2].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def started_by_systemd(options, socket_path):
    """How many processes serve fcgiwrap's socket once fcgiwrap is started
    with options on it, as systemd starts the service at its first
    connection."""
    process = subprocess.Popen(["systemd-socket-activate", "-l", str(socket_path),
                                "/usr/sbin/fcgiwrap", *options],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        deadline = time.monotonic() + 10
        while not socket_path.exists():
            if time.monotonic() > deadline:
                raise support.NotSetUp(f"systemd-socket-activate made no {socket_path}")
            time.sleep(0.05)
        with socket.socket(socket.AF_UNIX) as client:
            client.connect(str(socket_path))
            time.sleep(0.5)
        children = [stat for stat in Path("/proc").glob("[0-9]*/stat")
                    if parent_of(stat) == process.pid]
        # Without -c, fcgiwrap serves alone.
        return len(children) or 1
    finally:
        processes.stop(process)


def started_by_init(run):
    """The PIDs Debian's init script left in its pid file, in run (the
    namespace's /run), each one fcgiwrap; then stopped by them."""
    pidfile = run / "fcgiwrap.pid"
    try:
        pids = [int(pid) for pid in pidfile.read_text().split()]
    except (OSError, ValueError):
        return 0
    running = [pid for pid in pids if Path(f"/proc/{pid}/exe").exists()
               and Path(f"/proc/{pid}/exe").resolve().name == "fcgiwrap"]
    for pid in pids:
        subprocess.run(["kill", "-9", str(pid)], capture_output=True)
    return len(running)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True, type=Path)
    args = parser.parse_args()
    missing = [tool for tool in TOOLS if not shutil.which(tool, path=servers.search_path())]
    if missing:
        return support.skip_or_fail(support.install_hint(*missing))
    if not UNIT.exists():
        return support.skip_or_fail(support.install_hint("fcgiwrap"))
    if os.geteuid() != 0:
        return support.skip_or_fail("not root: the block writes /etc and starts fcgiwrap")
    block = readme.code_block((args.source / "README.md").read_text(), FCGIWRAP_HEADING)
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="workbook-fcgiwrap-") as folder:
        etc, run = Path(folder) / "etc", Path(folder) / "run"
        run.mkdir()
        for name in ("default", "systemd"):
            if Path("/etc", name).is_dir():
                shutil.copytree(Path("/etc", name), etc / name, symlinks=True)
            else:
                (etc / name).mkdir(parents=True)
        binds = [(etc / "default", "/etc/default"), (run, "/run")]
        if Path("/etc/systemd").is_dir():
            binds.append((etc / "systemd", "/etc/systemd"))
        status, output = run_shell(PRELUDE + block, folder, binds=binds,
                                   env=dict(os.environ, WORKBOOK_SYSTEMCTL="/dev/null"))
        try:
            if not failures.check(status == 0, f"the README's {FCGIWRAP_HEADING[5:]} "
                                  f"block failed ({status}):\n{output}"):
                return failures.report()
            by_init = started_by_init(run)
        finally:
            started_by_init(run)
        by_systemd = started_by_systemd(daemon_opts(etc), Path(folder) / "activated.sock")
    for how, count in (("Debian's init script", by_init), ("systemd", by_systemd)):
        failures.check(count == PROCESSES,
                       f"{FCGIWRAP_HEADING[5:]}: {how} starts {count} fcgiwrap processes, "
                       f"not the nginx record's {PROCESSES}")
    if not failures:
        print(f"ok: the README's block gives fcgiwrap {PROCESSES} processes, "
              "under Debian's init script and under systemd")
    return failures.report()


if __name__ == "__main__":
    support.run(main)

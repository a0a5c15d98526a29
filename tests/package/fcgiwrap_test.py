#!/usr/bin/env python3
"""The README's block that gives fcgiwrap its processes, run as written in a
mount namespace where copies of /etc/default, /etc/systemd and /run take
what it writes, with fcgiwrap running already as the nginx row started it:
fcgiwrap must then run as many processes as the nginx record's workers
(what the server tests and the bench serve nginx with), both ways the
block starts it. Debian's init script, which `service` runs here, leaves
their PIDs in its pid file. Under systemd, `service` hands its work to
systemctl, which here notes each call with the files as they stood: what
fcgiwrap.service runs is replayed from those calls as systemd acts on them
(a drop-in counts from the daemon-reload after it, a start of a running
service changes nothing), then tried as systemd would start it, on its
socket. Root only. Usage: fcgiwrap_test.py --source SOURCE"""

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

PROCESSES = servers.KINDS["nginx"]["default_workers"]
UNIT = Path("/lib/systemd/system/fcgiwrap.service")
TOOLS = ("unshare", "service", "spawn-fcgi", "/usr/sbin/fcgiwrap", "systemd-socket-activate")
# fcgiwrap running before the block, as the nginx row starts it.
STARTED = "sudo service fcgiwrap start\n"
# Under systemd, as Debian's service hands NAME ACTION on; each systemctl
# call noted in a folder of its own, numbered in order, with its arguments
# and the files systemd reads for it.
UNDER_SYSTEMD = PRELUDE + """service() { systemctl "$2" "$1.service"; }
systemctl() {
  call="$WORKBOOK_SYSTEMCTL/$(find "$WORKBOOK_SYSTEMCTL" -mindepth 1 -maxdepth 1 | wc -l)"
  mkdir "$call"
  echo "$*" >"$call/args"
  cp -a /etc/systemd /etc/default "$call/"
}
"""


def service_lines(path):
    """The lines of a unit file's [Service] sections, the only ones a
    service's Environment= counts in."""
    section, lines = None, []
    for line in path.read_text().splitlines():
        if line.startswith("["):
            section = line.strip()
        elif section == "[Service]":
            lines.append(line)
    return lines


def daemon_opts(loaded, now):
    """fcgiwrap.service's DAEMON_OPTS as systemd sets them at a start: the
    Environment= lines of the unit and then of its drop-ins by name, as
    loaded (a copy of /etc as it stood at the last daemon-reload) has them,
    then its EnvironmentFile, /etc/default/fcgiwrap, as now has it."""
    drop_ins = [path for folder in (loaded / "systemd" / "system", UNIT.parent)
                for path in (folder / "fcgiwrap.service.d").glob("*.conf")]
    lines = [line for path in [UNIT, *sorted(drop_ins, key=lambda p: p.name)]
             for line in service_lines(path)]
    assignments = [line.partition("=")[2] for line in lines if line.startswith("Environment=")]
    defaults = now / "default" / "fcgiwrap"
    if defaults.exists():
        assignments += defaults.read_text().splitlines()
    options = ""
    for assignment in assignments:
        for word in shlex.split(assignment, comments=True):
            name, _, value = word.partition("=")
            if name == "DAEMON_OPTS":
                options = value
    return options.split()


def run_by_systemd(calls):
    """The options fcgiwrap.service runs with after the systemctl calls
    noted in the folder calls, or None where it does not run: the units as
    systemd loaded them before the first call or at the last daemon-reload;
    a restart starts the service anew, a start only one that is stopped."""
    loaded, options = None, None
    for call in sorted(calls.iterdir(), key=lambda path: int(path.name)):
        action, *units = (call / "args").read_text().split()
        loaded = loaded or call
        if action == "daemon-reload":
            loaded = call
        elif "fcgiwrap.service" not in units:
            continue
        elif action in ("restart", "try-restart", "reload-or-restart", "force-reload") or (
                action == "start" and options is None):
            options = daemon_opts(loaded, call)
        elif action == "stop":
            options = None
    return options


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


def run_block(block, folder, prelude, systemctl):
    """Runs STARTED and then block after prelude, in a mount namespace
    where fresh copies below folder of /etc/default, /etc/systemd and /run
    take what they write; systemctl is where the prelude notes its calls.
    Gives the status and the output."""
    etc, run = folder / "etc", folder / "run"
    run.mkdir(parents=True)
    for name in ("default", "systemd"):
        if Path("/etc", name).is_dir():
            shutil.copytree(Path("/etc", name), etc / name, symlinks=True)
        else:
            (etc / name).mkdir(parents=True)
    binds = [(etc / "default", "/etc/default"), (run, "/run")]
    if Path("/etc/systemd").is_dir():
        binds.append((etc / "systemd", "/etc/systemd"))
    return run_shell(prelude + STARTED + block, folder, binds=binds,
                     env=dict(os.environ, WORKBOOK_SYSTEMCTL=str(systemctl)))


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
    failures = support.Failures()
    with tempfile.TemporaryDirectory(prefix="workbook-fcgiwrap-") as folder:
        init, systemd = Path(folder) / "init", Path(folder) / "systemd"
        try:
            status, output = run_block(block, init, PRELUDE, "/dev/null")
            by_init = started_by_init(init / "run")
        finally:
            started_by_init(init / "run")
        if not failures.check(status == 0, f"the README's {FCGIWRAP_HEADING[5:]} "
                              f"block failed without systemd ({status}):\n{output}"):
            return failures.report()
        calls = Path(folder) / "systemctl"
        calls.mkdir()
        status, output = run_block(block, systemd, UNDER_SYSTEMD, calls)
        if not failures.check(status == 0, f"the README's {FCGIWRAP_HEADING[5:]} "
                              f"block failed under systemd ({status}):\n{output}"):
            return failures.report()
        options = run_by_systemd(calls)
        by_systemd = 0 if options is None else started_by_systemd(
            options, Path(folder) / "activated.sock")
    for how, count in (("Debian's init script", by_init), ("systemd", by_systemd)):
        failures.check(count == PROCESSES,
                       f"{FCGIWRAP_HEADING[5:]}: {how} runs {count} fcgiwrap processes "
                       f"once the block ran, not the nginx record's {PROCESSES}")
    if not failures:
        print(f"ok: the README's block gives fcgiwrap {PROCESSES} processes, "
              "under Debian's init script and under systemd")
    return failures.report()


if __name__ == "__main__":
    support.run(main)

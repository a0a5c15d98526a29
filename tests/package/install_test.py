#!/usr/bin/env python3
"""The Debian package as an administrator meets it, run by the README as
written: from a fresh copy of the sources, the README's commands build the
.deb and install it; then, for each server, the README's "Enable it"
commands run against Debian's stock server (tests/support/stock_servers.py:
its stock configuration, listening on 127.0.0.1 and a port of the test's,
and running, so that the row's own reload must make it serve), with
Debian's own CGI mapping off and on, and the server is checked with the
server tests' tables and a run of 2,000 POSTs, one at a time and 16 at a
time. The package is purged at the end. --without-systemd runs, in place
of those checks, the README's commands for a machine without systemd
(Debian's own start and reload); it skips where systemd runs this one. The
whole test runs in a private system of its own
(tests/support/private_system.py): dpkg, the README's commands and the
servers touch nothing the machine uses. Root only."""

import argparse
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import facts
import private_system
import processes
import readme
import servers
import stock_servers
import support
from package_support import (ENABLED, PRELUDE, cannot_install, check_covered,
                             check_steps_agree, fresh_copy, run_shell, stop_fcgiwrap)
from server_checks import (check_hostile, check_posts, check_server, counted_in_place,
                           status_table)

BUILD = facts.load()
PACKAGE = BUILD["package"]
PROGRAM = Path(BUILD["program"])
FILES = (PROGRAM, *(Path(BUILD["servers"][kind]["installed"]) for kind in ENABLED),
         Path(BUILD["doc_folder"]) / "copyright")
# What one server's run may change, put back before the next: the servers'
# configurations, Apache's notes of what a2enmod and a2enconf enabled, and
# where fcgiwrap's processes are set.
RESTORED = ("/etc/apache2", "/etc/lighttpd", "/etc/nginx", "/var/lib/apache2",
            "/etc/default", "/etc/systemd")
TOOLS = ("unshare", "curl", "service", *stock_servers.TOOLS)
# Emptied in the private system: each server's pid file, sockets and logs,
# and apt's lists (every package it installs is local or there already).
EMPTIED = ("/run", "/var/log", *private_system.APT_LISTS)
POSTS = 2000


class Snapshot:
    """RESTORED as it stands, put back when the block ends."""

    def __init__(self, work):
        self.copies = {place: Path(work) / "snapshot" / place.strip("/").replace("/", "-")
                       for place in RESTORED if Path(place).is_dir()}

    def __enter__(self):
        for place, copy in self.copies.items():
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(place, copy, symlinks=True)
        return self

    def __exit__(self, *exc):
        for place, copy in self.copies.items():
            shutil.rmtree(place)
            shutil.copytree(copy, place, symlinks=True)


def mappings(kind):
    """Debian's own CGI mapping of kind, off and on, as the commands that
    set it before the README's, by its name; one with none where Debian has
    no such mapping."""
    return stock_servers.STOCK[kind].get("cgi_mapping", {None: ""})


def enable_steps(kind, before, text):
    """The commands before and the README's "Enable it" row for kind, as the
    build read it, and after them the block that tunes it, by its heading,
    where its record names one: each must leave the server serving the
    workbook."""
    steps = {"the README's Enable row": before + "\n" + BUILD["servers"][kind]["enable"]}
    tuning = stock_servers.STOCK[kind].get("tuning")
    if tuning:
        steps[f"the README's {tuning.lstrip('# ')}"] = readme.code_block(text, tuning)
    return steps


def own_bytes(runs):
    """What must never be served: the installed program, the stand-in in
    its place, and the installed configurations."""
    folder = Path(runs).parent
    return {(folder / "real.cgi").read_bytes(), PROGRAM.read_bytes(),
            *(Path(BUILD["servers"][kind]["installed"]).read_bytes()
              for kind in stock_servers.KINDS)}


def shell(script, env, prelude=stock_servers.PRELUDE):
    return run_shell(prelude + script, "/", env)


def serve_and_check(kind, mapping, body, runs, failures, tables, posts, text, running, env):
    """The README's row for kind on its running stock server, after the
    commands that set Debian's own mapping: the row's reload makes it serve
    the workbook, as it still does after the block that tunes it, and it
    holds the server tests' tables and the POSTs."""
    where = kind if mapping is None else f"{kind}, Debian's CGI mapping {mapping}"
    steps = enable_steps(kind, mappings(kind)[mapping], text)
    print(f"--- {where}: " + "\n".join(steps.values()))
    output = running.start(kind)
    if not failures.check(output is None, f"{where}: Debian's {kind} does not start:\n{output}"):
        return
    try:
        for name, command in steps.items():
            status, output = shell(command, env)
            if not failures.check(status == 0, f"{where}: {name} failed ({status}):\n{output}"):
                return
            if not stock_servers.check_running(f"{where}, after {name}", kind, True, running,
                                               body, failures):
                return
        port = running.ports[kind]
        check_server(kind, port, body, failures)
        check_hostile(kind, port, body, failures, runs, own_bytes(runs),
                      stored=stock_servers.STOCK[kind]["bodies"], site=True)
        check_posts(where, port, body, failures, posts, 1)
        check_posts(where, port, body, failures, posts, 16)
        tables.append((where, status_table(port, body)))
    finally:
        running.stop(kind)
        stop_fcgiwrap()


def under_systemd():
    """Whether systemd runs this machine: then Debian's scripts hand their
    work to it, and the commands for a machine without it cannot be tried."""
    try:
        return "systemd" in os.readlink("/proc/1/exe") or Path("/run/systemd/system").exists()
    except OSError:
        return Path("/run/systemd/system").exists()


def stop_by_pid(kind, pidfile):
    """Stops the server of kind whose PID pidfile holds, and waits until it
    is gone; a PID that runs another program now (the file outlived its
    server) is left alone."""
    try:
        pid = int(Path(pidfile).read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return
    program = servers.KINDS[kind]["needs"][0].split(":")[0]
    processes.stop(pid, grace=15, program=program)


def server_pid(pidfile, port):
    """The PID Debian's script left in pidfile once the server answers."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        try:
            if servers.port_accepts("127.0.0.1", port):
                return int(Path(pidfile).read_text().split()[0])
        except (OSError, ValueError, IndexError):
            pass
        time.sleep(0.05)
    return None


def serve_without_systemd(kind, body, failures, running, env):
    """The README's commands without systemd, as written: where the row's
    last step, systemd's, is a reload, the start command starts the server
    (Debian's own script, on its stock configuration) and, with it running,
    the row's other steps and then the reload command make it serve the
    workbook; where that step is a restart, the server is started after
    them. Stopped, the start command starts it serving the workbook again.
    The server is stopped by its PID after each."""
    where = f"{kind}, without systemd"
    server = BUILD["servers"][kind]
    pidfile = stock_servers.STOCK[kind]["pidfile"]
    port = running.ports[kind]
    print(f"--- {where}: {server['start']}; {server['reload']}")
    # systemctl, which the row asks for the reload, is only noted.
    steps = next(iter(mappings(kind).values())) + "\n" + server["enable"]
    reloads = server["enable"].split(" && ")[-1].split()[2] == "reload"
    last = server["reload"] if reloads else server["start"]
    commands = (server["start"], steps + "\n" + last) if reloads else (steps + "\n" + last,)
    try:
        for command in commands:
            status, output = shell(command, env, PRELUDE)
            if not failures.check(status == 0, f"{where}: the README's commands "
                                  f"failed ({status}):\n{command}\n{output}"):
                return
            if not failures.check(server_pid(pidfile, port) is not None,
                                  f"{where}: nothing answers on port {port} after "
                                  f"{command}:\n{output}"):
                return
        if not stock_servers.check_running(f"{where}, after the row's steps and {last}", kind, True,
                                           running, body, failures):
            return
        check_server(kind, port, body, failures)
        stop_by_pid(kind, pidfile)
        status, output = shell(server["start"], env, PRELUDE)
        if not failures.check(status == 0 and server_pid(pidfile, port) is not None,
                              f"{where}: {server['start']} started nothing on port "
                              f"{port} ({status}):\n{output}"):
            return
        check_server(kind, port, body, failures)
        print(f"{where}: served after the row's steps and {last}, and after a start")
    finally:
        stop_by_pid(kind, pidfile)
        stop_fcgiwrap()


def print_tables(tables):
    for where, rows in tables:
        print(f"\n{where}:")
        columns = list(rows[0][1])
        print("| address | " + " | ".join(columns) + " |")
        print("|---" * (len(columns) + 1) + "|")
        for path, row in rows:
            print(f"| {path} | " + " | ".join(row[c] for c in columns) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--golden", required=True)
    parser.add_argument("--servers", nargs="*", default=list(stock_servers.KINDS))
    parser.add_argument("--posts", type=int, default=POSTS,
                        help="POSTs in each reliability run")
    parser.add_argument("--without-systemd", action="store_true",
                        help="the README's commands for a machine without systemd, alone")
    args = parser.parse_args()
    unready = cannot_install(PACKAGE, TOOLS)
    if unready is not None:
        return unready
    if args.without_systemd and under_systemd():
        return support.skip_or_fail("systemd runs this machine: the README's commands "
                                    "for a machine without it cannot be tried")
    work = private_system.entered("workbook-install-", EMPTIED)
    body = support.golden_body(args.golden)
    text = (args.source / "README.md").read_text()
    build_commands = readme.code_block(text, "### Debian package")

    failures = support.Failures()
    if not check_covered(stock_servers.STOCK, failures, "stock_servers.py"):
        return failures.report()
    tables = []
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", PATH=servers.search_path(),
               WORKBOOK_SYSTEMCTL=str(work / "systemctl"))
    os.environ["PATH"] = env["PATH"]
    with tempfile.TemporaryDirectory(prefix="workbook-clone-", dir=work) as folder:
        clone = fresh_copy(args.source.resolve(), Path(folder))
        print(f"--- the README's Debian package commands, in a fresh copy:\n"
              f"{build_commands}")
        status, output = run_shell(PRELUDE + build_commands, clone, env)
        if status != 0:
            print(f"FAIL: the README's Debian package commands failed "
                  f"({status}):\n{output}")
            return 1
    for path in FILES:
        failures.check(path.is_file(), f"apt install: no {path}")
    enabled = [str(p) for top in RESTORED for p in Path(top).rglob("*enabled/*workbook*")]
    failures.check(not enabled, f"installing enabled configurations: {enabled}")
    check_steps_agree(ENABLED, failures)
    ports = {kind: servers.free_port() for kind in stock_servers.KINDS}
    stock_servers.listen_on(ports)
    running = stock_servers.Running(work, ports)
    stock_servers.prepare_system(running, work / "asked")
    # The installed program gives way to a stand-in that notes each run,
    # so that a refused request is seen never to start it.
    try:
        with counted_in_place(PROGRAM) as runs:
            for kind in args.servers:
                if args.without_systemd:
                    with Snapshot(work):
                        serve_without_systemd(kind, body, failures, running, env)
                    continue
                for mapping in mappings(kind):
                    with Snapshot(work):
                        serve_and_check(kind, mapping, body, runs, failures, tables,
                                        args.posts, text, running, env)
    finally:
        running.stop_all()
    subprocess.run(["dpkg", "--purge", PACKAGE], check=True, stdout=subprocess.DEVNULL)
    print_tables(tables)
    left = [str(path) for path in FILES if path.exists()]
    failures.check(not left, f"dpkg --purge left {left}")
    failures.check(
        subprocess.run(["dpkg", "-s", PACKAGE], capture_output=True).returncode != 0,
        f"dpkg still knows {PACKAGE} after --purge")
    return failures.report()


if __name__ == "__main__":
    support.run(main)

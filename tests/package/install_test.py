#!/usr/bin/env python3
"""The Debian package as an administrator meets it, run by the README as
written: from a fresh copy of the sources, the README's commands build the
.deb and install it; then, for each server, the README's "Enable it"
commands run against a private copy of Debian's stock configuration (Apache
through Debian's multi-instance support, lighttpd and nginx in a mount
namespace of their own), with Debian's own CGI mapping off and on, and the
server's instance is checked with the server tests' tables and a run of
2,000 POSTs, one at a time and 16 at a time. The package is purged at the
end, and the machine's /etc must be as it was. --without-systemd runs,
in place of the instances' checks, the README's commands for a machine
without systemd (Debian's own start and reload); it skips where systemd
runs this one. Root only."""

import argparse
import hashlib
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path
from typing import NamedTuple

import facts
import readme
import processes
import servers
import stock_servers
import support
from package_support import (ENABLED, FCGIWRAP_HEADING, PRELUDE, bind_over, cannot_install,
                             check_covered, check_steps_agree, fresh_copy, run_shell,
                             stop_fcgiwrap)
from server_checks import (Failures, check_hostile, check_posts, check_server, counted_in_place,
                           status_table)

BUILD = facts.load()
PACKAGE = BUILD["package"]
PROGRAM = Path(BUILD["program"])
FILES = (PROGRAM, *(Path(BUILD["servers"][kind]["installed"]) for kind in ENABLED),
         Path(BUILD["doc_folder"]) / "copyright")
# What the instances must leave as it was: the servers' configurations,
# Apache's notes of what a2enmod and a2enconf enabled, and where fcgiwrap's
# processes are set.
CONFIGURATIONS = ("/etc/apache2", "/etc/lighttpd", "/etc/nginx", "/var/lib/apache2",
                  "/etc/default", "/etc/systemd")
TOOLS = ("unshare", "curl", "service", *stock_servers.TOOLS)
INSTANCE = "workbook-test"
POSTS = 2000

def tree_digest(paths):
    """A digest of every file, link and mode under paths."""
    digest = hashlib.sha256()
    for top in paths:
        for path in sorted(Path(top).rglob("*")):
            digest.update(str(path).encode())
            if path.is_symlink():
                digest.update(os.readlink(path).encode())
            elif path.is_file():
                digest.update(path.read_bytes())
            digest.update(str(path.lstat().st_mode).encode())
    return digest.hexdigest()


class Instance(servers.Server):
    """A server started from its Debian configuration in a private copy:
    argv is the command, run where the copy is seen in Debian's place."""

    def __init__(self, kind, port, state, argv, environment=None):
        super().__init__(kind, PROGRAM, port, state, bind="127.0.0.1")
        self.argv = argv
        self.environment = environment or {}

    def commands(self):
        return [(self.argv, None)]


def sed(path, *expressions):
    subprocess.run(["sed", "-i", *[a for e in expressions for a in ("-e", e)],
                    str(path)], check=True)


class Setup(NamedTuple):
    """An instance, made: the commands that come before the README's (to
    turn Debian's own CGI mapping on or off), the server's command, the
    variables both need, the (copy, place) binds of a mount namespace they
    both run in, and where the server writes its PID when Debian's scripts
    start it."""
    commands: str
    argv: list
    environment: dict = {}
    binds: tuple = ()
    pidfile: Path = None


def apache2_instance(state, port, mapping):
    """Apache through Debian's multi-instance support: /etc/apache2-NAME,
    which a2enmod, a2enconf and apache2ctl read through APACHE_CONFDIR, and
    a copy of /var/lib/apache2 bound over it, where a2enmod and a2enconf
    note what they did (an instance shares the machine's)."""
    notes = state / "var-lib-apache2"
    shutil.copytree("/var/lib/apache2", notes, symlinks=True)
    confdir = Path(f"/etc/apache2-{INSTANCE}")
    shutil.copytree("/etc/apache2", confdir, symlinks=True)
    sed(confdir / "ports.conf", "/Listen/d")
    with open(confdir / "ports.conf", "a") as ports:
        ports.write(f"Listen 127.0.0.1:{port}\n")
    for folder in ("run", "lock", "log"):
        Path(f"/var/{folder}/apache2-{INSTANCE}").mkdir(parents=True, exist_ok=True)
    setup = "" if mapping else "a2disconf -q serve-cgi-bin\n"
    argv = ["sh", "-c", '. "$APACHE_CONFDIR/envvars" && exec apache2 -d '
            '"$APACHE_CONFDIR" -DFOREGROUND']
    return Setup(setup, argv, environment={"APACHE_CONFDIR": str(confdir)},
                 binds=((notes, "/var/lib/apache2"),),
                 pidfile=Path(f"/var/run/apache2-{INSTANCE}/apache2.pid"))


def apache2_cleanup():
    shutil.rmtree(f"/etc/apache2-{INSTANCE}", ignore_errors=True)
    for folder in ("run", "lock", "log"):
        shutil.rmtree(f"/var/{folder}/apache2-{INSTANCE}", ignore_errors=True)


def lighttpd_instance(state, port, mapping):
    """lighttpd with a copy of /etc/lighttpd bound over it, listening on
    127.0.0.1 only, its log in the server's state folder, and a private /run
    for its stock pid file, which Debian's init script reads."""
    copy = state / "etc-lighttpd"
    logs = state / "server"
    run = state / "run"
    run.mkdir()
    # lighttpd opens its log once it runs as Debian's account.
    logs.mkdir()
    shutil.chown(logs, "www-data", "www-data")
    shutil.copytree("/etc/lighttpd", copy, symlinks=True)
    sed(copy / "lighttpd.conf",
        f"s|^server.port .*|server.port = {port}\\nserver.bind = \"127.0.0.1\"|",
        "/use-ipv6.pl/d",
        f"s|^server.errorlog .*|server.errorlog = \"{logs}/error.log\"|")
    setup = "lighty-enable-mod cgi >/dev/null\n" if mapping else ""
    binds = ((copy, "/etc/lighttpd"), (run, "/run"))
    argv = bind_over(binds, ["lighttpd", "-D", "-f", "/etc/lighttpd/lighttpd.conf"])
    return Setup(setup, argv, binds=binds, pidfile=run / "lighttpd.pid")


def nginx_instance(state, port, mapping):
    """nginx with a copy of /etc/nginx bound over it; its default site
    listens on 127.0.0.1 only. Copies of /etc/default and /etc/systemd take
    what the README writes for fcgiwrap."""
    copy = state / "etc-nginx"
    shutil.copytree("/etc/nginx", copy, symlinks=True)
    defaults, systemd = state / "etc-default", state / "etc-systemd"
    shutil.copytree("/etc/default", defaults, symlinks=True)
    if Path("/etc/systemd").is_dir():
        shutil.copytree("/etc/systemd", systemd, symlinks=True)
    else:
        systemd.mkdir()
        Path("/etc/systemd").mkdir()
    sed(copy / "sites-available" / "default",
        f"s|listen 80 default_server;|listen 127.0.0.1:{port} default_server;|",
        "/listen \\[::\\]:80/d")
    sed(copy / "nginx.conf", f"s|^pid .*|pid {state}/nginx.pid;|",
        f"s|access_log .*|access_log {state}/access.log;|")
    binds = ((copy, "/etc/nginx"), (defaults, "/etc/default"), (systemd, "/etc/systemd"))
    argv = bind_over(binds, ["nginx", "-g", "daemon off;"])
    return Setup("", argv, binds=binds, pidfile=state / "nginx.pid")


def nginx_cleanup():
    stop_fcgiwrap()
    systemd = Path("/etc/systemd")
    if systemd.is_dir() and not any(systemd.iterdir()):
        systemd.rmdir()


class Debian(NamedTuple):
    """A server as Debian runs it: how to make an instance; Debian's own CGI
    mapping, on and off where Debian has one; what the README's commands
    must ask systemctl; the folders where it may keep a request body; what
    to undo afterwards; the heading of the README's block that tunes it
    after its row."""
    make: object
    mappings: tuple
    reload: str
    stored: tuple
    cleanup: object = None
    tuning: str = None


DEBIAN = {
    "apache2": Debian(apache2_instance, (True, False), "restart apache2", (),
                      apache2_cleanup),
    "lighttpd": Debian(lighttpd_instance, (False, True), "reload lighttpd",
                       ("/var/cache/lighttpd",)),
    "nginx": Debian(nginx_instance, (None,), "reload nginx", ("/var/lib/nginx",),
                    nginx_cleanup, FCGIWRAP_HEADING),
}


def enable_steps(kind):
    """The README's "Enable it" row for kind, as the build read it."""
    return BUILD["servers"][kind]["enable"]


def own_bytes(runs):
    """What must never be served: the installed program, the stand-in in
    its place, and the installed configurations."""
    folder = Path(runs).parent
    return {(folder / "real.cgi").read_bytes(), PROGRAM.read_bytes(),
            *(Path(BUILD["servers"][kind]["installed"]).read_bytes()
              for kind in DEBIAN)}


def prepare(kind, folder, mapping):
    """An instance of kind in folder, on a free port: the state folder, the
    port, the instance's Setup, and the variables for the README's commands
    (WORKBOOK_SYSTEMCTL names the file that notes what systemctl is asked)."""
    state = Path(folder)
    state.chmod(0o755)
    port = servers.free_port()
    requests = state / "systemctl"
    requests.touch()
    setup = DEBIAN[kind].make(state, port, mapping)
    env = dict(os.environ, WORKBOOK_SYSTEMCTL=str(requests), **setup.environment)
    return state, port, setup, env


def serve_and_check(kind, mapping, body, runs, failures, tables, posts, text):
    where = kind if mapping is None else \
        f"{kind}, Debian's CGI mapping {'on' if mapping else 'off'}"
    debian = DEBIAN[kind]
    command = enable_steps(kind)
    if debian.tuning:
        command += "\n" + readme.code_block(text, debian.tuning)
    print(f"--- {where}: {command}")
    with tempfile.TemporaryDirectory(prefix=f"workbook-{kind}-") as folder:
        state, port, setup, env = prepare(kind, folder, mapping)
        requests = Path(env["WORKBOOK_SYSTEMCTL"])
        try:
            status, output = run_shell(PRELUDE + setup.commands + command, state,
                                       env, setup.binds)
            if not failures.check(status == 0, f"{where}: the README's "
                                  f"commands failed ({status}):\n{output}"):
                return
            asked = requests.read_text().split("\n")
            if not failures.check(debian.reload in asked, f"{where}: the "
                                  f"README's commands never ask systemctl to "
                                  f"{debian.reload}"):
                return
            with Instance(kind, port, state / "server", setup.argv,
                          setup.environment):
                check_server(kind, port, body, failures)
                check_hostile(kind, port, body, failures, runs, own_bytes(runs),
                              stored=[state, *debian.stored], site=True)
                check_posts(where, port, body, failures, posts, 1)
                check_posts(where, port, body, failures, posts, 16)
                tables.append((where, status_table(port, body)))
        except RuntimeError as error:
            # The server did not start: its logs say why.
            failures.append(f"{where}: {error}")
        finally:
            if debian.cleanup:
                debian.cleanup()


def under_systemd():
    """Whether systemd runs this machine: then Debian's scripts hand their
    work to it, and the commands for a machine without it cannot be tried."""
    try:
        return "systemd" in os.readlink("/proc/1/exe") or Path("/run/systemd/system").exists()
    except OSError:
        return Path("/run/systemd/system").exists()


def stop_by_pid(pidfile):
    """Stops the server whose PID pidfile holds, and waits until it is gone."""
    try:
        pid = int(Path(pidfile).read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return
    processes.stop(pid, grace=15)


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


def serve_without_systemd(kind, body, failures):
    """The README's row for kind, then its commands without systemd, as
    written: the start command starts the server (Debian's own script, in the
    private copy of its configuration) and the workbook is served; the
    reload command reloads it, and the workbook is still served; then the
    server is stopped by its PID."""
    where = f"{kind}, without systemd"
    debian = DEBIAN[kind]
    server = BUILD["servers"][kind]
    print(f"--- {where}: {server['start']}; {server['reload']}")
    with tempfile.TemporaryDirectory(prefix=f"workbook-{kind}-") as folder:
        state, port, setup, env = prepare(kind, folder, debian.mappings[0])
        try:
            status, output = run_shell(PRELUDE + setup.commands + enable_steps(kind)
                                       + "\n" + server["start"], state, env, setup.binds)
            if not failures.check(status == 0, f"{where}: the README's commands "
                                  f"failed ({status}):\n{output}"):
                return
            pid = server_pid(setup.pidfile, port)
            if not failures.check(pid is not None, f"{where}: {server['start']} "
                                  f"started nothing on port {port}:\n{output}"):
                return
            check_server(kind, port, body, failures)
            status, output = run_shell(PRELUDE + server["reload"], state, env,
                                       enter=pid if setup.binds else None)
            failures.check(status == 0, f"{where}: {server['reload']} failed "
                           f"({status}):\n{output}")
            time.sleep(0.5)
            failures.check(server_pid(setup.pidfile, port) is not None,
                           f"{where}: nothing answers after {server['reload']}")
            check_server(kind, port, body, failures)
            print(f"{where}: served before and after the reload")
        finally:
            stop_by_pid(setup.pidfile)
            if debian.cleanup:
                debian.cleanup()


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
    parser.add_argument("--servers", nargs="*", default=list(DEBIAN))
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
    body = support.golden_body(args.golden)
    text = (args.source / "README.md").read_text()
    build_commands = readme.code_block(text, "### Debian package")

    failures = Failures()
    if not check_covered(DEBIAN, failures, "install_test.py"):
        return failures.report()
    tables = []
    before = tree_digest(CONFIGURATIONS)
    os.environ["PATH"] = servers.search_path()
    with tempfile.TemporaryDirectory(prefix="workbook-clone-") as folder:
        clone = fresh_copy(args.source.resolve(), Path(folder))
        print(f"--- the README's Debian package commands, in a fresh copy:\n"
              f"{build_commands}")
        status, output = run_shell(PRELUDE + build_commands, clone)
        if status != 0:
            print(f"FAIL: the README's Debian package commands failed "
                  f"({status}):\n{output}")
            subprocess.run(["dpkg", "--purge", PACKAGE], capture_output=True)
            return 1
    try:
        for path in FILES:
            failures.check(path.is_file(), f"apt install: no {path}")
        enabled = [str(p) for top in CONFIGURATIONS
                   for p in Path(top).rglob("*enabled/*workbook*")]
        failures.check(not enabled, f"installing enabled configurations: {enabled}")
        check_steps_agree(text, ENABLED, failures)
        # The installed program gives way to a stand-in that notes each run,
        # so that a refused request is seen never to start it.
        with counted_in_place(PROGRAM) as runs:
            for kind in args.servers:
                if args.without_systemd:
                    serve_without_systemd(kind, body, failures)
                    continue
                for mapping in DEBIAN[kind].mappings:
                    serve_and_check(kind, mapping, body, runs, failures,
                                    tables, args.posts, text)
    finally:
        subprocess.run(["dpkg", "--purge", PACKAGE], check=True,
                       stdout=subprocess.DEVNULL)
    print_tables(tables)
    left = [str(path) for path in FILES if path.exists()]
    failures.check(not left, f"dpkg --purge left {left}")
    failures.check(
        subprocess.run(["dpkg", "-s", PACKAGE], capture_output=True).returncode != 0,
        f"dpkg still knows {PACKAGE} after --purge")
    failures.check(tree_digest(CONFIGURATIONS) == before,
                   f"{', '.join(CONFIGURATIONS)} changed: the instances were "
                   "not private")
    return failures.report()


if __name__ == "__main__":
    support.run(main)

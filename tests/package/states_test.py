#!/usr/bin/env python3
"""The .deb's maintainer scripts in one state of Debian's stock lighttpd,
Apache and nginx (each server in the same state, checked one by one):
not installed; installed and the workbook not enabled; enabled; enabled
and the server stopped; removed before the package (its conffiles and
links left); purged before it. In that state the package's prerm and
postrm run with every argument Debian Policy gives them that keeps the
package (upgrade, failed-upgrade, deconfigure, abort-install,
abort-upgrade, disappear), then the README's remove and purge run. After
each: the scripts exit 0, `dpkg --audit` is empty, each running server
answers as it should before the test restarts it (a reload asked and
not made shows there), and each installed server passes its configuration
test, restarts and serves its other site. A server removed or purged
first is installed again at the end and must start. The whole test runs
in a private system (tests/support/private_system.py). Root only.
Usage: states_test.py --deb-folder FOLDER --source SOURCE --golden GOLDEN --state STATE | --list"""

import argparse
import os
import shlex
import subprocess
from pathlib import Path
from typing import NamedTuple

import facts
import private_system
import readme
import servers
import support
from package_support import NEWER, cannot_install, deb_version, stop_fcgiwrap
import stock_servers
from stock_servers import KINDS, PRELUDE, Running, check_servers, listen_on, prepare_system

BUILD = facts.load()
PACKAGE = BUILD["package"]
# The .deb's Versions, as dpkg hands them to the scripts.
VERSION = BUILD["deb_version"]
NEWER_DEB = deb_version(NEWER)
SCRIPTS = Path("/var/lib/dpkg/info")
TOOLS = ("unshare", "apt-get", "dpkg-repack", "service", *stock_servers.TOOLS)
# Emptied in the private system: each server's pid file, sockets and logs,
# and apt's lists (every package it installs is local or there already).
EMPTIED = ("/run", "/var/log", *private_system.APT_LISTS)
# Debian Policy's arguments of prerm and postrm where the package stays;
# remove and purge come from apt, run as the README says.
KEEPING = (
    ("prerm", "upgrade", NEWER_DEB),
    ("prerm", "failed-upgrade", VERSION, NEWER_DEB),
    ("prerm", "deconfigure", "in-favour", "other-package", "1.0"),
    ("postrm", "upgrade", NEWER_DEB),
    ("postrm", "failed-upgrade", VERSION, NEWER_DEB),
    ("postrm", "abort-install"),
    ("postrm", "abort-upgrade", VERSION, NEWER_DEB),
    ("postrm", "disappear", "other-package", "1.0"),
)


class State(NamedTuple):
    """said: how a failure names it, after the server's name; enabled: the
    README's Enable rows ran; before: what the administrator did to each
    server ("purge" before the package was installed where first, or
    "stop", "remove", "purge" after it was enabled)."""
    said: str
    enabled: bool
    before: str = ""
    first: bool = False


# Each is a test of its own (tests/CMakeLists.txt asks --list for them).
STATES = {
    "not_installed": State("not installed", False, "purge", first=True),
    "not_enabled": State("installed, not enabled", False),
    "enabled": State("enabled", True),
    "stopped": State("enabled and stopped", True, "stop"),
    "removed_first": State("removed first", True, "remove"),
    "purged_first": State("purged first", True, "purge"),
}


def packages(kind):
    return servers.KINDS[kind]["debian"]["packages"]


def installed(kind):
    status = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", packages(kind)[0]],
                            capture_output=True, text=True).stdout
    return status == "installed"


def run(argv, env, answer=None):
    result = subprocess.run(argv, env=env, input=answer, capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


class Walk:
    """One state's walk, its failures in failures."""

    def __init__(self, name, args, work, failures):
        self.state = STATES[name]
        self.name = self.state.said
        self.args = args
        self.work = work
        self.failures = failures
        self.body = support.golden_body(args.golden)
        self.text = (args.source / "README.md").read_text()
        self.env = dict(os.environ, DEBIAN_FRONTEND="noninteractive",
                        PATH=servers.search_path())
        os.environ["PATH"] = self.env["PATH"]
        self.ports = {kind: servers.free_port() for kind in KINDS}
        self.running = Running(work, self.ports)
        self.asked = work / "asked"
        self.asked.touch()
        self.enabled = dict.fromkeys(KINDS, False)

    def where(self, kind=None):
        """The state, as each failure names it: "lighttpd removed first"."""
        kinds = [kind] if kind else KINDS
        return ", ".join(f"{k} {self.name}" for k in kinds)

    def shell(self, step, script):
        """A README command, answering yes where apt asks; whether it
        succeeded, and its output."""
        status, output = run(["bash", "-c", PRELUDE + script], self.env, "y\n")
        self.failures.check(status == 0, f"{self.where()}: {step} failed ({status}):\n{output}")
        return status == 0, output

    def audit(self, step):
        status, output = run(["dpkg", "--audit"], self.env)
        return self.failures.check(status == 0 and not output.strip(),
                                   f"{self.where()}: after {step}, dpkg --audit says:\n{output}")

    def check(self, step, enabled):
        """Each installed server, as stock_servers.check_servers checks it."""
        wheres = {kind: f"{self.where(kind)}, after {step}" for kind in KINDS if installed(kind)}
        return check_servers(wheres, enabled, self.running, self.body, self.failures)

    def servers_apt(self, verb, kinds):
        for kind in kinds:
            self.running.stop(kind)
            # What the nginx row started beside nginx.
            stop_fcgiwrap()
            ok, _ = self.shell(f"apt-get {verb} {kind}",
                               f"apt-get {verb} -y {' '.join(packages(kind))}")
            if not ok:
                return False
        return True

    def walk(self, deb, repacked):
        failures, state, off = self.failures, self.state, dict.fromkeys(KINDS, False)
        if state.first and not self.servers_apt(state.before, KINDS):
            return
        if not (self.shell("apt install", f"apt-get install -y {shlex.quote(str(deb))}")[0]
                and self.check("the install", off)):
            return
        if state.enabled:
            for kind in KINDS:
                if not self.shell(f"{kind}: enable", BUILD["servers"][kind]["enable"])[0]:
                    return
            self.enabled = dict.fromkeys(KINDS, True)
            stock_servers.own_sites(self.ports)
            if not self.check("enable", self.enabled):
                return
        if state.before == "stop":
            self.running.stop_all()
        elif state.before and not state.first:
            if not self.servers_apt(state.before, KINDS):
                return
        if state.before != "stop":
            for argv in KEEPING:
                step = f"{argv[0]} {' '.join(argv[1:])}"
                status, output = run([str(SCRIPTS / f"{PACKAGE}.{argv[0]}"), *argv[1:]],
                                     self.env)
                if not (failures.check(status == 0, f"{self.where()}: {step} exits {status}:\n"
                                       f"{output}") and self.audit(step)
                        and self.check(step, self.enabled)):
                    return
        self.removal(off)
        if state.before in ("remove", "purge"):
            self.reinstall_servers(repacked, off)

    def removal(self, off):
        failures = self.failures
        remove, purge = readme.code_block(
            self.text, "#### Disable, upgrade, uninstall").splitlines()
        mark = len(self.asked.read_text())
        ok, output = self.shell(remove, remove)
        if not (ok and self.audit(remove)):
            return
        left = stock_servers.enabling_links(BUILD["servers"][kind]["installed"] for kind in KINDS)
        failures.check(not left, f"{self.where()}: {remove} left enabled: {left}")
        asked = self.asked.read_text()[mark:]
        for kind, reload in stock_servers.REMOVAL_ASKS.items():
            if self.enabled[kind] and installed(kind):
                failures.check(reload in asked, f"{self.where(kind)}: {remove} never asks "
                               f"{kind} to reload ({reload}); it asked:\n{asked}")
        for kind, warns in stock_servers.REMOVAL_WARNS.items():
            for site in (Path(warns["site"]), Path(warns["own_site"]["file"])):
                if self.enabled[kind] and site.exists():
                    failures.check(warns["says"] in output and str(site) in output,
                                   f"{self.where(kind)}: {remove} does not name {site}, "
                                   f"which still includes the package's file:\n{output}")
        if not self.check(remove, off):
            return
        ok, _ = self.shell(purge, purge)
        if not (ok and self.audit(purge)):
            return
        # The nginx site still includes the snippet, whose file is gone:
        # nginx must start all the same.
        if not self.check(f"{purge}, nginx's Disable row forgotten", off):
            return
        for kind, folder in stock_servers.NOTES.items():
            notes = sorted(str(p) for p in Path(folder).rglob(f"{PACKAGE}*"))
            failures.check(not notes, f"{self.where(kind)}: {purge} left {kind}'s notes {notes}")

    def reinstall_servers(self, repacked, off):
        """The servers installed again from their own packages: each starts."""
        for kind in KINDS:
            debs = [str(deb) for name in packages(kind) for deb in repacked.glob(f"{name}_*.deb")]
            status, output = run(["dpkg", "--force-confold", "-i", *debs], self.env)
            if not self.failures.check(status == 0,
                                       f"{self.where(kind)}: installed again: {output}"):
                return
        self.check("installed again", off)


def repack(work):
    """Each server's packages as installed here, for the walks that remove
    them to install again."""
    folder = work / "repacked"
    folder.mkdir()
    names = [name for kind in KINDS for name in packages(kind)]
    result = subprocess.run(["dpkg-repack", *names], cwd=folder, capture_output=True, text=True)
    if result.returncode != 0:
        raise support.NotSetUp(f"dpkg-repack {' '.join(names)}: {result.stdout}{result.stderr}")
    return folder


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", action="store_true", help="print the states' names")
    parser.add_argument("--source", type=Path)
    parser.add_argument("--deb-folder", type=Path)
    parser.add_argument("--golden")
    parser.add_argument("--state", choices=STATES)
    args = parser.parse_args()
    if args.list:
        print(";".join(STATES))
        return 0
    if None in (args.source, args.deb_folder, args.golden, args.state):
        parser.error("--source, --deb-folder, --golden and --state are needed")
    unready = cannot_install(PACKAGE, TOOLS)
    if unready is not None:
        return unready
    work = private_system.entered("workbook-states-", EMPTIED)
    failures = support.Failures()
    walk = Walk(args.state, args, work, failures)
    debs = sorted(args.deb_folder.glob(f"{PACKAGE}_{VERSION}_*.deb"))
    if not debs:
        raise support.NotSetUp(f"no {PACKAGE} {VERSION} in {args.deb_folder}")
    listen_on(walk.ports)
    prepare_system(walk.running, walk.asked)
    stock_servers.closed_folder(work)
    repacked = repack(work) if walk.state.before in ("remove", "purge") else None
    try:
        for kind in KINDS:
            output = walk.running.start(kind)
            if output is not None:
                raise support.NotSetUp(f"{kind} does not start:\n{output}")
        walk.walk(debs[0], repacked)
    finally:
        walk.running.stop_all()
        stop_fcgiwrap()
        subprocess.run(["dpkg", "--purge", PACKAGE], capture_output=True)
    if not failures:
        print(f"ok: {walk.where()}: every argument, the removal and the purge")
    return failures.report()


if __name__ == "__main__":
    support.run(main)

#!/usr/bin/env python3
"""An administrator's life with the .deb, on Debian's stock lighttpd,
Apache and nginx at once: install, enable (the README's rows), disable,
enable again, upgrade with a conffile edited (to the same version packaged
again, its revision alone raised, then to a newer version), remove and
purge (the README's commands, the upgrades with the README's options).
After each step each running server already answers as the step leaves it
(what the step's reloads did, through tests/support/stock_servers.py),
then passes its own configuration test, restarts, and still serves the
other site beside the program; the workbook's addresses give the golden
bytes where it is enabled and are not served where it is not. Then the .rpm's, under an
Apache laid out as Fedora's. The whole test runs in a private system of its
own (tests/support/private_system.py): dpkg, the maintainer scripts and the
servers touch nothing the machine uses. Root only."""

import argparse
import hashlib
import os
import shlex
import subprocess
from pathlib import Path

import facts
import private_system
import readme
import servers
import support
from fedora_apache import FedoraApache
from package_support import PRELUDE as NOTING_PRELUDE
from package_support import (ENABLED, NEWER, REVISED, cannot_install, check_covered,
                             UNATTENDED_UPGRADE, check_steps_agree, deb_version, newer_package,
                             stop_fcgiwrap)
import stock_servers
from stock_servers import (OTHER_SITE, OTHER_TEXT, PRELUDE, SAID, START, Running, answers,
                           listen_on, prepare_system)

BUILD = facts.load()
PACKAGE = BUILD["package"]
PROGRAM = Path(BUILD["program"])
SERVERS = ENABLED
TOOLS = {"deb": ("unshare", "apt-get", "service", *stock_servers.TOOLS),
         "rpm": ("unshare", "rpm", "rpmbuild", "/usr/sbin/apache2")}
# Emptied in the private system: each server's pid file, sockets and logs,
# and apt's lists (every package it installs is local or there already).
EMPTIED = ("/run", "/var/log", *private_system.APT_LISTS)
EDIT = "# The administrator's own line.\n"
# The .deb's upgrades, in order: each by its step's name, the packages'
# revision that newer_package raises alone (None: the version instead), and
# the Version that dpkg must have after it.
UPGRADES = (("the upgrade to the same version packaged again", REVISED,
             deb_version(BUILD["version"], REVISED)),
            ("the upgrade to a newer version", None, deb_version(NEWER)))


def check_servers(step, enabled, running, body, failures):
    """After step, each server as stock_servers.check_servers checks it.
    Whether every check passed: the administrator's next step would not
    follow a failed one, so the test stops there too."""
    return stock_servers.check_servers({kind: f"{kind} after {step}" for kind in SERVERS},
                                       enabled, running, body, failures)


def shell(script, env, prelude=PRELUDE):
    """Runs script, answering yes where apt asks, as the administrator would."""
    result = subprocess.run(["bash", "-c", prelude + script], env=env, input="y\n",
                            capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def deb_program(deb, work):
    """The program's bytes as deb holds them."""
    unpacked = work / f"unpacked-{deb.stem}"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(unpacked)], check=True)
    return (unpacked / PROGRAM.relative_to("/")).read_bytes()


def debian_lifecycle(args, work, make_newer, failures):
    body = support.golden_body(args.golden)
    text = (args.source / "README.md").read_text()
    remove, purge = readme.code_block(text, "#### Disable, upgrade, uninstall").splitlines()
    first = work / "first"
    result = subprocess.run(["cpack", "-G", "DEB", "-B", str(first)], cwd=args.build,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"cpack -G DEB: {result.stdout}{result.stderr}")
    deb = next(first.glob("*.deb"))

    asked = work / "asked"
    asked.touch()
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", PATH=servers.search_path())
    os.environ["PATH"] = env["PATH"]
    ports = {kind: servers.free_port() for kind in SERVERS}
    listen_on(ports)
    running = Running(work, ports)
    prepare_system(running, asked)
    stock_servers.closed_folder(work)
    steps = {kind: BUILD["servers"][kind] for kind in SERVERS}
    off = dict.fromkeys(SERVERS, False)

    def run_step(step, script):
        status, output = shell(script, env)
        return failures.check(status == 0, f"{step} failed ({status}):\n{output}")

    def enable_all(step):
        for kind in SERVERS:
            if not run_step(f"{kind}: {step}", steps[kind]["enable"]):
                return False
        return True

    def asked_since(mark):
        return asked.read_text()[mark:]

    try:
        if not run_step("apt install", f"apt-get install -y {shlex.quote(str(deb))}"):
            return
        check_steps_agree(SERVERS, failures)
        if not check_servers("install", off, running, body, failures):
            return
        if not enable_all("enable"):
            return
        on = dict.fromkeys(SERVERS, True)
        if not check_servers("enable", on, running, body, failures):
            return
        for kind in SERVERS:
            if not run_step(f"{kind}: disable", steps[kind]["disable"]):
                return
        disabled = {kind: stock_servers.DISABLED[kind] for kind in SERVERS}
        if not check_servers("disable", disabled, running, body, failures):
            return
        if not enable_all("enable again"):
            return
        if not check_servers("enable again", on, running, body, failures):
            return

        conffiles = [Path(BUILD["servers"][kind]["installed"]) for kind in SERVERS]
        for conffile in conffiles:
            with open(conffile, "a") as edited:
                edited.write(EDIT)
        for step, revision, wanted in UPGRADES:
            # Something else in the program's place: the upgrade must put
            # the newer package's program there.
            PROGRAM.write_bytes(b"#!/bin/sh\nexit 1\n")
            newer = make_newer(revision)
            upgrade = (f"apt-get install -y {UNATTENDED_UPGRADE} "
                       f"{shlex.quote(str(newer))}")
            if not run_step(f"{step}: {upgrade}", upgrade):
                return
            version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", PACKAGE],
                                     capture_output=True, text=True).stdout
            failures.check(version == wanted, f"after {step} ({newer.name}) dpkg has {PACKAGE} "
                           f"{version}, want {wanted}")
            for conffile in conffiles:
                failures.check(conffile.read_text().endswith(EDIT),
                               f"{step} lost the administrator's edit of {conffile}")
            failures.check(PROGRAM.read_bytes() == deb_program(newer, work),
                           f"after {step} {PROGRAM} is not the newer package's program")
            if not check_servers(step, on, running, body, failures):
                return

        # What the README says to do first.
        for kind, words in stock_servers.BEFORE_REMOVAL.items():
            if words in " ".join(text.split()) and not run_step(
                    f"{kind}: disable before removing", steps[kind]["disable"]):
                return
        mark = len(asked.read_text())
        if not run_step(remove, remove):
            return
        left = stock_servers.enabling_links(conffiles)
        failures.check(not left, f"{remove} left enabled: {left}")
        reloads = asked_since(mark)
        for kind, reload in stock_servers.REMOVAL_ASKS.items():
            failures.check(reload in reloads, f"{remove} never asks {kind} to reload "
                           f"({reload}); it asked:\n{reloads}")
        if not check_servers(remove, off, running, body, failures):
            return
        if not run_step(purge, purge):
            return
        if not check_servers(purge, off, running, body, failures):
            return
        left = [str(p) for p in (PROGRAM, *conffiles) if p.exists()]
        left += [str(p) for p in Path("/var/lib/apache2").rglob(f"{PACKAGE}*")]
        failures.check(not left, f"{purge} left {left}")
    finally:
        running.stop_all()
        stop_fcgiwrap()
        subprocess.run(["dpkg", "--purge", PACKAGE], capture_output=True)


def rpm_digest(rpm, path):
    """The SHA-256 that rpm holds for the file path."""
    listing = subprocess.run(["rpm", "-qp", "--queryformat",
                              "[%{FILEDIGESTS} %{FILENAMES}\n]", str(rpm)],
                             capture_output=True, text=True).stdout
    return next((line.split()[0] for line in listing.splitlines()
                 if line.endswith(f" {path}")), None)


def fedora_lifecycle(args, work, make_newer, failures):
    """The .rpm's life in a scratch root, served by an Apache laid out as
    Fedora's: installed (enabled by that), disabled and enabled again by
    the README's rows, upgraded with its configuration edited, removed."""
    fedora = BUILD["fedora"]
    result = subprocess.run(["cpack", "-G", "RPM", "-B", str(work / "first-rpm")],
                            cwd=args.build, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"cpack -G RPM: {result.stdout}{result.stderr}")
    rpm = next((work / "first-rpm").glob("*.rpm"))
    root = work / "fedora-root"
    root.mkdir()
    body = support.golden_body(args.golden)
    in_root = ["rpm", "--root", str(root), "--dbpath", "/var/lib/rpm"]
    program = root / fedora["program"].lstrip("/")
    conffile = root / fedora["servers"]["apache2"]["installed"].lstrip("/")
    rows = fedora["servers"]["apache2"]
    port = servers.free_port()
    env = dict(os.environ, WORKBOOK_SYSTEMCTL=str(work / "asked"))
    checks = iter(range(100))

    def in_scratch_root(command):
        return command.replace(" /etc/httpd/", f" {root}/etc/httpd/")

    def rpm_step(step, *argv):
        result = subprocess.run([*in_root, *argv], capture_output=True, text=True)
        return failures.check(result.returncode == 0, f"httpd: {step}: {result.stderr}")

    def check(step, enabled):
        """As check_servers, for Fedora's httpd: whether every check passed."""
        before = len(failures)
        where = f"Fedora's httpd after {step}"
        server = FedoraApache(port, work / f"fedora-{next(checks)}", root,
                              args.build / "workbook.cgi")
        (root / "var/www/html" / OTHER_SITE).write_bytes(OTHER_TEXT)
        status, output = server.config_test()
        if not failures.check(status == 0, f"{where}: its configuration test fails, so "
                              f"httpd no longer starts:\n{output}"):
            return
        try:
            with server:
                wrong = answers(port, enabled, body)
                if failures.check(wrong is None, f"{where}: {wrong}"):
                    print(f"{where}: configuration test passed, started, other site "
                          f"answers, workbook {SAID[enabled]}")
        except RuntimeError as error:
            failures.append(f"{where}: httpd does not start: {error}")
        return len(failures) == before

    for argv in (["--initdb"], ["-i", "--nodeps", str(rpm)]):
        if not rpm_step(" ".join(argv), *argv):
            return
    if not check("rpm -i", True):
        return
    for step, row, enabled in (("disable", "disable", "cgi-bin"),
                               ("enable again", "enable_again", True)):
        status, output = shell(in_scratch_root(rows[row]), env, NOTING_PRELUDE)
        if not (failures.check(status == 0, f"httpd: {step} failed ({status}):\n{output}")
                and check(step, enabled)):
            return

    with open(conffile, "a") as edited:
        edited.write(EDIT)
    program.write_bytes(b"#!/bin/sh\nexit 1\n")
    newer = make_newer()
    if not rpm_step("rpm -U", "-U", "--nodeps", str(newer)):
        return
    version = subprocess.run([*in_root, "-q", "--queryformat", "%{VERSION}", PACKAGE],
                             capture_output=True, text=True).stdout
    failures.check(version == NEWER, f"after rpm -U the scratch root has {PACKAGE} {version}")
    failures.check(conffile.read_text().endswith(EDIT),
                   f"rpm -U lost the administrator's edit of {conffile}")
    digest = hashlib.sha256(program.read_bytes()).hexdigest()
    failures.check(digest == rpm_digest(newer, fedora["program"]),
                   f"after rpm -U {program} is not the newer package's program")
    if not check("rpm -U", True):
        return
    if not rpm_step("rpm -e", "-e", PACKAGE):
        return
    saved = conffile.with_name(conffile.name + ".rpmsave")
    failures.check(saved.exists() and not conffile.exists(),
                   f"rpm -e did not keep the edited {conffile.name} as {saved.name}")
    check("rpm -e", False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--golden", required=True)
    parser.add_argument("--package", choices=TOOLS, required=True)
    args = parser.parse_args()
    unready = cannot_install(PACKAGE, TOOLS[args.package])
    if unready is not None:
        return unready
    work = private_system.entered("workbook-lifecycle-", EMPTIED)
    failures = support.Failures()
    try:
        # The newer package is made when the upgrade comes: a fault found
        # before it costs no build.
        if args.package == "deb":
            if check_covered(START, failures, "lifecycle_test.py"):
                debian_lifecycle(args, work, lambda revision: newer_package(
                    args.source.resolve(), work, "DEB", revision), failures)
        elif BUILD["fedora"]["rpm"]:
            fedora_lifecycle(args, work, lambda: newer_package(args.source.resolve(), work, "RPM"),
                             failures)
    except RuntimeError as error:
        failures.append(str(error))
    return failures.report()


if __name__ == "__main__":
    support.run(main)

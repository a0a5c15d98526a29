#!/usr/bin/env python3
"""apt and dnf clients refreshing while releases are published into the
repository they read, served by lighttpd on loopback, in a private system
(tests/support/private_system.py) with keys of the test's own.

Six apt clients, each with its own lists, cache and sources, and six dnf
clients, each with its own --installroot, refresh in a loop while
scripts/repository publishes one release after another: every apt-get
update must exit 0 with no "W:" or "E:" line, every dnf --refresh makecache
must exit 0. After the last publish each client is offered the last
version. Around each publish a client caught mid-update, which read the
InRelease and repomd.xml before it (the latter where the .repo sends dnf)
and the rest after it, must still find the by-hash indexes and repodata
files they name, and a signature of that repomd.xml beside it; no name a
client reads in the folder is ever deleted or moved away, not even for a
moment. Root only.
Usage: repository_refresh_test.py --source SOURCE --build BUILD"""

import argparse
import hashlib
import os
import re
import shutil
import signal
import subprocess
import threading
import urllib.request
import xml.etree.ElementTree as ElementTree
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import facts
import private_system
import processes
import servers
import support
from folder_watch import FolderWatch
from package_support import newer_package
from signed_repository import (Keys, built, gnupg_home, gpg_agent_pid, publish, run,
                               stop_gpg_agent, wait_served)
from static_server import StaticServer

PACKAGE = facts.load()["package"]
TOOLS = ("unshare", "apt-get", "apt-cache", "apt-ftparchive", "dnf", "rpm", "rpmsign",
         "createrepo_c", "gpg", "gpgv", "cpack", "/usr/sbin/lighttpd")
CLIENTS = 6
# The releases published while the clients refresh, one after another.
RELEASES = ("1.0.1", "1.0.2", "1.0.3", "1.0.4", "1.0.5")
# Seconds a refresh may take before it counts as failed, and is stopped.
REFRESH_TIMEOUT = 60
# How many lines of a failed refresh's output its report shows, the last.
SHOWN_LINES = 20
REPO_XML = "{http://linux.duke.edu/metadata/repo}"


class Client:
    """One client's own state in folder, refreshed by refresh() and
    counted: refreshes, and the output of each that failed."""

    def __init__(self, manager, folder, repository):
        self.manager, self.folder = manager, folder
        self.refreshes, self.failed = 0, []
        self.running, self.stopped, self.output = None, False, ""
        folder.mkdir()
        if manager == "apt":
            self._apt(repository)
        else:
            self._dnf(repository)

    def _apt(self, repository):
        for made in ("lists/partial", "cache/archives/partial", "sources.list.d"):
            (self.folder / made).mkdir(parents=True)
        (self.folder / "sources.list").touch()
        keyring = self.folder / "workbook-cgi.gpg"
        shutil.copy(repository / "workbook-cgi.gpg", keyring)
        sources = (repository / "workbook-cgi.sources").read_text()
        (self.folder / "sources.list.d" / "workbook-cgi.sources").write_text(
            re.sub(r"^Signed-By: .*$", f"Signed-By: {keyring}", sources, flags=re.M))
        own = {"Dir::State::Lists": "lists", "Dir::Cache": "cache",
               "Dir::Etc::SourceList": "sources.list", "Dir::Etc::SourceParts": "sources.list.d"}
        options = [word for name, path in own.items()
                   for word in ("-o", f"{name}={self.folder / path}")]
        self.refresh_argv = ["apt-get", *options, "update"]
        self.offered_argv = ["apt-cache", *options, "policy", PACKAGE]

    def _dnf(self, repository):
        root = self.folder / "root"
        built(["rpm", "--root", root, "--initdb"])
        (root / "etc" / "yum.repos.d").mkdir(parents=True)
        shutil.copy(repository / "workbook-cgi.repo", root / "etc" / "yum.repos.d")
        dnf = ["dnf", "-y", "--installroot", str(root), "--releasever", "39",
               "--setopt=skip_if_unavailable=False"]
        # --refresh: dnf takes an index of the same second as fresh, whatever
        # metadata_expire says.
        self.refresh_argv = [*dnf, "--refresh", "makecache"]
        self.offered_argv = [*dnf, "--cacheonly", "list", "--available", PACKAGE]

    def refresh(self):
        """One refresh, counted; whether it succeeded."""
        self.running = subprocess.Popen(self.refresh_argv, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, start_new_session=True)
        try:
            output = self.running.communicate(timeout=REFRESH_TIMEOUT)[0]
            status = self.running.returncode
        except subprocess.TimeoutExpired:
            processes.stop(self.running, grace=1)
            output, status = f"still running after {REFRESH_TIMEOUT} s", None
        if self.stopped:
            return False
        self.refreshes += 1
        self.output = output
        warned = [line for line in output.splitlines() if line.startswith(("W:", "E:"))]
        if status == 0 and not (self.manager == "apt" and warned):
            return True
        shown = "\n".join(output.splitlines()[-SHOWN_LINES:])
        self.failed.append(f"{self.manager} client {self.folder.name}: "
                           f"{' '.join(self.refresh_argv[:1] + self.refresh_argv[-1:])} "
                           f"(exit {status}):\n{shown}")
        return False

    def refresh_until(self, stop):
        while not stop.is_set():
            self.refresh()

    def stop(self):
        """The refresh that runs, stopped and not counted."""
        self.stopped = True
        if self.running is not None:
            processes.stop(self.running, grace=1)

    def offered(self, version):
        """Whether the client's last refresh offers version."""
        output = run(self.offered_argv)[1]
        wanted = f"Candidate: {version}" if self.manager == "apt" else f" {version}-"
        return wanted in output, output


def fetched(url):
    """url's body; an answer that is not one raises OSError."""
    with urllib.request.urlopen(url, timeout=30) as response:
        return response.read()


def dnf_base(repo):
    """Where dnf reads the repository that the .repo text repo names: the
    first URL of its mirror list, or its baseurl."""
    fields = dict(re.findall(r"^(\w+)=(.*)$", repo, re.M))
    if "mirrorlist" in fields:
        return fetched(fields["mirrorlist"]).decode().split()[0]
    return fields["baseurl"]


class MidUpdate:
    """A client that read the signed indexes, InRelease and repomd.xml,
    before a publish, as apt and dnf read them, and fetches what they name
    after it."""

    def __init__(self, url, repo):
        self.url = url
        self.in_release = fetched(f"{url}/apt/dists/stable/InRelease").decode()
        self.rpm = dnf_base(repo).rstrip("/")
        self.repomd = fetched(f"{self.rpm}/repodata/repomd.xml")

    def missing(self, keys, keyring, work):
        """What the indexes read before the publish name, not found as they
        were signed, after it: keyring holds the key the clients trust."""
        missing = []
        sha256 = self.in_release.split("\nSHA256:\n", 1)[-1].split("\n\n")[0]
        for digest, name in re.findall(r"^ ([0-9a-f]{64}) +\d+ (\S+/\S+)$", sha256, re.M):
            by_hash = f"{self.url}/apt/dists/stable/{name.rsplit('/', 1)[0]}/by-hash/SHA256/" \
                      f"{digest}"
            if not self._holds(by_hash, digest):
                missing.append(f"{name} by its hash, by-hash/SHA256/{digest[:12]}...")
        for data in ElementTree.fromstring(self.repomd).iter(f"{REPO_XML}data"):
            href = data.find(f"{REPO_XML}location").get("href")
            if not self._holds(f"{self.rpm}/{href}", data.find(f"{REPO_XML}checksum").text):
                missing.append(f"{self.rpm}/{href}")
        index, asc = work / "mid-update-repomd.xml", work / "mid-update-repomd.xml.asc"
        index.write_bytes(self.repomd)
        try:
            asc.write_bytes(fetched(f"{self.rpm}/repodata/repomd.xml.asc"))
            status = run(["gpgv", "--status-fd", "1", "--keyring", keyring, asc, index],
                         keys.env)[1]
        except OSError as error:
            status = str(error)
        if "[GNUPG:] VALIDSIG" not in status:
            missing.append(f"signature of the repomd.xml read before it in "
                           f"{self.rpm}/repodata/repomd.xml.asc:\n{status}")
        return missing

    @staticmethod
    def _holds(url, digest):
        try:
            return hashlib.sha256(fetched(url)).hexdigest() == digest
        except OSError:
            return False


def releases(source, work):
    """The .deb and .rpm of each of RELEASES."""
    return {version: [newer_package(source, work / f"release-{version}-{generator}", generator,
                                    version=version) for generator in ("DEB", "RPM")]
            for version in RELEASES}


def first_packages(build, work):
    """The release build's .deb and .rpm, made by cpack into work."""
    made = []
    for generator in ("DEB", "RPM"):
        out = work / f"first-{generator.lower()}"
        built(["cpack", "-G", generator, "-B", out], cwd=build)
        made += out.glob(f"*.{generator.lower()}")
    return made


def refreshing(args, work, failures):
    keys = Keys(args.source, work)
    trusted = work / "trusted.gpg"
    keys.export(keys.ours, trusted)
    first = first_packages(args.build, work)
    newer = releases(args.source.resolve(), work)
    repository, www = work / "repository", work / "www"
    www.mkdir()
    (www / "workbook-cgi").symlink_to(repository)
    with StaticServer(www, work, "repository") as served:
        url = f"{served.url}/workbook-cgi"
        publish(args.source, keys, keys.ours, url, repository, *first)
        clients = [Client(manager, work / f"{manager}-{number}", repository)
                   for manager in ("apt", "dnf") for number in range(CLIENTS)]
        stop = threading.Event()
        loops = []
        try:
            with ThreadPoolExecutor(len(clients)) as pool:
                ready = list(pool.map(Client.refresh, clients))
            if not all(ready):
                raise support.NotSetUp("a client's first refresh failed:\n" + "\n".join(
                    failed for client in clients for failed in client.failed))
            for client in clients:
                client.refreshes, client.failed = 0, []
            loops = [threading.Thread(target=client.refresh_until, args=(stop,))
                     for client in clients]
            for loop in loops:
                loop.start()
            # What clients read in the folder, which a publish replaces
            # but never takes away.
            read = {name for name in os.listdir(repository) if not name.startswith(".")}
            watch = FolderWatch(repository)
            try:
                for version, packages in newer.items():
                    # As a client reads it a while after the last publish.
                    if not wait_served(url, repository, failures):
                        return
                    mid_update = MidUpdate(url, (repository / "workbook-cgi.repo").read_text())
                    publish(args.source, keys, keys.ours, url, repository, *packages)
                    for missing in mid_update.missing(keys, trusted, work):
                        failures.append(
                            f"publishing {version}: a client mid-update found no {missing}")
                    gone = sorted(read & watch.gone())
                    failures.check(not gone, f"publishing {version} deleted or moved away "
                                   f"{gone} in the folder: a client reading then finds nothing")
                    print(f"published {version}")
            finally:
                watch.close()
            stop.set()
        finally:
            # Where the publishing failed, no refresh runs on.
            if not stop.is_set():
                stop.set()
                for client in clients:
                    client.stop()
            for loop in loops:
                loop.join()
        for manager in ("apt", "dnf"):
            own = [client for client in clients if client.manager == manager]
            count = sum(client.refreshes for client in own)
            failed = [failure for client in own for failure in client.failed]
            print(f"{manager}: {count} refreshes during {len(RELEASES)} publishes, "
                  f"{len(failed)} failed")
            for failure in failed:
                failures.append(failure)
        last = RELEASES[-1]
        if not wait_served(url, repository, failures):
            return
        for client in clients:
            if not failures.check(client.refresh(), client.failed[-1] if client.failed else ""):
                continue
            offered, output = client.offered(last)
            failures.check(offered, f"{client.manager} client {client.folder.name} is not "
                           f"offered {last} after the last publish and a refresh:\n"
                           f"{client.output}\n{output}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--build", type=Path, required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        return support.skip_or_fail("not root: apt-get update and dnf --installroot need it")
    missing = [t for t in TOOLS if shutil.which(t, path=servers.search_path()) is None]
    if missing:
        return support.skip_or_fail(support.install_hint(*missing))
    # Its own /run: apt-get update's hooks (appstream's refresh) would make
    # root's /run/user/0 on the machine, where Wine then puts its socket.
    work = private_system.entered("workbook-repository-refresh-", ("/run",))
    os.environ["PATH"] = servers.search_path()
    failures = support.Failures()
    try:
        refreshing(args, work, failures)
    except RuntimeError as error:
        failures.append(str(error))
    finally:
        stop_gpg_agent(work)
    agent = gpg_agent_pid(work)
    if agent is not None:
        os.kill(agent, signal.SIGTERM)
        failures.append(f"the gpg-agent of {gnupg_home(work)} (PID {agent}) still ran once stopped")
    return failures.report()


if __name__ == "__main__":
    support.run(main)

#!/usr/bin/env python3
"""The README read top to bottom, as a newcomer does: every shell block from
"Run it by hand" to the end of "Install", then every block of the pages it
sends the image's users and publisher to (docs/containers.md, then
docs/publishing.md), in a fresh copy of the sources, each page in the order
written, each block run as written where this machine can, with the state
the blocks before it left. Nothing the machine uses is touched: the
test runs in a private system of its own (tests/support/private_system.py),
whose /usr, /etc and dpkg's state vanish with it; podman has a storage of its
own, Docker a dockerd of its own, and the containers the host's network,
on 127.0.0.1 and a free port, in place of a published port. Each block it
cannot run is named, with why; a block it knows nothing of fails it. Root
only."""

import argparse
import contextlib
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import facts
import private_system
import processes
import servers
import support
from dockerd import DOCKER, DOCKERD, Dockerd
from docker_support import docker_run_argv, host_network_compose
from image_support import PLATFORMS, ROOT, Podman, platforms, substitute, wait_for_port
from package_support import ENABLED, PRELUDE, fresh_copy, source_date_epoch
from registry_support import (EXAMPLE_LOOKASIDE, EXAMPLE_REPOSITORY, EXAMPLE_STAGING, Keys,
                              Registry)
from server_checks import request
from static_server import StaticServer

BUILD = facts.load()
PACKAGE = BUILD["package"]
PROGRAM = Path(BUILD["program"])
# Each page the reader takes, in order: its blocks from the heading FIRST
# to the end of the section LAST (None: from its top, to its end).
PAGES = (("README.md", "## Run it by hand", "## Install"),
         ("docs/containers.md", None, None),
         ("docs/publishing.md", None, None))
TOOLS = ("unshare", "apt-get", "rpmbuild", "rpmlint", "podman", DOCKER, DOCKERD,
         "docker-compose")
EMPTIED = ("/var/log", "/var/lib/containers", *private_system.APT_LISTS)
STAGE_LOCK = "readme-stage"
# The packages scripts/image downloaded for the tree the test runs from.
SEED = ROOT / "build" / "image" / "debs"
# The one step a reader makes that no block shows: a machine that has
# GoogleTest builds every test in the hand build, which the blocks after it
# never use.
NO_TESTS = """cmake() {
  case $1 in
    -S) command cmake "$@" -DWORKBOOK_TEST=OFF ;;
    *) command cmake "$@" ;;
  esac
}
"""


def blocks(text, first, last):
    """Each shell block between first and the heading after last: its
    heading, its number under that heading, and its commands, one a line
    (comments dropped, continued lines joined)."""
    start = text.index(f"\n{first}\n") if first else 0
    end = text.find("\n## ", text.index(f"\n{last}\n") + 1) if last else -1
    heading, number = first, 0
    for part in re.finditer(r"^(#{1,4} [^\n]+)$|^```sh\n(.*?)^```$",
                            text[start:end if end > 0 else None], re.M | re.S):
        if part[1]:
            heading, number = part[1], 0
            continue
        joined = part[2].replace("\\\n", " ")
        commands = [re.sub(r"\s+#.*$", "", line).strip() for line in joined.splitlines()]
        yield heading, number, [re.sub(r" +", " ", c) for c in commands if c]
        number += 1


def read(source):
    """Each block of PAGES, in the reader's order, with its page."""
    for page, first, last in PAGES:
        for heading, number, commands in blocks((source / page).read_text(), first, last):
            yield page, heading, number, commands


class Reader:
    """The newcomer's shell: each command runs in the fresh copy, with sudo
    and systemctl as the package tests have them, podman on a storage of
    the test's own and docker on a dockerd of its own."""

    def __init__(self, work, clone, dockerd):
        self.work, self.clone = work, clone
        self.podman = Podman(work / "podman")
        # The configuration scripts/image writes for the podman it runs.
        self.podman.argv[1] = f"CONTAINERS_CONF={clone}/build/image/containers.conf"
        self.dockerd = dockerd
        self.functions = (
            PRELUDE
            + f'podman() {{ exec_or_call {" ".join(self.podman.argv)} "$@"; }}\n'
            + f'docker() {{ exec_or_call {DOCKER} -H "unix://{dockerd.socket}" "$@"; }}\n'
            + 'exec_or_call() { if [ -n "$WORKBOOK_EXEC" ]; then exec "$@"; fi; "$@"; }\n')
        # scripts/kube-play finds podman on PATH: there, the one with the
        # test's storage.
        # It gets no configuration of the test's: what kube-play gives it,
        # as on the reader's machine.
        self.shims = self.podman.shim(work / "shims", configured=False)
        epoch = source_date_epoch(ROOT)
        self.env = dict(os.environ, PATH=servers.search_path(),
                        **({"SOURCE_DATE_EPOCH": epoch} if epoch else {}),
                        WORKBOOK_SYSTEMCTL=str(work / "systemctl"),
                        DOCKER_HOST=f"unix://{dockerd.socket}",
                        DEBIAN_FRONTEND="noninteractive")

    def script(self, commands, prelude=""):
        return self.functions + prelude + "\n".join(commands) + "\n"

    def run(self, commands, prelude="", shimmed=False):
        """Runs commands, answering yes where apt asks: status and output.
        shimmed: with the test's podman first on PATH."""
        env = dict(self.env, PATH=f"{self.shims}:{self.env['PATH']}") if shimmed else self.env
        result = subprocess.run(["bash", "-c", self.script(commands, prelude)],
                                cwd=self.clone, env=env, input="y\n",
                                capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr

    def start(self, command):
        """command in the foreground, as a terminal runs it: the process,
        which a Ctrl-C (SIGINT) ends."""
        return subprocess.Popen(["bash", "-c", self.script([command])], cwd=self.clone,
                                env=dict(self.env, WORKBOOK_EXEC="1"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)


def on_free_port(command):
    """A podman or docker run of the README, on the host's network bound to
    127.0.0.1 and a free port: the command and the port."""
    port = servers.free_port()
    return docker_run_argv(command, port), port


def check_serves(where, port, body, failures):
    if not failures.check(wait_for_port(port, 20), f"{where}: nothing answers on port {port}"):
        return False
    status, _, got = request(port, "GET", "/workbook.xls")
    return failures.check((status, got) == (200, body), f"{where}: /workbook.xls gives {status}")


class Steps:
    """What the test does with each block, by its heading and number: run
    it and check what it promises, or say why it cannot run here."""

    def __init__(self, reader, golden, failures, stack):
        self.reader, self.golden, self.failures = reader, golden, failures
        self.body = support.golden_body(golden)
        self.clone = reader.clone
        # What the blocks' own servers and keys need until the test ends.
        self.stack = stack
        self.registry = self.keys = None

    def ran(self, where, commands, prelude="", shimmed=False):
        status, output = self.reader.run(commands, prelude, shimmed)
        return self.failures.check(status == 0, f"{where}: failed ({status}):\n{output}")

    def hand_build(self, commands):
        *build, program = commands
        if self.ran("the hand build", build, NO_TESTS):
            out = subprocess.run(["bash", "-c", program], cwd=self.clone,
                                 capture_output=True).stdout
            self.failures.check(out == Path(self.golden).read_bytes(),
                                f"{program}: not the golden bytes")

    def debian(self, commands):
        if self.ran("the Debian package", commands):
            self.failures.check(installed() and PROGRAM.is_file(),
                                f"after the Debian package's block, no {PROGRAM}")

    def uninstall(self, commands):
        remove, purge = commands
        if self.ran(remove, [remove]):
            self.failures.check(not PROGRAM.exists(), f"{remove} left {PROGRAM}")
        if self.ran(purge, [purge]):
            conffiles = [BUILD["servers"][kind]["installed"] for kind in ENABLED]
            left = [path for path in conffiles if Path(path).exists()]
            self.failures.check(not installed() and not left,
                                f"{purge}: dpkg still knows {PACKAGE}, or it left {left}")

    def rpm(self, commands):
        if self.ran("the RHEL and Fedora package", commands):
            # The Enable row's dnf install, run where the block ran, finds
            # the package it names.
            enable = BUILD["fedora"]["servers"]["apache2"]["enable"]
            named = re.search(r"dnf install (\S+\.rpm)", enable)
            self.failures.check(named and (self.clone / named[1]).is_file(),
                                f"the RPM block made no {named and named[1]}, which "
                                f"the Enable row installs: {enable}")

    def container(self, commands):
        image, load, run = commands
        if SEED.is_dir():
            # scripts/image downloads each package once; the test takes
            # those of the tree it runs from rather than the network's.
            shutil.copytree(SEED, self.clone / "build" / "image" / "debs")
        if not (self.ran(image, [image]) and self.ran(load, [load])):
            return

        def ctrl_c(process):
            # podman hands signals on only once it has attached to the
            # started container, which may come after lighttpd answers;
            # a reader's Ctrl-C comes later than a test's.
            time.sleep(1)
            process.send_signal(signal.SIGINT)

        self.foreground("podman run", run, "Ctrl-C", ctrl_c)

    def foreground(self, where, command, how, end):
        """The README's run command in the foreground on a free port: it
        serves, then end(process) ends it by how, with status 0."""
        command, port = on_free_port(command)
        process = self.reader.start(command)
        try:
            if check_serves(where, port, self.body, self.failures):
                end(process)
                status = process.wait(timeout=30)
                self.failures.check(status == 0, f"{where}: {how} gave status {status}")
        finally:
            processes.stop(process)

    def docker(self, commands):
        load, run = commands
        if not self.ran(load, [load]):
            return
        self.foreground("docker run", run, "docker stop", lambda process: self.ran(
            "docker stop workbook", ["docker stop workbook"]))

    def compose(self, commands):
        up, down = commands
        port = servers.free_port()
        (self.clone / "compose.yaml").write_text(host_network_compose(port))
        if self.ran(up, [up]):
            check_serves(up, port, self.body, self.failures)
        if self.ran(down, [down]):
            self.failures.check(not servers.listening_addresses(port),
                                f"{down}: port {port} still listens")

    def manifest_list(self, commands):
        if self.ran("the manifest list", commands):
            listed = platforms(json.loads(
                self.reader.podman("manifest", "inspect", f"localhost/{PACKAGE}:"
                                   f"{BUILD['version']}")))
            self.failures.check(listed == sorted(PLATFORMS.values()),
                                f"docs/containers.md's manifest list holds {listed}")

    def here(self, commands):
        """commands with the reader's own registry and key in place of
        docs/publishing.md's: a private docker-registry on loopback, which the
        registries.conf of this private system lets podman and skopeo reach
        over plain HTTP, and a new GPG key."""
        if self.registry is None:
            self.registry = self.stack.enter_context(Registry(self.reader.work / "registry"))
            conf = Path("/etc/containers/registries.conf.d/loopback-registry.conf")
            conf.parent.mkdir(parents=True, exist_ok=True)
            conf.write_text(f'[[registry]]\nlocation = "{self.registry.address}"\n'
                            "insecure = true\n")
            self.keys = Keys(self.reader.work / "gnupg")
            self.stack.callback(self.keys.stop)
            self.fingerprint = self.keys.new("publisher")
        example = EXAMPLE_REPOSITORY.split("/")[0]
        return [f"export GNUPGHOME={self.keys.home}"] + [
            c.replace(example, self.registry.address).replace("FINGERPRINT", self.fingerprint)
            for c in commands]

    def pushed_digest(self, where, output):
        """The digest scripts/publish printed, which must be that of the list
        the registry now serves for the version."""
        printed = re.search(r"^digest (sha256:[0-9a-f]{64}):", output, re.M)
        raw, _ = self.registry.manifest("workbook-cgi", BUILD["version"],
                                        "application/vnd.oci.image.index.v1+json")
        served = "sha256:" + hashlib.sha256(raw).hexdigest()
        self.failures.check(printed and printed[1] == served, f"{where} printed "
                            f"{printed and printed[1]}; the registry serves {served}")

    def publish(self, commands):
        commands = self.here(commands)
        status, output = self.reader.run(commands)
        if self.failures.check(status == 0, f"scripts/publish: failed ({status}):\n{output}"):
            self.pushed_digest("scripts/publish", output)

    def sign(self, commands):
        # The reader's edit of deploy/signing/'s files: their repository and
        # the lookaside's address in place of the example's.
        self.lookaside = StaticServer(Path(EXAMPLE_STAGING.removeprefix("file://")),
                                      self.reader.work, "lookaside")
        repository = f"{self.registry.address}/workbook-cgi"
        for name, old, new in (("registries.d/workbook-cgi.yaml", EXAMPLE_REPOSITORY, repository),
                               ("registries.d/workbook-cgi.yaml", EXAMPLE_LOOKASIDE,
                                self.lookaside.url),
                               ("policy.json", EXAMPLE_REPOSITORY, repository)):
            path = self.clone / "deploy" / "signing" / name
            path.write_text(substitute(path.read_text(), old, new, name))
        status, output = self.reader.run(self.here(commands))
        if not self.failures.check(status == 0, f"scripts/publish --sign-by: failed ({status}):\n"
                                   f"{output}"):
            return
        self.pushed_digest("scripts/publish --sign-by", output)
        staging = EXAMPLE_STAGING.removeprefix("file://")
        signatures = list(Path(staging).glob("workbook-cgi@sha256=*/signature-1"))
        self.failures.check(f"signatures in {EXAMPLE_STAGING}" in output
                            and len(signatures) == 1 + len(PLATFORMS),
                            f"scripts/publish --sign-by put {len(signatures)} signatures in "
                            f"{staging}, one for the list and each image, and said:\n{output}")

    def signed_pull(self, commands):
        self.stack.enter_context(self.lookaside)
        if not self.ran("the signed pull", self.here(commands)):
            return
        # The policy the block put in place refuses what the key did not sign.
        unsigned = f"{self.registry.address}/workbook-cgi:unsigned"
        copied = subprocess.run(["skopeo", "copy", "--quiet", "--all", "--remove-signatures",
                                 f"docker://{self.registry.address}/workbook-cgi:"
                                 f"{BUILD['version']}", f"docker://{unsigned}"],
                                capture_output=True, text=True)
        if not self.failures.check(copied.returncode == 0, f"skopeo copy: {copied.stderr}"):
            return
        fresh = Podman(self.reader.work / "refusing")
        fresh.argv[1] = self.reader.podman.argv[1]
        pulled = subprocess.run([*fresh.argv, "pull", "--quiet", unsigned],
                                capture_output=True, text=True)
        fresh("system", "reset", "--force", check=False)
        self.failures.check(pulled.returncode != 0 and "Source image rejected" in pulled.stderr,
                            f"under docs/publishing.md's policy, podman pulled {unsigned}, "
                            f"which no key signed ({pulled.returncode}): {pulled.stderr}")

    def verify(self, commands):
        # A verifier's own keyring, which holds no key until the block
        # imports one: not the publisher's.
        verifier = self.reader.work / "verifier-gnupg"
        verifier.mkdir(mode=0o700)
        self.stack.callback(subprocess.run, ["gpgconf", "--kill", "all"],
                            env=dict(os.environ, GNUPGHOME=str(verifier)), capture_output=True)
        status, output = self.reader.run([f"export GNUPGHOME={verifier}",
                                          *self.here(commands)[1:]])
        self.failures.check(status == 0 and "Signature verified" in output,
                            "skopeo standalone-verify, as docs/publishing.md runs it "
                            f"({status}):\n{output}")

    def kube_play(self, commands):
        play, down = commands
        port = servers.free_port()
        if self.ran(play, [f"{play} --port {port}"], shimmed=True):
            check_serves(play, port, self.body, self.failures)
        if self.ran(down, [down], shimmed=True):
            self.failures.check(not servers.listening_addresses(port),
                                f"{down}: port {port} still listens")

    def from_source(self, commands):
        install, uninstall, staged = commands
        manifest = self.clone / "build" / "install_manifest.txt"
        if not self.ran(install, [install]):
            return
        written = manifest.read_text().split()
        self.failures.check(str(PROGRAM) in written and PROGRAM.is_file(),
                            f"{install} installed no {PROGRAM}")
        if self.ran(uninstall, [uninstall]):
            left = [path for path in written if Path(path).exists()]
            self.failures.check(not left, f"{uninstall} left {left}")
        stage = Path(re.search(r"DESTDIR=(\S+)", staged)[1])
        # The README's folder is the machine's, outside the private system:
        # one test at a time stages there.
        lock = support.machine_lock(STAGE_LOCK, 600, "another README test")
        try:
            if not self.failures.check(not stage.exists(), f"{stage} is there already"):
                return
            try:
                if self.ran(staged, [staged]):
                    self.failures.check((stage / PROGRAM.relative_to("/")).is_file(),
                                        f"{staged} staged no program")
            finally:
                shutil.rmtree(stage, ignore_errors=True)
        finally:
            os.close(lock)


def installed():
    return subprocess.run(["dpkg", "-s", PACKAGE], capture_output=True).returncode == 0


# Each block, by page, heading and number: the Steps method that runs it,
# or why it cannot run here.
RUNS = {"README.md": {
    ("## Run it by hand", 0): "hand_build",
    ("### Platforms", 0):
        "not run: readme_cross_build runs it as written, in a fresh copy of its own, and "
        "checks the program's machine",
    ("### Debian package", 0): "debian",
    ("#### nginx: fcgiwrap's processes", 0):
        "not run: package_fcgiwrap runs it as written, and counts fcgiwrap's processes "
        "both ways it starts",
    ("#### From the signed repository", 0):
        "not run: example.org stands for the publisher's address (package_repository_apt "
        "runs the block against a repository of its own on loopback)",
    ("#### From the signed repository (dnf)", 0):
        "not run: dnf installs into a Fedora system, and Debian is none "
        "(package_repository_dnf runs the block into a scratch root)",
    ("#### Disable, upgrade, uninstall", 0): "uninstall",
    ("### RHEL and Fedora package", 0): "rpm",
    ("### RHEL and Fedora package", 1):
        "not run: SELinux labels need a system that runs SELinux, and Debian 12 runs none",
    ("### Container image", 0): "container",
    ("### Kubernetes", 0):
        "not run: no Kubernetes cluster here (docs/containers.md's kube play block runs the "
        "manifest under podman)",
    ("### From source", 0): "from_source",
}, "docs/containers.md": {
    ("## Docker", 0): "docker",
    ("## Compose", 0): "compose",
    ("## The manifest list under podman", 0): "manifest_list",
    ("## Kubernetes on one host: podman kube play", 0): "kube_play",
}, "docs/publishing.md": {
    ("## The signing key", 0):
        "not run: the package_repository tests make their publisher's key by it, as written",
    ("## The first publish", 0):
        "not run: package_repository_apt publishes by it, as written, and serves the folder "
        "on loopback",
    ("## The image in a registry", 0): "publish",
    ("## Signed images", 0): "sign",
    ("## Signed images", 1): "signed_pull",
    ("## Signed images", 2): "verify",
    ("## A new key", 0): "not run: package_repository_apt changes the key by it, as written",
    ("## Taking a release back", 0):
        "not run: package_repository_apt pulls a release by it, as written",
}}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--golden", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        return support.skip_or_fail("not root: the blocks install packages with sudo")
    missing = [t for t in TOOLS if shutil.which(t, path=servers.search_path()) is None]
    if missing:
        return support.skip_or_fail(support.install_hint(*missing))
    # scripts/image downloads the packages it has not got; those of the tree
    # the test runs from are copied in, and then apt needs no lists.
    emptied = EMPTIED if SEED.is_dir() else \
        tuple(place for place in EMPTIED if place not in private_system.APT_LISTS)
    # A short folder: dockerd's sockets live below it.
    work = private_system.entered("wbr-", emptied, folder="/tmp")
    failures = support.Failures()
    clone = fresh_copy(args.source.resolve(), work / "clone")
    with Dockerd(work / "docker") as dockerd:
        reader = Reader(work, clone, dockerd)
        stack = contextlib.ExitStack()
        steps = Steps(reader, args.golden, failures, stack)
        try:
            for page, heading, number, commands in read(args.source):
                how = RUNS[page].get((heading, number))
                where = f"{page}: {heading}, block {number + 1}"
                if failures:
                    # A newcomer stops at the first block that fails.
                    print(f"--- {where}: not reached")
                    continue
                print(f"--- {where}:\n  " + "\n  ".join(commands))
                if how is None:
                    failures.append(f"{where}: this test knows no way to run it; say how, "
                                    "or why not")
                elif how.startswith("not run: "):
                    print(how)
                else:
                    started = time.monotonic()
                    getattr(steps, how)(commands)
                    print(f"ran in {time.monotonic() - started:.1f} s")
        finally:
            stack.close()
            reader.podman("system", "reset", "--force", check=False)
    return failures.report()


if __name__ == "__main__":
    support.run(main)

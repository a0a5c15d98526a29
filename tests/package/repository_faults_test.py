#!/usr/bin/env python3
"""scripts/repository when things go wrong, in a mount namespace of the
test's own with its own keys. A folder published once (the release build's
.deb and .rpm, and its .deb repacked for arm64) and a release added; then,
from a table, each fault: a signing key that expired or has no secret, a
full disk, a publish killed at several points, a second publisher at the
same time, packages that are none or another's or the same version with
other contents, a folder that is a file, a read-only folder, another key,
another URL. Each must exit non-zero with one line that says why (a killed
one says nothing), leave what clients read byte for byte as it was, and let
the next good publish make a complete, verified repository. Then what a
good publish promises beyond that: world-readable files under umask 027, a
Date that never goes back, Valid-Until, the URL kept, the Release's fields,
an index for each architecture, an .rpm known by its header, and the same
files whatever the history.
Usage: repository_faults_test.py --source SOURCE --build BUILD"""

import argparse
import email.utils
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager, nullcontext
from functools import partial
from pathlib import Path

import facts
import support
from package_support import NEWER, deb_version

BUILD = facts.load()
PACKAGE, VERSION = BUILD["package"], BUILD["version"]
TOOLS = ("unshare", "mount", "gpg", "gpgv", "dpkg-deb", "apt-ftparchive", "rpm", "rpmsign",
         "rpmbuild", "createrepo_c", "cpack", "cmake")
# Set in the mount namespace the test runs itself again in: its work folder.
MARK = "WORKBOOK_REPOSITORY_FAULTS"
# The version of a .deb repacked from the release build's, which only the
# publishes that are to fail or be pulled add.
EXTRA = "1.0.2"
SUITE, COMPONENT = "stable", "main"
# What a client reads: the folder's entries that name the repositories and
# the files an administrator takes.
CLIENT_ENTRIES = ("apt", "rpm")
CLIENT_GLOB = f"{PACKAGE}.*"
# The folder of the published states, and what in the dnf repository names
# the live one.
STATES, MIRRORS = "releases", "mirrorlist"
# Signatures: made anew by each publish.
SIGNED = ("InRelease", "Release.gpg", "repomd.xml.asc")
DAY = 24 * 60 * 60
# The tmpfs the folder is published on, which one fault fills.
DISK_SIZE = "64m"


def run(argv, env=None, cwd=None, umask=None):
    """(status, stdout, stderr) of argv, with nothing to read."""
    result = subprocess.run([str(a) for a in argv], env=env, cwd=cwd, capture_output=True,
                            text=True, input="",
                            preexec_fn=None if umask is None else lambda: os.umask(umask))
    return result.returncode, result.stdout, result.stderr


def made(argv, env=None, cwd=None):
    status, out, err = run(argv, env, cwd)
    if status != 0:
        raise support.NotSetUp(f"{' '.join(map(str, argv))} failed:\n{out}{err}")
    return out


class Keys:
    """The test's GNUPGHOME: ours, the folder's key; another; one whose
    secret is elsewhere; one that expired in 2020; one whose passphrase
    nobody gives."""

    def __init__(self, work):
        self.home = work / "gnupg"
        self.home.mkdir(mode=0o700)
        self.env = dict(os.environ, GNUPGHOME=str(self.home))
        self.ours = self._make("ours", "ed25519", "never")
        self.other = self._make("other", "ed25519", "never")
        self.expired = self._make("expired", "ed25519", "1d", "--faked-system-time",
                                  "20200101T000000!")
        # Its passphrase is given to nobody: gpg finds it out only when it
        # signs.
        self.locked = self._make("locked", "ed25519", "never", passphrase="nobody's")
        elsewhere = work / "gnupg-elsewhere"
        elsewhere.mkdir(mode=0o700)
        self.public_only = self._make("public-only", "ed25519", "never", home=elsewhere)
        exported = subprocess.run(["gpg", "--homedir", str(elsewhere), "--batch", "--export",
                                   self.public_only], capture_output=True, check=True).stdout
        subprocess.run(["gpg", "--batch", "--import"], input=exported, env=self.env,
                       capture_output=True, check=True)
        subprocess.run(["gpgconf", "--homedir", str(elsewhere), "--kill", "all"])
        self.keyring = work / "ours.gpg"
        self.keyring.write_bytes(self._export("--export", self.ours))
        self.armored = work / "ours.asc"
        self.armored.write_bytes(self._export("--armor", "--export", self.ours))

    def _make(self, name, algorithm, expiry, *how, home=None, passphrase=""):
        env = dict(self.env, GNUPGHOME=str(home or self.home))
        made(["gpg", "--batch", *how, "--pinentry-mode", "loopback", "--passphrase", passphrase,
              "--quick-gen-key",
              f"workbook-cgi {name} <{name}@example.org>", algorithm, "sign", expiry], env)
        listed = made(["gpg", "--batch", "--with-colons", "--list-secret-keys",
                       f"{name}@example.org"], env)
        return re.search(r"^fpr:+([0-9A-F]+):", listed, re.M)[1]

    def _export(self, *argv):
        return subprocess.run(["gpg", "--batch", *argv], env=self.env, capture_output=True,
                              check=True).stdout

    def stop_agent(self):
        subprocess.run(["gpgconf", "--homedir", str(self.home), "--kill", "all"])


def repacked(deb, folder, name, edit, built=None):
    """deb unpacked, changed by edit(tree) and packed again as folder/name,
    dated built (seconds) if given."""
    tree = folder / f"{name}.tree"
    made(["dpkg-deb", "--raw-extract", deb, tree])
    edit(tree)
    env = None if built is None else dict(os.environ, SOURCE_DATE_EPOCH=str(built))
    made(["dpkg-deb", "--root-owner-group", "--build", tree, folder / name], env)
    shutil.rmtree(tree)
    return folder / name


def control_edit(field, value):
    def edit(tree):
        control = tree / "DEBIAN" / "control"
        control.write_text(re.sub(rf"^{field}: .*$", f"{field}: {value}", control.read_text(),
                                  count=1, flags=re.M))
    return edit


def other_contents(tree):
    with open(next(tree.glob("usr/share/doc/*/copyright")), "a") as changed:
        changed.write("\n")


# Another build of the release build's .rpm: its name, version and
# architecture, other contents; its release, or EXTRA_RELEASE for an .rpm
# that only the publishes that are to fail add.
EXTRA_RELEASE = "99"
SAME_NEVRA_RECIPE = """Name: {name}
Version: {version}
Release: {release}
Summary: Another build of the same NEVRA
License: MIT
BuildArch: {arch}
%description
Another build, at the same version.
%install
mkdir -p %{{buildroot}}/usr/share/doc/{name}
echo another >%{{buildroot}}/usr/share/doc/{name}/another
%files
/usr/share/doc/{name}/another
"""


class Packages:
    """What the test publishes: good packages and bad ones, each a path."""

    def __init__(self, source, build, work):
        out = work / "packages"
        for generator in ("DEB", "RPM"):
            made(["cpack", "-G", generator, "-B", out / generator.lower()], cwd=build)
        self.deb = next((out / "deb").glob("*.deb"))
        self.rpm = next((out / "rpm").glob("*.rpm"))
        self.arm64 = repacked(self.deb, out, "arm64.deb", control_edit("Architecture", "arm64"))
        # Built after every other, so that its Date is the one --pull takes away.
        self.extra = repacked(self.deb, out, "extra.deb", control_edit("Version", EXTRA),
                              int(time.time()) + DAY)
        self.same_version = repacked(self.deb, out, "same-version.deb", other_contents)
        self.other_name = repacked(self.deb, out, "other-name.deb",
                                   control_edit("Package", "other-name"))
        # The next release, packed again from this one's, dated now.
        self.newer_deb = repacked(self.deb, out, "newer.deb",
                                  control_edit("Version", deb_version(NEWER)), int(time.time()))
        self.newer_rpm = self._rebuilt(work / "newer-rpm", version=NEWER)
        self.junk_deb, self.junk_rpm = out / "x.deb", out / "x.rpm"
        for junk in (self.junk_deb, self.junk_rpm):
            junk.write_bytes(b"not a package\n" * 64)
        self.renamed_rpm = out / "renamed.rpm"
        shutil.copyfile(self.rpm, self.renamed_rpm)
        self.same_nevra = self._rebuilt(work / "same-nevra")
        self.extra_rpm = self._rebuilt(work / "extra-rpm", EXTRA_RELEASE)

    def _rebuilt(self, top, release=None, version=None):
        """Another build of the release build's .rpm, at release and version
        if given."""
        fields = made(["rpm", "-qp", "--nosignature", "--queryformat",
                       "%{NAME} %{VERSION} %{RELEASE} %{ARCH}", self.rpm]).split()
        fields[1] = version or fields[1]
        fields[2] = release or fields[2]
        top.mkdir()
        recipe = top / "same.rpmbuild"
        recipe.write_text(SAME_NEVRA_RECIPE.format(
            **dict(zip(("name", "version", "release", "arch"), fields))))
        made(["rpmbuild", "--quiet", "--define", f"_topdir {top}", "-bb", recipe])
        return next(top.glob("RPMS/*/*.rpm"))


def canonical(path):
    """The name the repository keeps path under."""
    if path.suffix == ".deb":
        name, version, arch = made(["dpkg-deb", "--show", "--showformat",
                                    "${Package} ${Version} ${Architecture}", path]).split()
        return f"{name}_{version}_{arch}.deb"
    return made(["rpm", "-qp", "--nosignature", "--queryformat",
                 "%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm", path])


def client_view(folder):
    """{relative path: bytes} of each file a client reaches through folder's
    entries, links followed, and in each published state (which a dnf
    client reads by its mirror list); a folder that is a file, as itself."""
    if folder.is_file():
        return {".": folder.read_bytes()}
    entries = [folder / name for name in CLIENT_ENTRIES] + sorted(folder.glob(CLIENT_GLOB))
    entries += [state for state in sorted(folder.glob(f"{STATES}/*"))
                if not state.name.startswith(".")]
    view = {}
    for entry in entries:
        if entry.is_file():
            view[entry.name] = entry.read_bytes()
        for top, _, files in os.walk(entry, followlinks=True):
            for name in files:
                path = Path(top) / name
                view[str(path.relative_to(folder))] = path.read_bytes()
    return view


def differing(one, other):
    return sorted(name for name in one.keys() | other.keys() if one.get(name) != other.get(name))


def release_text(folder):
    return (folder / "apt" / "dists" / SUITE / "Release").read_text()


def release_fields(folder):
    return dict(re.findall(r"^([\w-]+): (.+)$", release_text(folder), re.M))


def seconds(date):
    return int(email.utils.parsedate_to_datetime(date).timestamp())


def current_view(folder):
    """The client view without the signatures and the previous state's files
    kept for clients midway: by-hash files the Release does not name, and
    repodata files repomd.xml does not."""
    view = client_view(folder)
    release = view.get(f"apt/dists/{SUITE}/Release", b"").decode()
    digests = set(re.findall(r"^ ([0-9a-f]{32,128}) +\d+ \S+$", release, re.M))
    hrefs = set(re.findall(r'<location href="([^"]+)"',
                           view.get("rpm/repodata/repomd.xml", b"").decode()))
    kept = {}
    for name, data in view.items():
        path = Path(name)
        if path.name in SIGNED or path.parts[0] == STATES:
            continue
        if "by-hash" in path.parts and path.name not in digests:
            continue
        if path.parts[:2] == ("rpm", "repodata") and path.name != "repomd.xml" \
                and str(Path(*path.parts[1:])) not in hrefs:
            continue
        kept[name] = data
    return kept


def verified(keys, signature, *signed):
    """Whether gpgv finds a good signature by our key in signature."""
    status = subprocess.run(["gpgv", "--status-fd", "1", "--keyring", str(keys.keyring),
                             str(signature), *map(str, signed)], capture_output=True, text=True)
    return re.search(rf"^\[GNUPG:\] VALIDSIG .* {keys.ours}$", status.stdout, re.M) is not None


def check_complete(folder, keys, url, offered, work, what, failures):
    """folder a whole repository of the packages offered (their canonical
    names), every digest and signature holding."""
    top = folder / "apt" / "dists" / SUITE
    repodata = folder / "rpm" / "repodata"
    if not failures.check((top / "Release").is_file() and (repodata / "repomd.xml").is_file(),
                          f"{what}: the folder has no Release or no repomd.xml"):
        return
    pool = {p.name for p in (folder / "apt" / "pool" / COMPONENT).glob("*.deb")}
    rpms = {p.name for p in (folder / "rpm").glob("*.rpm")}
    failures.check(pool | rpms == offered, f"{what}: the folder offers {sorted(pool | rpms)}, "
                   f"not {sorted(offered)}")
    sha256 = release_text(folder).split("\nSHA256:\n", 1)[-1].split("\n\n")[0]
    listed = re.findall(r"^ ([0-9a-f]{64}) +(\d+) (\S+)$", sha256, re.M)
    failures.check(listed, f"{what}: the Release lists no file by its SHA256")
    for digest, size, name in listed:
        path = top / name
        failures.check(path.is_file() and path.stat().st_size == int(size)
                       and hashlib.sha256(path.read_bytes()).hexdigest() == digest,
                       f"{what}: {name} is not as the Release's SHA256 line says")
    for stanza in "".join(p.read_text() for p in top.glob("*/binary-*/Packages")).split("\n\n"):
        fields = dict(re.findall(r"^([\w-]+): (.*)$", stanza, re.M))
        if fields:
            deb = folder / "apt" / fields["Filename"]
            failures.check(deb.is_file() and hashlib.sha256(deb.read_bytes()).hexdigest()
                           == fields["SHA256"],
                           f"{what}: {fields['Filename']} is not as Packages says")
    failures.check(verified(keys, top / "InRelease"),
                   f"{what}: InRelease has no good signature by ours")
    failures.check(verified(keys, top / "Release.gpg", top / "Release"),
                   f"{what}: Release.gpg has no good signature of the Release by ours")
    failures.check(verified(keys, repodata / "repomd.xml.asc", repodata / "repomd.xml"),
                   f"{what}: repomd.xml.asc has no good signature of repomd.xml by ours")
    for digest, href in re.findall(r'<checksum type="sha256">([0-9a-f]+)</checksum>'
                                   r'(?:(?!</data>).)*?<location href="([^"]+)"',
                                   (repodata / "repomd.xml").read_text(), re.S):
        path = folder / "rpm" / href
        failures.check(path.is_file() and hashlib.sha256(path.read_bytes()).hexdigest() == digest,
                       f"{what}: {href} is not as repomd.xml says")
    mirrors = (folder / "rpm" / MIRRORS).read_text() if (folder / "rpm" / MIRRORS).is_file() \
        else ""
    named = folder / mirrors.strip().removeprefix(f"{url}/")
    failures.check(mirrors.startswith(f"{url}/{STATES}/") and mirrors.count("\n") == 1
                   and (named / "repodata" / "repomd.xml").is_file()
                   and (named / "repodata" / "repomd.xml").read_bytes()
                   == (repodata / "repomd.xml").read_bytes(),
                   f"{what}: rpm/{MIRRORS} names no state of this repomd.xml: {mirrors!r}")
    database = work / "rpmdb"
    shutil.rmtree(database, ignore_errors=True)
    made(["rpm", "--dbpath", database, "--import", keys.armored])
    for rpm in sorted((folder / "rpm").glob("*.rpm")):
        status, out, err = run(["rpm", "--dbpath", database, "-K", rpm])
        failures.check(status == 0 and "signatures OK" in out,
                       f"{what}: rpm -K {rpm.name} with our key: {out}{err}")
    shutil.rmtree(database)
    leftover = sorted(p.name for p in (folder / "releases").glob(".new-*"))
    failures.check(not leftover, f"{what}: the publish left {leftover} behind")
    states = sorted(p.name for p in (folder / "releases").iterdir() if not p.name.startswith("."))
    failures.check(len(states) <= 2, f"{what}: states kept beyond the live one and the one before: "
                   f"{states}")
    unreadable = sorted(str(p.relative_to(folder)) for p in folder.rglob("*")
                        if not world_readable(p))
    failures.check(not unreadable, f"{what}: under umask 027 not world-readable: {unreadable[:5]}")


def world_readable(path):
    """A file others may read, a folder others may list and enter."""
    if path.is_symlink():
        return True
    wanted = 0o005 if path.is_dir() else 0o004
    return path.stat().st_mode & wanted == wanted


class Publisher:
    """scripts/repository run on the test's folder with the test's keys, as
    a publisher whose umask keeps files from others: 027."""

    def __init__(self, source, keys, folder, url):
        self.script = source / "scripts" / "repository"
        self.keys, self.folder, self.url = keys, folder, url

    def argv(self, words, folder=None):
        return [str(word) for word in (self.script, *words, folder or self.folder)]

    def run(self, words, folder=None):
        return run(self.argv(words, folder), self.keys.env, umask=0o027)

    def started(self, words, before=()):
        """A publish of words started in a session of its own, its argv
        after before."""
        return subprocess.Popen([*before, *self.argv(words)], env=self.keys.env,
                                start_new_session=True,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True,
                                preexec_fn=lambda: os.umask(0o027))

    def published(self, words, what, folder=None):
        """A publish that must succeed; its output."""
        status, out, err = self.run(words, folder)
        if status != 0:
            raise PublishFailed(f"{what}: scripts/repository failed ({status}):\n{out}{err}")
        return out


class PublishFailed(Exception):
    """A publish with good inputs failed: a failed check, after which the
    test's later steps have no folder to work on."""


@contextmanager
def full_disk(disk, room):
    """The tmpfs disk filled by a file beside the folder but for room bytes."""
    filler = disk / "filler"
    free = os.statvfs(disk)
    with open(filler, "wb") as out:
        os.posix_fallocate(out.fileno(), 0, free.f_bavail * free.f_frsize - room)
    try:
        yield
    finally:
        filler.unlink()


@contextmanager
def read_only(folder):
    """folder seen read-only, by a bind mount of it onto itself."""
    made(["mount", "--bind", folder, folder])
    try:
        made(["mount", "-o", "remount,bind,ro", folder])
        yield
    finally:
        made(["umount", folder])


class Fault:
    """A publish that must be refused: its words, the words its one line
    says, what it runs within, the folder it names (the test's own, if
    None), and whether it failed midway (signing, writing), after which the
    next good publish must complete the release; one refused for what it
    was given changes nothing to complete."""

    def __init__(self, name, words, says, during=None, folder=None, failed=False):
        self.name, self.words, self.says = name, words, says
        self.during, self.folder, self.failed = during, folder, failed


def faults(keys, packages, disk, work):
    ours = ["--sign-by", keys.ours]
    extra = ["--add", packages.extra]
    a_file = work / "a-file"
    a_file.write_text("a file where the folder would be\n")
    # The room a full disk leaves: half the new .deb, so that its copy fails;
    # or the .deb and two pages, fewer than the indexes take, one a page at
    # least, so that their writing fails.
    size, page = packages.extra.stat().st_size, os.sysconf("SC_PAGE_SIZE")
    return (
        Fault("a signing key that expired", ["--sign-by", keys.expired, "--change-key", *extra],
              "cannot sign: expired", failed=True),
        Fault("a signing key that expired, on a new .rpm",
              ["--sign-by", keys.expired, "--change-key", "--add", packages.extra_rpm],
              "cannot sign: expired", failed=True),
        Fault("a key whose passphrase nobody gives, on the .rpms",
              ["--sign-by", keys.locked, "--change-key", "--add", packages.extra_rpm],
              "failed: gpg: ", failed=True),
        Fault("a key without its secret", ["--sign-by", keys.public_only, "--change-key",
                                           *extra], "has no secret key"),
        Fault("a disk too full for the new .deb", [*ours, *extra], "No space left on device",
              lambda: full_disk(disk, size // 2), failed=True),
        Fault("a disk too full for the indexes", [*ours, *extra], "No space left on device",
              lambda: full_disk(disk, size + 2 * page), failed=True),
        Fault("not a .deb", [*ours, "--add", packages.junk_deb], packages.junk_deb.name),
        Fault("not an .rpm", [*ours, "--add", packages.junk_rpm], "no RPM lead"),
        Fault("another package", [*ours, "--add", packages.other_name], "other-name"),
        Fault("the same .deb version, other contents", [*ours, "--add", packages.same_version],
              "a release must raise the version"),
        Fault("another build of the same .rpm NEVRA", [*ours, "--add", packages.same_nevra],
              "a release must raise the version"),
        Fault("a new .deb beside a refused .rpm", [*ours, *extra, "--add", packages.junk_rpm],
              packages.junk_rpm.name),
        Fault("a folder that is a file", [*ours, *extra], "is a file", folder=a_file),
        Fault("a read-only folder", [*ours, *extra], "Read-only file system",
              lambda: read_only(disk / "repository"), failed=True),
        Fault("another key", ["--sign-by", keys.other, *extra], "--change-key"),
        Fault("another key beside ours", [*ours, "--sign-by", keys.other, *extra],
              "--change-key"),
        Fault("a file that is no package", [*ours, "--add", a_file], "no .deb or .rpm"),
        Fault("--valid-for beyond ten years", [*ours, "--sign-only", "--valid-for", "4000"],
              "--valid-for wants"),
        Fault("--pull of a version the folder does not hold", [*ours, "--pull", "9.9.9-1"],
              "holds no package of version 9.9.9-1"),
        Fault("a first publish without --url", [*ours, *extra], "--url gives",
              folder=work / "unpublished"),
        Fault("a first publish of nothing", [*ours, "--url", "https://example.org/w",
                                             "--sign-only"], "would hold no package",
              folder=work / "nothing"),
        Fault("another URL", [*ours, "--url", "https://elsewhere.example.org/w", *extra],
              "publish for"),
    )


# Where a publish is killed: the first file of each step that the staged
# state shows, below FOLDER/releases.
KILL_POINTS = (
    ("the pool placed", f".new-*/apt/pool/{COMPONENT}"),
    ("the Release written", f".new-*/apt/dists/{SUITE}/Release"),
    ("the InRelease signed", f".new-*/apt/dists/{SUITE}/InRelease"),
    ("the dnf index written", ".new-*/rpm/repodata"),
    ("the keys exported", f".new-*/{PACKAGE}.gpg"),
)


# scripts/repository run with a hook that kills its process group at the
# first operation Python audits (an open, a rename, a link, a subprocess)
# once the pattern shows: at the same point of the publish however fast the
# machine, and before the switch, which is such an operation.
KILLED_AT = """import glob, os, runpy, signal, sys
pattern, sys.argv = sys.argv[1], sys.argv[2:]
looking = []
def hook(event, args):
    if not looking:
        looking.append(event)
        if glob.glob(pattern):
            os.killpg(0, signal.SIGKILL)
        looking.clear()
sys.addaudithook(hook)
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def killed_when(publisher, words, pattern):
    """Whether a publish of words was killed, with its whole group, once
    pattern showed below FOLDER/releases; False if it ended first."""
    hooked = [sys.executable, "-c", KILLED_AT, str(publisher.folder / STATES / pattern)]
    process = publisher.started(words, hooked)
    try:
        process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
    return process.returncode == -signal.SIGKILL


def said_one_line(status, out, err, says, what, failures):
    lines = err.strip().splitlines()
    if failures.check(status != 0 and len(lines) == 1
                      and lines[0].startswith("scripts/repository: ")
                      and says in lines[0] and "Traceback" not in out + err,
                      f"{what}: want exit non-zero and one line "
                      f"\"scripts/repository: ...{says}...\" on stderr; got {status}:\n{out}{err}"):
        print(f"refused {what}: {lines[0]}")


class Session:
    """The test's folder, what it offers and how it is checked."""

    def __init__(self, publisher, keys, packages, work, failures):
        self.publisher, self.keys, self.packages, self.work, self.failures = (
            publisher, keys, packages, work, failures)
        self.folder = publisher.folder
        self.offered = set()
        self.good = ["--sign-by", keys.ours, "--add", packages.newer_deb,
                     "--add", packages.newer_rpm]

    def complete(self, what):
        check_complete(self.folder, self.keys, self.publisher.url, self.offered, self.work, what,
                       self.failures)

    def recovered(self, what):
        """The good publish after a fault: it succeeds and the repository is
        whole."""
        status, out, err = self.publisher.run(self.good)
        if self.failures.check(status == 0, f"after {what} the good publish failed ({status}):\n"
                               f"{out}{err}"):
            self.complete(f"after {what}")

    def refused(self, fault):
        folder = fault.folder or self.folder
        before = client_view(folder)
        with fault.during() if fault.during else nullcontext():
            status, out, err = self.publisher.run(fault.words, fault.folder)
        said_one_line(status, out, err, fault.says, fault.name, self.failures)
        self.failures.check(not differing(before, client_view(folder)),
                            f"{fault.name}: what clients read changed: "
                            f"{differing(before, client_view(folder))[:5]}")
        if fault.failed:
            self.recovered(fault.name)

    def killed(self, point, pattern):
        before = client_view(self.folder)
        words = ["--sign-by", self.keys.ours, "--add", self.packages.extra]
        failed = len(self.failures)
        self.failures.check(killed_when(self.publisher, words, pattern),
                            f"the publish ended before {point} ({pattern}) showed")
        self.failures.check(not differing(before, client_view(self.folder)),
                            f"killed at {point}: what clients read changed: "
                            f"{differing(before, client_view(self.folder))[:5]}")
        self.recovered(f"a publish killed at {point}")
        if len(self.failures) == failed:
            print(f"killed at {point}: what clients read unchanged, the next publish completed")

    def concurrent(self):
        """A second publish while the first holds the folder: refused, and
        the first completes as if alone."""
        first = self.publisher.started(self.good)
        releases = self.folder / "releases"
        deadline = time.monotonic() + 120
        while next(releases.glob(".new-*"), None) is None and first.poll() is None \
                and time.monotonic() < deadline:
            time.sleep(0.001)
        if first.poll() is not None:
            self.failures.append(f"the first of two publishers ended ({first.returncode}) "
                                 f"before it staged a state: {first.communicate()}")
            return
        os.killpg(first.pid, signal.SIGSTOP)
        try:
            before = client_view(self.folder)
            status, out, err = self.publisher.run(["--sign-by", self.keys.ours,
                                                   "--add", self.packages.extra])
            after = client_view(self.folder)
        finally:
            os.killpg(first.pid, signal.SIGCONT)
            out_first, err_first = first.communicate()
        said_one_line(status, out, err, "another publish into", "a second publisher", self.failures)
        self.failures.check(not differing(before, after),
                            "a second publisher changed what clients read: "
                            f"{differing(before, after)}")
        if self.failures.check(first.returncode == 0, f"the first publisher failed beside a second "
                               f"({first.returncode}):\n{out_first}{err_first}"):
            self.complete("two publishers at once")


def check_release(folder, architectures, failures):
    """The Release's fields, as scripts/repository documents them, and an
    index for each architecture of that architecture's packages alone."""
    fields = release_fields(folder)
    wanted = {"Origin": PACKAGE, "Label": PACKAGE, "Suite": SUITE, "Codename": SUITE,
              "Components": COMPONENT, "Architectures": " ".join(sorted(architectures)),
              "Acquire-By-Hash": "yes"}
    for name, value in wanted.items():
        failures.check(fields.get(name) == value,
                       f"the Release's {name} is {fields.get(name)!r}, not {value!r}")
    failures.check("Date" in fields and seconds(fields["Date"]) > 0, "the Release has no Date")
    top = folder / "apt" / "dists" / SUITE / COMPONENT
    for architecture in architectures:
        index = top / f"binary-{architecture}" / "Packages"
        listed = re.findall(r"^Architecture: (\S+)$", index.read_text(), re.M) \
            if index.is_file() else []
        failures.check(listed and set(listed) == {architecture},
                       f"binary-{architecture}/Packages lists architectures {listed}")


def check_url_kept(session, failures):
    """Publishes without --url keep it; with it and a trailing slash, it is
    the same URL."""
    folder, url = session.folder, session.publisher.url
    session.publisher.published(["--sign-by", session.keys.ours, "--url", f"{url}/",
                                 "--sign-only"], "--url with a trailing slash")
    sources = (folder / f"{PACKAGE}.sources").read_text()
    repo = (folder / f"{PACKAGE}.repo").read_text()
    failures.check(f"URIs: {url}/apt\n" in sources and f"{url}/rpm" in repo,
                   f"publishes without --url did not keep {url}:\n{sources}{repo}")


def check_dates(session, failures):
    """--pull never takes the Date back; --valid-for DAYS puts Valid-Until
    DAYS after it, and the publishes after it keep that; the InRelease's
    time moves on by a second at least each publish, however fast they
    come, as a web server's If-Modified-Since needs."""
    publisher, ours = session.publisher, ["--sign-by", session.keys.ours]
    inrelease = session.folder / "apt" / "dists" / SUITE / "InRelease"
    times = [int(inrelease.stat().st_mtime)]

    def published(words, what):
        publisher.published(words, what)
        times.append(int(inrelease.stat().st_mtime))
        failures.check(times[-1] > times[-2], f"{what}: the InRelease's time did not move on a "
                       f"second from the last publish's: {times[-2]}, then {times[-1]}")
    date = seconds(release_fields(session.folder)["Date"])
    published([*ours, "--add", session.packages.extra], f"adding {EXTRA}")
    added = seconds(release_fields(session.folder)["Date"])
    if added <= date:
        raise support.NotSetUp(f"the .deb of {EXTRA} moved no Date forward: nothing to pull")
    session.offered.add(canonical(session.packages.extra))
    session.complete(f"{EXTRA} added")
    published([*ours, "--pull", EXTRA], f"--pull {EXTRA}")
    session.offered.discard(canonical(session.packages.extra))
    session.complete(f"--pull {EXTRA}")
    pulled = seconds(release_fields(session.folder)["Date"])
    failures.check(pulled >= added, f"--pull {EXTRA} took the Date back from {added} to {pulled}")
    days = 7
    for words, what in (([*ours, "--sign-only", "--valid-for", str(days)], "--valid-for"),
                        ([*ours, "--add", session.packages.extra],
                         f"{EXTRA} published again after it")):
        published(words, what)
        fields = release_fields(session.folder)
        until = fields.get("Valid-Until")
        failures.check(until is not None and seconds(until) - seconds(fields["Date"]) == days * DAY,
                       f"{what}, --valid-for {days}: Date {fields['Date']}, Valid-Until {until}")
        failures.check(seconds(fields["Date"]) >= pulled, f"{what} took the Date back")
    session.offered.add(canonical(session.packages.extra))


def check_same_rpm_renamed(session, failures):
    """The release build's .rpm under another file name is the package the
    folder holds: nothing new."""
    before = client_view(session.folder)
    status, out, err = session.publisher.run(["--sign-by", session.keys.ours,
                                              "--add", session.packages.renamed_rpm])
    failures.check(status == 0 and "nothing changed" in out,
                   f"the same .rpm renamed was not taken as the one held ({status}):\n{out}{err}")
    failures.check(not differing(before, client_view(session.folder)),
                   "the same .rpm renamed changed "
                   f"{differing(before, client_view(session.folder))}")
    session.complete("the same .rpm renamed")


def check_history(session, failures):
    """The folder's packages published release by release, and at once, and
    their .rpms again: the same files, but for signatures and what is kept
    for clients midway."""
    folder, publisher = session.folder, session.publisher
    pool = sorted([*(folder / "apt" / "pool" / COMPONENT).glob("*.deb"),
                   *(folder / "rpm").glob("*.rpm")])
    newest = {canonical(session.packages.newer_deb), canonical(session.packages.newer_rpm)}
    first = [p for p in pool if p.name not in newest]
    ours = ["--sign-by", session.keys.ours, "--url", publisher.url]

    def adding(paths):
        return [word for path in paths for word in ("--add", path)]
    stepwise, at_once = session.work / "stepwise", session.work / "at-once"
    publisher.published([*ours, *adding(first)], "release by release", stepwise)
    publisher.published([*ours, *adding(p for p in pool if p.name in newest)],
                        "release by release", stepwise)
    # A second later, so that a date taken from the clock would differ.
    time.sleep(1)
    publisher.published([*ours, *adding(pool)], "at once", at_once)
    one, other = current_view(stepwise), current_view(at_once)
    failures.check(not differing(one, other),
                   "published release by release and at once, they differ in "
                   f"{differing(one, other)}")
    rpms = session.work / "rpms-again"
    time.sleep(1)
    publisher.published([*ours, *adding(p for p in pool if p.suffix == ".rpm")],
                        "the .rpms again", rpms)

    def rpm_part(view):
        """The .rpms and their index; not the mirror list, which names the
        state, and so what else it holds."""
        return {name: data for name, data in view.items()
                if name.startswith("rpm/") and name != f"rpm/{MIRRORS}"}
    one, other = rpm_part(current_view(folder)), rpm_part(current_view(rpms))
    failures.check(one and not differing(one, other),
                   f"the same .rpms give other dnf files: {differing(one, other)}")


def check_cut_short(session, failures):
    """What a publish killed right after its switch leaves, before the
    folder's links (removed here, as the kill would not have made them);
    then a folder published before states were kept, its entries real
    folders and files, met again once its switch had begun: the next good
    publish makes every link, and the repository is whole."""
    folder = session.folder
    names = sorted(p.name for p in folder.iterdir() if p.is_symlink() and p.name != "current")
    for name in names:
        (folder / name).unlink()
    session.recovered("a publish killed before its links were made")
    for name in names:
        target = (folder / name).resolve()
        (folder / name).unlink()
        if target.is_dir():
            shutil.copytree(target, folder / name)
        else:
            shutil.copyfile(target, folder / name)
    # And what a kill midway through a folder's exchange leaves.
    (folder / ".apt.new-link" / "left").mkdir(parents=True)
    session.recovered("a folder of real entries, its switch begun")
    unlinked = [name for name in names if not (folder / name).is_symlink()]
    failures.check(not unlinked, f"a folder of real entries: {unlinked} still not links")


def check_pulls(session, failures):
    """A version pulled is published again only with its bytes; a pull
    that would leave a repository no package is refused."""
    publisher, packages, work = session.publisher, session.packages, session.work
    ours = ["--sign-by", session.keys.ours]
    pulled = work / "pulled"
    publisher.published([*ours, "--url", publisher.url, "--add", packages.deb,
                         "--add", packages.extra, "--add", packages.newer_rpm],
                        "a folder to pull from", pulled)
    publisher.published([*ours, "--pull", EXTRA], f"--pull {EXTRA}", pulled)
    other = repacked(packages.extra, work, "extra-other.deb", other_contents)
    before = client_view(pulled)
    said_one_line(*publisher.run([*ours, "--add", other], pulled),
                  "a release must raise the version", f"{EXTRA} pulled, then other contents",
                  failures)
    version = made(["dpkg-deb", "--field", packages.deb, "Version"]).strip()
    said_one_line(*publisher.run([*ours, "--pull", version], pulled), "would leave",
                  f"--pull {version}, the last .deb", failures)
    failures.check(not differing(before, client_view(pulled)),
                   f"refused pulls changed {differing(before, client_view(pulled))[:5]}")


def check_locked_key(session, failures):
    """A folder of .debs alone and a key whose passphrase nobody gives: the
    signing of the indexes fails, and nothing changes."""
    publisher, keys = session.publisher, session.keys
    debs = session.work / "debs-alone"
    publisher.published(["--sign-by", keys.ours, "--url", publisher.url,
                         "--add", session.packages.deb], "a folder of .debs alone", debs)
    before = client_view(debs)
    said_one_line(*publisher.run(["--sign-by", keys.locked, "--change-key",
                                  "--add", session.packages.extra], debs),
                  "failed: gpg: ", "a key whose passphrase nobody gives, on the indexes", failures)
    failures.check(not differing(before, client_view(debs)),
                   f"a failed signing changed {differing(before, client_view(debs))[:5]}")


def check_key_change(session, failures):
    """A change of key signs every .rpm the folder holds again, by the new
    first key: dnf checks each package by the keys it was given."""
    publisher, keys, work = session.publisher, session.keys, session.work
    changed = work / "key-change"
    publisher.published(["--sign-by", keys.ours, "--url", publisher.url,
                         "--add", session.packages.rpm], "a folder to change the key of", changed)
    publisher.published(["--sign-by", keys.other, "--change-key", "--sign-only"],
                        "a change of key", changed)
    for rpm in (changed / "rpm").glob("*.rpm"):
        signature = made(["rpm", "-qp", "--nosignature", "--queryformat",
                          "%{RSAHEADER:pgpsig} %{DSAHEADER:pgpsig}", rpm])
        failures.check(keys.other[-16:].lower() in signature,
                       f"after a change of key {rpm.name} is signed: {signature}, not by "
                       f"{keys.other}")


# What a good publish promises beyond refusals, each checked on the folder
# the one before left.
CHECKS = (check_same_rpm_renamed, check_dates, check_url_kept, check_history, check_cut_short,
          check_pulls, check_key_change, check_locked_key)


def checked(args, work, failures):
    keys = Keys(work)
    try:
        packages = Packages(args.source.resolve(), args.build.resolve(), work)
        disk = work / "disk"
        disk.mkdir()
        made(["mount", "-t", "tmpfs", "-o", f"size={DISK_SIZE}", "tmpfs", disk])
        url = "https://packages.example.org/workbook-cgi"
        publisher = Publisher(args.source.resolve(), keys, disk / "repository", url)
        session = Session(publisher, keys, packages, work, failures)
        firsts = (packages.deb, packages.arm64, packages.rpm)
        started = time.monotonic()
        try:
            publisher.published(["--sign-by", keys.ours, "--url", url,
                                 *(w for p in firsts for w in ("--add", p))], "the first publish")
        except PublishFailed as failure:
            raise support.NotSetUp(str(failure)) from None
        print(f"the first publish (3 packages) took {time.monotonic() - started:.1f} s")
        session.offered = {canonical(p) for p in firsts}
        session.complete("the first publish")
        check_release(session.folder, ("amd64", "arm64"), failures)
        started = time.monotonic()
        publisher.published(session.good, f"adding {NEWER}")
        print(f"a publish adding {NEWER} (.deb and .rpm) took {time.monotonic() - started:.1f} s")
        session.offered |= {canonical(packages.newer_deb), canonical(packages.newer_rpm)}
        session.complete(f"adding {NEWER}")
        cases = [*(partial(session.refused, fault) for fault in faults(keys, packages, disk, work)),
                 *(partial(session.killed, *kill) for kill in KILL_POINTS),
                 session.concurrent,
                 *(partial(check, session, failures) for check in CHECKS)]
        # The first case that fails ends the run: what it found is the
        # fault, and each case after it works on the folder it left.
        for case in cases:
            case()
            if failures:
                break
    except PublishFailed as failure:
        failures.append(str(failure))
    finally:
        keys.stop_agent()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--build", type=Path, required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        return support.skip_or_fail("not root: the test mounts its own full and read-only disks")
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        return support.skip_or_fail(support.install_hint(*missing))
    work = os.environ.get(MARK)
    if work is None:
        work = tempfile.mkdtemp(prefix="workbook-repository-faults-")
        try:
            return subprocess.run(["unshare", "--mount", "--propagation", "private",
                                   sys.executable, __file__, *sys.argv[1:]],
                                  env=dict(os.environ, **{MARK: work})).returncode
        finally:
            shutil.rmtree(work, ignore_errors=True)
    failures = support.Failures()
    try:
        checked(args, Path(work), failures)
    except support.NotSetUp:
        # What failed before the step that could not be set up still counts.
        failures.report()
        raise
    return failures.report()


if __name__ == "__main__":
    support.run(main)

#!/usr/bin/env python3
"""The packages from a signed repository, as docs/publishing.md publishes
it and the README adds it, served by lighttpd on loopback, in a private
system (tests/support/private_system.py) with keys of the test's own, each
made by the page's key commands.

--with apt: scripts/repository --sign-by, as the page runs it, builds and
publishes every architecture, and each is in the indexes at the build's
version. The README's commands, where /etc/apt/keyrings is yet to be made,
install nothing when the page gives another key's fingerprint; given ours,
they add the repository, and install; each of Debian's stock servers is
enabled by its row and serves. Then three repositories that offer 1.0.1
and must be refused by apt-get update, each by its message, with nothing
upgraded: one whose Release was changed after signing, one signed by
another key, and ours with the .sources naming a keyring without our key
(which apt trusts elsewhere). Then 1.0.0 packaged again and 1.0.1, each
published into the same folder: apt-get upgrade takes it, with the
administrator's edit of a conffile kept and every server still serving;
1.0.1 pulled by the page's command, and no longer offered. Last, the
page's day two: the crontab line of deploy/publisher/ signs again with a
Valid-Until beyond the next night, which apt takes; a change of key in two
runs, the README's key commands run again between them, apt taking the
new key's repository and refusing it with the old key alone.

--with dnf: a dnf --installroot in a scratch folder, the .repo as the
repository writes it (the README's, with both checks on), the package that
owns httpd's folder made by the test: the README's dnf commands check and
import the key and install, dnf keeping the index less long than its
default as the .repo says, and 1.0.1 published beside it is taken by dnf
upgrade with the edit of the %config(noreplace) file kept; refused, by
message, are an unsigned package, a changed repomd.xml and another key's
repository; last, the page's pull of 1.0.1-1, after which dnf is offered
1.0.0 alone. Root only.
Usage: repository_test.py --source SOURCE --build BUILD --golden FILE --with apt|dnf"""

import argparse
import email.utils
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import architectures
import facts
import package_files
import private_system
import readme
import servers
import stock_servers
import support
from package_support import (ENABLED, NEWER, REVISED, UNATTENDED_UPGRADE, cannot_install,
                             deb_version, newer_package, stop_fcgiwrap)
from signed_repository import (PUBLISHING, Keys, built, gnupg_home, gpg_agent_pid, publish,
                               run, stop_gpg_agent, wait_served)
from static_server import StaticServer
from stock_servers import PRELUDE, Running, listen_on, prepare_system

BUILD = facts.load()
PACKAGE = BUILD["package"]
VERSION = BUILD["version"]
# The .deb's Versions, with the packages' revision.
DEB_VERSION = BUILD["deb_version"]
NEWER_DEB = deb_version(NEWER)
TOOLS = {"apt": ("unshare", "apt-get", "apt-ftparchive", "gpg", "curl", *stock_servers.TOOLS),
         "dnf": ("unshare", "dnf", "rpm", "rpmbuild", "rpmsign", "createrepo_c", "gpg",
                 "/usr/sbin/lighttpd")}
# Emptied in the private system: the servers' pid files, sockets and logs,
# and apt's lists, so that apt-get update reads this repository alone.
EMPTIED = ("/run", "/var/log", *private_system.APT_LISTS)
EDIT = "# The administrator's own line.\n"
DAY = 24 * 60 * 60
SOURCES = Path("/etc/apt/sources.list.d/workbook-cgi.sources")
KEYRING = Path("/etc/apt/keyrings/workbook-cgi.gpg")
# Read after every other file of apt.conf.d.
CLIENT_DEFAULTS = Path("/etc/apt/apt.conf.d/zz-workbook-cgi-client")
# The README's blocks that add the repository.
APT_HEADING = "#### From the signed repository"
DNF_HEADING = "#### From the signed repository (dnf)"
# The publisher's page and its blocks: the key, the first publish, a new
# key and a release taken back; the nightly signing's crontab line.
PUBLISH_HEADING = "## The first publish"
NEW_KEY_HEADING = "## A new key"
PULL_HEADING = "## Taking a release back"
NIGHTLY = Path("deploy") / "publisher" / "workbook-cgi.cron"
# Where the publisher's page names its key and its folder.
PAGE_FOLDER = "/srv/workbook-cgi"
APT_RELEASE = "apt/dists/stable/InRelease"


def user_gnupg(user):
    """The GNUPGHOME of the user whose folder is user, made if need be: the
    machine's home is read-only here, and its HOME names rpm's database."""
    (user / "gnupg").mkdir(mode=0o700, parents=True, exist_ok=True)
    return user / "gnupg"


def readme_publish(text):
    """The publisher's page's publishing command: its words, FINGERPRINT,
    the URL and the folder for the test to give."""
    line = readme.code_block(text, PUBLISH_HEADING).strip()
    words = line.split()
    if words[:3] != ["scripts/repository", "--sign-by", "FINGERPRINT"] or "--url" not in words:
        raise support.NotSetUp(f"{PUBLISHING} publishes with {line!r}")
    return words


def with_repo(block, url, *fingerprints):
    """The README's block with its REPO= line naming url, and its KEYS=
    line giving fingerprints, as the publisher's page would."""
    block, count = re.subn(r"^REPO=\S+$", f"REPO={url}", block, count=1, flags=re.M)
    if count != 1:
        raise support.NotSetUp("the README's block sets no REPO")
    block, count = re.subn(r"^KEYS=\S+$", f"KEYS='{' '.join(fingerprints)}'", block, count=1,
                           flags=re.M)
    if count != 1:
        raise support.NotSetUp("the README's block sets no KEYS")
    return block


def page_commands(source, heading, given):
    """The publisher's page's commands under heading, each a list of words,
    with each word that given maps (FINGERPRINT, NEW, the page's folder)
    replaced by the test's."""
    block = readme.code_block((source / PUBLISHING).read_text(), heading)
    given = {key: str(value) for key, value in given.items()}
    return [[given.get(word, word) for word in line.split()] for line in block.splitlines()]


def run_page(argv, source, keys, failures):
    """One of the page's scripts/repository commands, run from the
    checkout as the page runs it."""
    status, output = run([source / argv[0], *argv[1:]], keys.env)
    failures.check(status == 0, f"{PUBLISHING}'s {' '.join(argv)} failed ({status}):\n{output}")
    return status == 0


def installed_version(query):
    status, output = run(query)
    return output.strip() if status == 0 else None


def indexed(folder):
    """(architecture, version) of each package in the APT indexes."""
    found = set()
    for packages in (folder / "apt" / "dists" / "stable").glob("*/binary-*/Packages"):
        for stanza in packages.read_text().split("\n\n"):
            fields = dict(re.findall(r"^(\w[\w-]*): (.*)$", stanza, re.M))
            if fields.get("Package") == PACKAGE:
                found.add((fields["Architecture"], fields["Version"]))
    return found


def check_by_hash(repository, failures):
    """Each index the Release lists is also under by-hash/SHA256/ by its
    digest, and the Release says so: apt then fetches an index by the digest
    it was signed with, never one a publish is writing beside it."""
    dists = repository / "apt" / "dists" / "stable"
    release = (dists / "Release").read_text()
    failures.check(re.search(r"^Acquire-By-Hash: yes$", release, re.M) is not None,
                   "the Release does not say Acquire-By-Hash: yes")
    sha256 = release.split("\nSHA256:\n", 1)[-1].split("\n\n")[0]
    listed = re.findall(r"^ ([0-9a-f]{64}) +\d+ (\S+)$", sha256, re.M)
    failures.check(listed, "the Release lists no index by its SHA256")
    for digest, name in listed:
        index = dists / name
        if index.name == "Release" or not index.exists():
            continue
        copy = index.parent / "by-hash" / "SHA256" / digest
        failures.check(copy.is_file() and copy.read_bytes() == index.read_bytes(),
                       f"{name} has no by-hash/SHA256/{digest[:12]}... beside it")


def with_apt(args, work, failures):
    text = (args.source / "README.md").read_text()
    keys = Keys(args.source, work)
    body = support.golden_body(args.golden)
    repository = work / "repository"
    # Only this repository: apt-get update fetches nothing else.
    for path in [Path("/etc/apt/sources.list"), *Path("/etc/apt/sources.list.d").glob("*")]:
        path.unlink(missing_ok=True)
    # apt's own checks of a Release's dates, as on a user's machine, which
    # a machine's configuration may have turned off for its mirror.
    CLIENT_DEFAULTS.write_text('Acquire::Check-Date "true";\nAcquire::Check-Valid-Until "true";\n')
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", PATH=servers.search_path())
    os.environ["PATH"] = env["PATH"]
    (work / "www").mkdir()
    (work / "www" / "workbook-cgi").symlink_to(repository)
    with StaticServer(work / "www", work, "repository") as served:
        url = f"{served.url}/workbook-cgi"
        words = readme_publish((args.source / PUBLISHING).read_text())
        words[words.index("FINGERPRINT")] = keys.ours
        words[words.index("--url") + 1] = url
        started = time.monotonic()
        status, output = run([args.source / words[0], *words[1:-1], repository], keys.env)
        if not failures.check(status == 0, f"{' '.join(words)} failed ({status}):\n{output}"):
            return
        print(output.strip())
        print(f"apt: {words[0]} built and published in {time.monotonic() - started:.1f} s")
        check_reproducible(args.source, keys, url, repository, work, failures)
        check_by_hash(repository, failures)
        wanted = {(arch["debian"], DEB_VERSION) for arch in architectures.image()}
        failures.check(indexed(repository) == wanted,
                       f"the APT indexes hold {sorted(indexed(repository))}, not each "
                       f"architecture at {DEB_VERSION}: {sorted(wanted)}")

        def shell(step, script):
            result = subprocess.run(["bash", "-c", PRELUDE + script], env=env, cwd=user,
                                    capture_output=True, text=True, input="y\n")
            output = result.stdout + result.stderr
            failures.check(result.returncode == 0,
                           f"{step} failed ({result.returncode}):\n{output}")
            return result.returncode == 0, output

        # The user's own folder, where the README's commands fetch the key.
        user = work / "user"
        env["GNUPGHOME"] = str(user_gnupg(user))
        readme_block = readme.code_block(text, APT_HEADING)
        check_other_key_refused(with_repo(readme_block, url, keys.other), env, user, failures)
        block = with_repo(readme_block, url, keys.ours)
        started = time.monotonic()
        ok, output = shell("the README's commands that add the repository", block)
        if not ok:
            return
        version = ["dpkg-query", "-W", "-f=${Version}", PACKAGE]
        if not failures.check(installed_version(version) == DEB_VERSION,
                              f"after the README's commands dpkg has {PACKAGE} "
                              f"{installed_version(version)}, not {DEB_VERSION}"):
            return
        print(f"apt: installed {PACKAGE} {DEB_VERSION} from {url}/apt: the README's commands, "
              f"apt-get update and install, in {time.monotonic() - started:.1f} s")

        ports = {kind: servers.free_port() for kind in ENABLED}
        listen_on(ports)
        running = Running(work, ports)
        asked = work / "asked"
        asked.touch()
        prepare_system(running, asked)
        on = dict.fromkeys(ENABLED, True)
        try:
            # Each server running, as on a machine that serves already.
            if not stock_servers.check_servers(
                    {kind: f"{kind}, the package installed from the repository"
                     for kind in ENABLED}, dict.fromkeys(ENABLED, False), running, body, failures):
                return
            for kind in ENABLED:
                if not shell(f"{kind}: enable", BUILD["servers"][kind]["enable"])[0]:
                    return
            if not stock_servers.check_servers(
                    {kind: f"{kind}, installed from the repository" for kind in ENABLED},
                    on, running, body, failures):
                return
            conffile = Path(BUILD["servers"]["lighttpd"]["installed"])
            with open(conffile, "a") as edited:
                edited.write(EDIT)
            # A release that packages this version again, then the next one,
            # dated a minute later.
            revised = newer_package(args.source.resolve(), work, "DEB", revision=REVISED,
                                    ago=60)
            newer = newer_package(args.source.resolve(), work, "DEB")
            refusals(args.source, keys, repository, served.url, work, newer, failures)
            if failures:
                return
            check_same_version_refused(args.source, keys, url, repository, work, failures)
            upgrade = f"apt-get update && apt-get upgrade -y {UNATTENDED_UPGRADE}"
            for package, wanted in ((revised, deb_version(VERSION, REVISED)),
                                    (newer, NEWER_DEB)):
                publish(args.source, keys, keys.ours, url, repository, package)
                if not wait_served(url, repository, failures):
                    return
                started = time.monotonic()
                if not shell(upgrade, upgrade)[0]:
                    return
                took = time.monotonic() - started
                if not failures.check(installed_version(version) == wanted,
                                      f"after {upgrade} dpkg has {PACKAGE} "
                                      f"{installed_version(version)}, not {wanted}"):
                    return
                failures.check(conffile.read_text().endswith(EDIT),
                               f"the upgrade from the repository lost the edit of {conffile}")
                stock_servers.check_servers(
                    {kind: f"{kind}, upgraded to {wanted} from the repository"
                     for kind in ENABLED}, on, running, body, failures)
                print(f"apt: {upgrade} took {wanted} in {took:.1f} s, the edit of "
                      f"{conffile.name} kept")
            check_pulled(args.source, keys, url, repository, newer, failures)
            check_file_url(args.source, keys, repository, block, work, failures)
            # The README's commands again, so that apt reads the served
            # repository, not the file: one.
            if not shell("the README's commands again", block)[0]:
                return
            check_nightly(args.source, keys, repository, url, work, failures)
            check_new_key(args.source, keys, repository, readme_block, url, shell, failures)
        finally:
            running.stop_all()
            stop_fcgiwrap()


def check_other_key_refused(block, env, user, failures):
    """The README's commands, where the key the repository serves is not
    the one the publisher's page gives, install no keyring and no package,
    here where apt has no /etc/apt/keyrings of its own yet (before Debian
    12's), as they must then make it."""
    shutil.rmtree(KEYRING.parent, ignore_errors=True)
    result = subprocess.run(["bash", "-c", PRELUDE + block], env=env, cwd=user,
                            capture_output=True, text=True, input="y\n")
    version = installed_version(["dpkg-query", "-W", "-f=${Version}", PACKAGE])
    failures.check(not KEYRING.exists() and not SOURCES.exists() and version is None,
                   f"the README's commands took a key the publisher's page does not give: keyring "
                   f"{'made' if KEYRING.exists() else 'not made'}, the .sources "
                   f"{'added' if SOURCES.exists() else 'not added'}, {PACKAGE} {version} "
                   f"({result.returncode}):\n{result.stdout}{result.stderr}")
    print("apt: the README's commands took nothing where the key is not the page's")


def release_field(repository, name):
    """A field of the APT repository's Release, as seconds since the epoch,
    or None."""
    release = (repository / APT_RELEASE).read_text()
    found = re.search(rf"^{name}: (.*)$", release, re.M)
    return email.utils.parsedate_to_datetime(found[1]).timestamp() if found else None


def check_nightly(source, keys, repository, url, work, failures):
    """The publisher's crontab line, run as cron runs it (sh, from the home
    folder that holds the checkout), signs the repository again with a
    Valid-Until beyond the next night's run; apt, checking Valid-Until,
    takes it."""
    lines = [line for line in (source / NIGHTLY).read_text().splitlines()
             if line.strip() and not line.startswith("#")]
    fields = lines[0].split(None, 5) if len(lines) == 1 else []
    if len(fields) != 6:
        raise support.NotSetUp(f"{NIGHTLY} holds no one crontab line: {lines}")
    command = fields[5].replace("FINGERPRINT", keys.ours).replace(PAGE_FOLDER, str(repository))
    home = work / "publisher"
    home.mkdir()
    (home / "workbook-cgi").symlink_to(source.resolve())
    result = subprocess.run(["sh", "-c", command], cwd=home, env=dict(keys.env, HOME=str(home)),
                            capture_output=True, text=True)
    if not failures.check(result.returncode == 0,
                          f"{NIGHTLY}'s command failed ({result.returncode}):\n"
                          f"{result.stdout}{result.stderr}"):
        return
    if not wait_served(url, repository, failures):
        return
    valid_until = release_field(repository, "Valid-Until")
    failures.check(valid_until is not None and valid_until > time.time() + DAY,
                   f"after {NIGHTLY}'s command the Release is valid until {valid_until}, "
                   "not beyond the next night's run")
    # apt checks Valid-Until here (CLIENT_DEFAULTS), as on a user's machine.
    status, output = run(["apt-get", "update"])
    failures.check(status == 0 and "expired" not in output,
                   f"apt, checking Valid-Until, refused the nightly signing ({status}):\n{output}")
    print(f"apt: {NIGHTLY.name}'s command signed again, valid for "
          f"{((valid_until or 0) - time.time()) / DAY:.1f} days")


def check_new_key(source, keys, repository, block, url, shell, failures):
    """The page's change of key: after its first run, the README's key
    commands with both fingerprints (as gpg --show-keys lists them) add
    the new key file; after its second, apt takes the repository signed by
    the new key alone, and refuses it with the old key alone."""
    new = keys.make("new")
    first, second = page_commands(source, NEW_KEY_HEADING, {
        "FINGERPRINT": keys.ours, "NEW": new, PAGE_FOLDER: repository})
    if not run_page(first, source, keys, failures):
        return
    if not shell("the README's commands again, with both keys",
                 with_repo(block, url, keys.ours, new))[0]:
        return
    held = set(re.findall(r"^fpr:+([0-9A-F]+):", run(
        ["gpg", "--show-keys", "--with-colons", KEYRING], keys.env)[1], re.M))
    if not failures.check(held == {keys.ours, new}, f"after the README's commands again {KEYRING} "
                          f"holds {sorted(held)}, not the old key and the new"):
        return
    if not run_page(second, source, keys, failures):
        return
    if not wait_served(url, repository, failures):
        return
    status, output = run(["apt-get", "update"])
    failures.check(status == 0 and "NO_PUBKEY" not in output,
                   f"apt-get update refused the new key's repository ({status}):\n{output}")
    held = KEYRING.read_bytes()
    keys.export(keys.ours, KEYRING)
    # apt's InRelease dropped, so that it fetches and checks it again, as
    # on a machine that had not updated since the first run.
    for fetched in Path(private_system.APT_LISTS[0]).glob("*InRelease"):
        fetched.unlink()
    try:
        output = run(["apt-get", "update"])[1]
        failures.check("NO_PUBKEY" in output,
                       f"apt-get update took the new key's repository with the old key:\n{output}")
    finally:
        KEYRING.write_bytes(held)
    print("apt: the change of key taken by the README's commands run again")


def pull_command(source, keys, repository, version):
    """The page's pull, of version."""
    lines = page_commands(source, PULL_HEADING, {"FINGERPRINT": keys.ours,
                                                 PAGE_FOLDER: repository})
    if len(lines) != 1 or "--pull" not in lines[0]:
        raise support.NotSetUp(f"{PUBLISHING} pulls with other than one command: {lines}")
    argv = lines[0]
    argv[argv.index("--pull") + 1] = version
    return argv


# What differs between two publications of the same packages: the
# signatures, each .rpm's own, and dnf's index, which records the signed
# .rpms' digests.
SIGNED = ("InRelease", "Release.gpg", "repomd.xml.asc")


def pool(repository):
    """The packages a published folder holds."""
    return [*repository.glob("apt/pool/*/*.deb"), *repository.glob("rpm/*.rpm")]


def check_reproducible(source, keys, url, repository, work, failures):
    """The same packages and key, published again into another folder, give
    the same files, but for the signatures."""
    again = work / "again"
    # A second later, so that a date taken from the clock would differ.
    time.sleep(1)
    publish(source, keys, keys.ours, url, again, *pool(repository))

    def files(top):
        return {str(path.relative_to(top)): path.read_bytes() for path in top.rglob("*")
                if path.is_file() and path.name not in SIGNED
                and not str(path.relative_to(top)).startswith("rpm/")}
    first, second = files(repository), files(again)
    differ = sorted(name for name in first.keys() | second.keys()
                    if first.get(name) != second.get(name))
    failures.check(not differ, f"the same packages published twice differ in {differ}")


def check_same_version_refused(source, keys, url, repository, work, failures):
    """A package of a version the repository holds, with other bytes (a
    release that forgot to raise the version), must be refused, and the
    repository left as it was."""
    held = next((repository / "apt" / "pool").glob(f"*/{PACKAGE}_{DEB_VERSION}_*.deb"))
    tree = work / "same-version"
    built(["dpkg-deb", "--raw-extract", held, tree])
    with open(next(tree.glob("usr/share/doc/*/copyright")), "a") as changed:
        changed.write("\n")
    other = work / "same-version.deb"
    built(["dpkg-deb", "--root-owner-group", "--build", tree, other])
    before = held.read_bytes()
    argv = [source / "scripts" / "repository", "--sign-by", keys.ours, "--url", url,
            "--add", other, repository]
    status, output = run(argv, keys.env)
    failures.check(status != 0 and "a release must raise the version" in output,
                   f"scripts/repository took another package as {held.name} ({status}):\n{output}")
    failures.check(held.read_bytes() == before, f"scripts/repository replaced {held.name}")


def release_date(release):
    """A Release's Date, as a time to compare."""
    return email.utils.parsedate_to_datetime(re.search(r"^Date: (.*)$", release, re.M)[1])


def offered(version):
    """Whether apt's indexes offer PACKAGE at version."""
    listed = run(["apt-cache", "madison", PACKAGE])[1]
    return re.search(rf"^ *{PACKAGE} *\| *{re.escape(version)} *\|", listed, re.M) is not None


def check_pulled(source, keys, url, repository, newer, failures):
    """A release pulled, as docs/publishing.md pulls a bad one: apt-get
    update takes the repository without it, so apt no longer offers it,
    though the Release it replaces is dated by that release."""
    pulled = built(["dpkg-deb", "--field", newer, "Version"]).strip()
    if not failures.check(offered(pulled), f"apt offers no {pulled} to pull"):
        return
    release = repository / "apt" / "dists" / "stable" / "Release"
    dated = release.read_text()
    if not failures.check(release_date(dated).timestamp() == package_files.read(newer).built,
                          f"the Release before the pull is not dated by {pulled}, the newest"):
        return
    if not run_page(pull_command(source, keys, repository, pulled), source, keys, failures):
        return
    if not wait_served(url, repository, failures):
        return
    failures.check(release_date(release.read_text()) >= release_date(dated),
                   f"the Release's Date went back with the pull of {pulled}: "
                   f"{release_date(dated)} before, {release_date(release.read_text())} after")
    status, output = run(["apt-get", "update"])
    failures.check(status == 0 and "W:" not in output, f"apt-get update after the pull:\n{output}")
    failures.check(not offered(pulled), f"apt-get update took no notice of the pull of {pulled}:\n"
                   f"{output}")
    print(f"apt: {pulled} pulled, and no longer offered")


def check_file_url(source, keys, repository, block, work, failures):
    """The README's file: URL: the same repository published for it, and
    added by the README's commands with REPO naming it, gives apt the
    installed version from there."""
    folder = work / "by-file"
    url = f"file://{folder}"
    publish(source, keys, keys.ours, url, folder, *pool(repository))
    script = re.sub(r"^REPO=\S+$", f"REPO={url}", block, count=1, flags=re.M)
    result = subprocess.run(["bash", "-c", PRELUDE + script], cwd=work / "user",
                            env=dict(os.environ, GNUPGHOME=str(user_gnupg(work / "user"))),
                            capture_output=True, text=True)
    policy = run(["apt-cache", "policy", PACKAGE])[1]
    # apt names a file: URL with one slash.
    if failures.check(result.returncode == 0 and f"file:{folder}/apt stable/main" in policy,
                      f"the repository at {url} is not what apt reads ({result.returncode}):\n"
                      f"{result.stdout}{result.stderr}\n{policy}"):
        print(f"apt: the same repository at {url} read by apt")


def refusals(source, keys, repository, base, work, newer, failures):
    """Three repositories offering newer, each refused by apt-get update with
    its message; then nothing is upgraded."""
    www = work / "www"
    tampered = www / "tampered"
    publish(source, keys, keys.ours, f"{base}/tampered", tampered, *pool(repository), newer)
    release = tampered / "apt" / "dists" / "stable" / "InRelease"
    release.write_text(release.read_text().replace("Suite: stable", "Suite: stablE", 1))
    signed = www / "signed"
    publish(source, keys, keys.ours, f"{base}/signed", signed, *pool(repository), newer)
    other = www / "other"
    publish(source, keys, keys.other, f"{base}/other", other, newer)
    keys.export(keys.other, work / "other.gpg")
    # Our key where apt trusts it for every repository, but not in the
    # keyring the .sources names.
    keys.export(keys.ours, Path("/etc/apt/trusted.gpg.d/workbook-cgi-everywhere.gpg"))
    ours = SOURCES.read_text()
    # Each as what it is, its folder under the served one, the keyring the
    # .sources names and apt's word for the refusal.
    cases = (("a Release changed after signing", "tampered", KEYRING, "BADSIG"),
             ("a repository signed by another key", "other", KEYRING, "NO_PUBKEY"),
             ("our key outside the keyring Signed-By names", "signed",
              work / "other.gpg", "NO_PUBKEY"))
    try:
        for what, folder, keyring, message in cases:
            sources = re.sub(r"^URIs: .*$", f"URIs: {base}/{folder}/apt", ours, flags=re.M)
            SOURCES.write_text(sources.replace(f"Signed-By: {KEYRING}", f"Signed-By: {keyring}"))
            result = subprocess.run(["apt-get", "update"], capture_output=True, text=True)
            output = result.stdout + result.stderr
            # apt refuses such a repository's new indexes, and keeps what
            # it had: that is how the refusal shows, with or without error.
            failures.check(message in output,
                           f"apt-get update took {what} (no {message}):\n{output}")
            policy = run(["apt-cache", "policy", PACKAGE])[1]
            failures.check(f"Candidate: {DEB_VERSION}" in policy,
                           f"after {what} apt offers other than {DEB_VERSION}:\n{policy}")
            subprocess.run(["apt-get", "upgrade", "-y"], capture_output=True)
            version = installed_version(["dpkg-query", "-W", "-f=${Version}", PACKAGE])
            failures.check(version == DEB_VERSION, f"after {what} dpkg has {PACKAGE} {version}")
            print(f"apt: refused {what}: " + next(
                (line.strip() for line in output.splitlines() if message in line), "?"))
    finally:
        SOURCES.write_text(ours)
        Path("/etc/apt/trusted.gpg.d/workbook-cgi-everywhere.gpg").unlink(missing_ok=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--golden", required=True)
    parser.add_argument("--with", dest="manager", choices=TOOLS, required=True)
    args = parser.parse_args()
    unready = cannot_install(PACKAGE, TOOLS[args.manager])
    if unready is not None:
        return unready
    work = private_system.entered(f"workbook-repository-{args.manager}-", EMPTIED)
    failures = support.Failures()
    try:
        (with_apt if args.manager == "apt" else with_dnf)(args, work, failures)
    except RuntimeError as error:
        failures.append(str(error))
    finally:
        stop_gpg_agent(work)
        subprocess.run(["dpkg", "--purge", PACKAGE], capture_output=True)
    agent = gpg_agent_pid(work)
    if agent is not None:
        # Ended here all the same, so that nothing outlives the test.
        os.kill(agent, signal.SIGTERM)
        failures.append(f"the gpg-agent of {gnupg_home(work)} (PID {agent}) still ran once stopped")
    return failures.report()


# What stands in for Fedora's own package of httpd's folders, which the
# .rpm requires.
STUB_RECIPE = """Name: httpd-filesystem
Version: 2.4
Release: 1
Summary: The folders of Fedora's httpd-filesystem
License: MIT
BuildArch: noarch
%description
Stands for Fedora's httpd-filesystem in the test's scratch root.
%install
mkdir -p %{buildroot}/etc/httpd/conf.d %{buildroot}/var/www/cgi-bin
%files
%dir /etc/httpd
%dir /etc/httpd/conf.d
%dir /var/www
%dir /var/www/cgi-bin
"""


def with_dnf(args, work, failures):
    text = (args.source / "README.md").read_text()
    keys = Keys(args.source, work)
    fedora = BUILD["fedora"]
    built(["cpack", "-G", "RPM", "-B", work / "first-rpm"], cwd=args.build)
    rpm = next((work / "first-rpm").glob("*.rpm"))
    stub = work / "stub"
    stub.mkdir()
    (stub / "httpd-filesystem.rpmbuild").write_text(STUB_RECIPE)
    built(["rpmbuild", "--quiet", "--define", f"_topdir {stub}", "-bb",
           stub / "httpd-filesystem.rpmbuild"])
    root = work / "root"
    in_root = ["rpm", "--root", root]
    built([*in_root, "--initdb"])
    # Where Fedora's dnf keeps its repositories.
    (root / "etc" / "yum.repos.d").mkdir(parents=True)
    built([*in_root, "-i", next(stub.glob("RPMS/noarch/*.rpm"))])
    # Fedora's dnf stops where a repository fails; Debian's is set to go on.
    # Each run fetches the index again: --refresh, since dnf takes an index
    # of the same second as fresh whatever metadata_expire says.
    dnf = (f"dnf -y --installroot {root} --releasever 39 --refresh "
           "--setopt=skip_if_unavailable=False")
    repository, www = work / "repository", work / "www"
    www.mkdir()
    (www / "workbook-cgi").symlink_to(repository)
    with StaticServer(www, work, "repository") as served:
        url = f"{served.url}/workbook-cgi"
        publish(args.source, keys, keys.ours, url, repository, rpm)
        block = with_repo(readme.code_block(text, DNF_HEADING), url, keys.ours)
        if any(word not in block for word in (" /etc/yum.repos.d/", "sudo dnf install",
                                              "sudo rpm --import")):
            raise support.NotSetUp(f"the README's dnf block is not as this test reads it:\n"
                                   f"{block}")

        def in_root_of(block):
            block = block.replace(" /etc/", f" {root}/etc/").replace("sudo dnf ", f"sudo {dnf} ")
            return block.replace("sudo rpm ", f"sudo rpm --root {root} ")
        user_env = dict(os.environ, GNUPGHOME=str(user_gnupg(work / "user")))
        version = [*in_root, "-q", "--queryformat", "%{VERSION}", PACKAGE]
        # Where the key served is not the page's: nothing added, nothing taken.
        status, output = run(["bash", "-c", PRELUDE + in_root_of(
            with_repo(readme.code_block(text, DNF_HEADING), url, keys.other))],
            user_env, work / "user")
        added = root / "etc" / "yum.repos.d" / f"{PACKAGE}.repo"
        failures.check(not added.exists() and installed_version(version) is None,
                       f"the README's dnf commands took a key the publisher's page does not give: "
                       f"the .repo {'added' if added.exists() else 'not added'}, "
                       f"{PACKAGE} {installed_version(version)} ({status}):\n{output}")
        status, output = run(["bash", "-c", PRELUDE + in_root_of(block)], user_env,
                             work / "user")
        if not failures.check(status == 0,
                              f"the README's dnf commands failed ({status}):\n{output}"):
            return
        if not failures.check(installed_version(version) == VERSION,
                              f"after the README's dnf commands the root has {PACKAGE} "
                              f"{installed_version(version)}"):
            return
        print(f"dnf: installed {PACKAGE} {VERSION} from {url}/rpm, both checks on")
        check_metadata_expire(root, failures)
        conffile = root / fedora["servers"]["apache2"]["installed"].lstrip("/")
        with open(conffile, "a") as edited:
            edited.write(EDIT)
        newer = newer_package(args.source.resolve(), work, "RPM")
        repo_file = root / "etc" / "yum.repos.d" / "workbook-cgi.repo"
        ours = repo_file.read_text()

        # Published, then the newer .rpm put back as it was before signing
        # and the index made and signed again.
        unsigned = www / "unsigned"
        publish(args.source, keys, keys.ours, f"{served.url}/unsigned", unsigned, rpm, newer)
        shutil.copy(newer, unsigned / "rpm" / newer.name)
        built(["createrepo_c", "--quiet", "--no-database", unsigned / "rpm"])
        index = unsigned / "rpm" / "repodata" / "repomd.xml"
        built(["gpg", "--batch", "--yes", "--local-user", keys.ours, "--armor",
               "--detach-sign", "--output", index.with_name("repomd.xml.asc"), index],
              env=keys.env)
        changed = www / "changed"
        publish(args.source, keys, keys.ours, f"{served.url}/changed", changed, rpm, newer)
        with open(changed / "rpm" / "repodata" / "repomd.xml", "a") as index:
            index.write("<!-- changed after signing -->\n")
        publish(args.source, keys, keys.other, f"{served.url}/other", www / "other", rpm, newer)
        # Each as what it is, its folder under the served one, and dnf's
        # words for the refusal.
        for what, folder, message in (
                ("an unsigned package", "unsigned", "is not signed"),
                ("a repomd.xml changed after signing", "changed", "Bad GPG signature"),
                ("a repository signed by another key", "other",
                 "repomd.xml GPG signature verification error")):
            repo_file.write_text(ours.replace(f"{url}/rpm", f"{served.url}/{folder}/rpm"))
            status, output = run(["bash", "-c", f"{dnf} upgrade {PACKAGE}"])
            failures.check(status != 0 and message in output,
                           f"dnf upgrade took {what} (exit {status}; no {message!r}):\n{output}")
            failures.check(installed_version(version) == VERSION,
                           f"after {what} the root has {PACKAGE} {installed_version(version)}")
            print(f"dnf: refused {what}: " + next(
                (line.strip() for line in output.splitlines() if message in line), "?"))
        repo_file.write_text(ours)

        publish(args.source, keys, keys.ours, url, repository, newer)
        status, output = run(["bash", "-c", f"{dnf} upgrade {PACKAGE}"])
        failures.check(status == 0, f"dnf upgrade failed ({status}):\n{output}")
        failures.check(installed_version(version) == NEWER,
                       f"after dnf upgrade the root has {PACKAGE} {installed_version(version)}")
        failures.check(conffile.read_text().endswith(EDIT),
                       f"dnf upgrade lost the edit of {conffile.name}, a %config(noreplace) file")
        print(f"dnf: upgrade took {NEWER}, the edit of {conffile.name} kept")
        check_pull_rpm(args.source, keys, repository, url, newer, dnf, failures)


# How long dnf keeps a fetched index, read by dnf from the .repo files of
# root, and dnf's own default.
METADATA_EXPIRE = """import dnf, sys
base = dnf.Base()
base.conf.substitutions["releasever"] = "39"
base.conf.reposdir = [sys.argv[1] + "/etc/yum.repos.d"]
base.read_all_repos()
print(base.repos[sys.argv[2]].metadata_expire, dnf.conf.Conf().metadata_expire)
"""


def check_metadata_expire(root, failures):
    """The .repo the README adds has dnf fetch the index again sooner than
    its default, so that dnf upgrade takes each release the same day."""
    taken, default = built(["/usr/bin/python3", "-c", METADATA_EXPIRE, root, PACKAGE]).split()
    failures.check(int(taken) < int(default),
                   f"dnf keeps the repository's index {taken} s, as long as its default "
                   f"{default} s")
    print(f"dnf: the index fetched again after {int(taken) // 3600} h")


def check_pull_rpm(source, keys, repository, url, newer, dnf, failures):
    """The page's pull of an .rpm release: dnf is offered it no more, and
    the older release still."""
    version = built(["rpm", "-qp", "--queryformat", "%{VERSION}-%{RELEASE}", newer]).strip()
    if not run_page(pull_command(source, keys, repository, version), source, keys, failures):
        return
    if not wait_served(url, repository, failures):
        return
    offered = built(["bash", "-c", f"{dnf} -q repoquery --available {PACKAGE}"])
    failures.check(version not in offered and f"{VERSION}-" in offered,
                   f"after the page's pull of {version} dnf is offered:\n{offered}")
    print(f"dnf: {version} pulled, dnf offered {' '.join(offered.split())}")


if __name__ == "__main__":
    support.run(main)

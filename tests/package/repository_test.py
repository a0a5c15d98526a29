#!/usr/bin/env python3
"""The packages from a signed repository, as the README publishes and adds
it, served by lighttpd on loopback, in a private system
(tests/support/private_system.py) with keys of the test's own.

--with apt: scripts/repository --sign-by, as the README runs it, builds
and publishes every architecture, and each is in the indexes at the
build's version. The README's commands add the repository, and install;
each of Debian's stock servers is enabled by its row and serves. Then
three repositories that offer 1.0.1 and must be refused by apt-get
update, each by its message, with nothing upgraded: one whose Release was
changed after signing, one signed by another key, and ours with the
.sources naming a keyring without our key (which apt trusts elsewhere).
Last, 1.0.1 published into the same folder: apt-get upgrade takes it,
with the administrator's edit of a conffile kept and every server still
serving.

--with dnf: a dnf --installroot in a scratch folder, the .repo as the
repository writes it (the README's, with both checks on), the package that
owns httpd's folder made by the test: the README's dnf commands install,
and 1.0.1 published beside it is taken by dnf upgrade with the edit of the
%config(noreplace) file kept; refused, by message, are an unsigned
package, a changed repomd.xml and another key's repository. Root only.
Usage: repository_test.py --source SOURCE --build BUILD --golden FILE --with apt|dnf"""

import argparse
import email.utils
import os
import re
import shutil
import signal
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

import facts
import package_files
import private_system
import readme
import servers
import stock_servers
import support
from package_support import (ENABLED, NEWER, REVISED, cannot_install, deb_version,
                             newer_package, stop_fcgiwrap)
from server_checks import Failures
from signed_repository import (Keys, built, gnupg_home, gpg_agent_pid, publish, run,
                               stop_gpg_agent)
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
SOURCES = Path("/etc/apt/sources.list.d/workbook-cgi.sources")
KEYRING = Path("/etc/apt/keyrings/workbook-cgi.gpg")
# Read after every other file of apt.conf.d.
CLIENT_DEFAULTS = Path("/etc/apt/apt.conf.d/zz-workbook-cgi-client")
# The README's blocks that add the repository.
APT_HEADING = "#### From the signed repository"
DNF_HEADING = "#### From the signed repository (dnf)"
PUBLISH_HEADING = "### Publishing the packages"


def wait_served(url, folder):
    """Waits until the web server at url serves folder's InRelease: lighttpd
    answers from what it found of a file within the same second, which a
    publish may have switched meanwhile."""
    if not url.startswith("http"):
        return
    release = folder / "apt" / "dists" / "stable" / "InRelease"
    wanted = release.read_bytes() if release.exists() else None
    got = None
    for _ in range(100):
        try:
            with urllib.request.urlopen(f"{url}/apt/dists/stable/InRelease") as answer:
                got = answer.read()
                if got == wanted:
                    return
        except urllib.error.HTTPError as error:
            got = error
            if wanted is None:
                return
        time.sleep(0.05)
    raise support.NotSetUp(f"{url} does not serve the InRelease just published: {got!r:.300}, "
                           f"not {wanted!r:.300}")


def readme_publish(text):
    """The README's publishing command: its words, FINGERPRINT, the URL and
    the folder for the test to give."""
    line = readme.code_block(text, PUBLISH_HEADING).strip()
    words = line.split()
    if words[:3] != ["scripts/repository", "--sign-by", "FINGERPRINT"] or "--url" not in words:
        raise support.NotSetUp(f"the README publishes with {line!r}")
    return words


def readme_apt_architectures(source):
    """The architectures the README says the APT repository holds."""
    said = re.search(r"component `main`, ([\w, ]+?), with by-hash",
                     " ".join((source / "README.md").read_text().split()))
    if said is None:
        raise support.NotSetUp("the README names no architectures of the APT repository")
    return re.split(r", | and ", said[1])


def with_repo(block, url):
    """The README's block with its REPO= line naming url."""
    block, count = re.subn(r"^REPO=\S+$", f"REPO={url}", block, count=1, flags=re.M)
    if count != 1:
        raise support.NotSetUp("the README's block sets no REPO")
    return block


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


def check_by_hash(repository, f):
    """Each index the Release lists is also under by-hash/SHA256/ by its
    digest, and the Release says so: apt then fetches an index by the digest
    it was signed with, never one a publish is writing beside it."""
    dists = repository / "apt" / "dists" / "stable"
    release = (dists / "Release").read_text()
    f.check(re.search(r"^Acquire-By-Hash: yes$", release, re.M) is not None,
            "the Release does not say Acquire-By-Hash: yes")
    sha256 = release.split("\nSHA256:\n", 1)[-1].split("\n\n")[0]
    listed = re.findall(r"^ ([0-9a-f]{64}) +\d+ (\S+)$", sha256, re.M)
    f.check(listed, "the Release lists no index by its SHA256")
    for digest, name in listed:
        index = dists / name
        if index.name == "Release" or not index.exists():
            continue
        copy = index.parent / "by-hash" / "SHA256" / digest
        f.check(copy.is_file() and copy.read_bytes() == index.read_bytes(),
                f"{name} has no by-hash/SHA256/{digest[:12]}... beside it")


def with_apt(args, work, f):
    text = (args.source / "README.md").read_text()
    keys = Keys(work)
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
        words = readme_publish(text)
        words[words.index("FINGERPRINT")] = keys.ours
        words[words.index("--url") + 1] = url
        started = time.monotonic()
        status, output = run([args.source / words[0], *words[1:-1], repository], keys.env)
        if not f.check(status == 0, f"{' '.join(words)} failed ({status}):\n{output}"):
            return
        print(output.strip())
        print(f"apt: {words[0]} built and published in {time.monotonic() - started:.1f} s")
        check_reproducible(args.source, keys, url, repository, work, f)
        check_by_hash(repository, f)
        wanted = {(arch, DEB_VERSION) for arch in readme_apt_architectures(args.source)}
        f.check(indexed(repository) == wanted, f"the APT indexes hold {sorted(indexed(repository))}"
                f", not each architecture at {DEB_VERSION}: {sorted(wanted)}")

        def shell(step, script):
            result = subprocess.run(["bash", "-c", PRELUDE + script], env=env,
                                    capture_output=True, text=True, input="y\n")
            output = result.stdout + result.stderr
            f.check(result.returncode == 0, f"{step} failed ({result.returncode}):\n{output}")
            return result.returncode == 0, output

        block = with_repo(readme.code_block(text, APT_HEADING), url)
        started = time.monotonic()
        ok, output = shell("the README's commands that add the repository", block)
        if not ok:
            return
        version = ["dpkg-query", "-W", "-f=${Version}", PACKAGE]
        if not f.check(installed_version(version) == DEB_VERSION,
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
                     for kind in ENABLED}, dict.fromkeys(ENABLED, False), running, body, f):
                return
            for kind in ENABLED:
                if not shell(f"{kind}: enable", BUILD["servers"][kind]["enable"])[0]:
                    return
            if not stock_servers.check_servers(
                    {kind: f"{kind}, installed from the repository" for kind in ENABLED},
                    on, running, body, f):
                return
            conffile = Path(BUILD["servers"]["lighttpd"]["installed"])
            with open(conffile, "a") as edited:
                edited.write(EDIT)
            # A release that packages this version again, then the next one,
            # built later.
            revised = newer_package(args.source.resolve(), work, "DEB", revision=REVISED)
            newer = newer_package(args.source.resolve(), work, "DEB")
            refusals(args.source, keys, repository, served.url, work, newer, f)
            if f:
                return
            check_same_version_refused(args.source, keys, url, repository, work, f)
            upgrade = f"apt-get update && apt-get upgrade -y {readme.unattended_upgrade(text)}"
            for package, wanted in ((revised, deb_version(VERSION, REVISED)),
                                    (newer, NEWER_DEB)):
                publish(args.source, keys, keys.ours, url, repository, package)
                wait_served(url, repository)
                started = time.monotonic()
                if not shell(upgrade, upgrade)[0]:
                    return
                took = time.monotonic() - started
                if not f.check(installed_version(version) == wanted,
                               f"after {upgrade} dpkg has {PACKAGE} "
                               f"{installed_version(version)}, not {wanted}"):
                    return
                f.check(conffile.read_text().endswith(EDIT),
                        f"the upgrade from the repository lost the edit of {conffile}")
                stock_servers.check_servers(
                    {kind: f"{kind}, upgraded to {wanted} from the repository"
                     for kind in ENABLED}, on, running, body, f)
                print(f"apt: {upgrade} took {wanted} in {took:.1f} s, the edit of "
                      f"{conffile.name} kept")
            check_pulled(args.source, keys, url, repository, newer, f)
            check_file_url(args.source, keys, repository, block, work, f)
        finally:
            running.stop_all()
            stop_fcgiwrap()


# What differs between two publications of the same packages: the
# signatures, each .rpm's own, and dnf's index, which records the signed
# .rpms' digests.
SIGNED = ("InRelease", "Release.gpg", "repomd.xml.asc")


def pool(repository):
    """The packages a published folder holds."""
    return [*repository.glob("apt/pool/*/*.deb"), *repository.glob("rpm/*.rpm")]


def check_reproducible(source, keys, url, repository, work, f):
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
    f.check(not differ, f"the same packages published twice differ in {differ}")


def check_same_version_refused(source, keys, url, repository, work, f):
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
    f.check(status != 0 and "a release must raise the version" in output,
            f"scripts/repository took another package as {held.name} ({status}):\n{output}")
    f.check(held.read_bytes() == before, f"scripts/repository replaced {held.name}")


def release_date(release):
    """A Release's Date, as a time to compare."""
    return email.utils.parsedate_to_datetime(re.search(r"^Date: (.*)$", release, re.M)[1])


def offered(version):
    """Whether apt's indexes offer PACKAGE at version."""
    listed = run(["apt-cache", "madison", PACKAGE])[1]
    return re.search(rf"^ *{PACKAGE} *\| *{re.escape(version)} *\|", listed, re.M) is not None


def check_pulled(source, keys, url, repository, newer, f):
    """A release pulled, as docs/publishing.md pulls a bad one: apt-get
    update takes the repository without it, so apt no longer offers it,
    though the Release it replaces is dated by that release."""
    pulled = built(["dpkg-deb", "--field", newer, "Version"]).strip()
    if not f.check(offered(pulled), f"apt offers no {pulled} to pull"):
        return
    release = repository / "apt" / "dists" / "stable" / "Release"
    dated = release.read_text()
    if not f.check(release_date(dated).timestamp() == package_files.read(newer).built,
                   f"the Release before the pull is not dated by {pulled}, the newest"):
        return
    status, output = run([source / "scripts" / "repository", "--sign-by", keys.ours,
                          "--pull", pulled, repository], keys.env)
    if not f.check(status == 0, f"scripts/repository --pull {pulled} failed ({status}):\n"
                   f"{output}"):
        return
    wait_served(url, repository)
    f.check(release_date(release.read_text()) >= release_date(dated),
            f"the Release's Date went back with the pull of {pulled}: "
            f"{release_date(dated)} before, {release_date(release.read_text())} after")
    status, output = run(["apt-get", "update"])
    f.check(status == 0 and "W:" not in output, f"apt-get update after the pull:\n{output}")
    f.check(not offered(pulled), f"apt-get update took no notice of the pull of {pulled}:\n"
            f"{output}")
    print(f"apt: {pulled} pulled, and no longer offered")


def check_file_url(source, keys, repository, block, work, f):
    """The README's file: URL: the same repository published for it, and
    added by the README's commands with REPO naming it, gives apt the
    installed version from there."""
    folder = work / "by-file"
    url = f"file://{folder}"
    publish(source, keys, keys.ours, url, folder, *pool(repository))
    script = re.sub(r"^REPO=\S+$", f"REPO={url}", block, count=1, flags=re.M)
    result = subprocess.run(["bash", "-c", PRELUDE + script], capture_output=True, text=True)
    policy = run(["apt-cache", "policy", PACKAGE])[1]
    # apt names a file: URL with one slash.
    if f.check(result.returncode == 0 and f"file:{folder}/apt stable/main" in policy,
               f"the repository at {url} is not what apt reads ({result.returncode}):\n"
               f"{result.stdout}{result.stderr}\n{policy}"):
        print(f"apt: the same repository at {url} read by apt")


def refusals(source, keys, repository, base, work, newer, f):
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
            f.check(message in output, f"apt-get update took {what} (no {message}):\n{output}")
            policy = run(["apt-cache", "policy", PACKAGE])[1]
            f.check(f"Candidate: {DEB_VERSION}" in policy,
                    f"after {what} apt offers other than {DEB_VERSION}:\n{policy}")
            subprocess.run(["apt-get", "upgrade", "-y"], capture_output=True)
            version = installed_version(["dpkg-query", "-W", "-f=${Version}", PACKAGE])
            f.check(version == DEB_VERSION, f"after {what} dpkg has {PACKAGE} {version}")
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
    failures = Failures()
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


def with_dnf(args, work, f):
    text = (args.source / "README.md").read_text()
    keys = Keys(work)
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
    dnf = (f"dnf -y --installroot {root} --releasever 39 --setopt=metadata_expire=0 "
           "--setopt=skip_if_unavailable=False")
    repository, www = work / "repository", work / "www"
    www.mkdir()
    (www / "workbook-cgi").symlink_to(repository)
    with StaticServer(www, work, "repository") as served:
        url = f"{served.url}/workbook-cgi"
        publish(args.source, keys, keys.ours, url, repository, rpm)
        block = with_repo(readme.code_block(text, DNF_HEADING), url)
        if " /etc/yum.repos.d/" not in block or "sudo dnf install" not in block:
            raise support.NotSetUp(f"the README's dnf block is not as this test reads it:\n"
                                   f"{block}")
        block = block.replace(" /etc/", f" {root}/etc/").replace("sudo dnf ", f"sudo {dnf} ")
        status, output = run(["bash", "-c", PRELUDE + block])
        if not f.check(status == 0, f"the README's dnf commands failed ({status}):\n{output}"):
            return
        version = [*in_root, "-q", "--queryformat", "%{VERSION}", PACKAGE]
        if not f.check(installed_version(version) == VERSION,
                       f"after the README's dnf commands the root has {PACKAGE} "
                       f"{installed_version(version)}"):
            return
        print(f"dnf: installed {PACKAGE} {VERSION} from {url}/rpm, both checks on")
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
            f.check(status != 0 and message in output,
                    f"dnf upgrade took {what} (exit {status}; no {message!r}):\n{output}")
            f.check(installed_version(version) == VERSION,
                    f"after {what} the root has {PACKAGE} {installed_version(version)}")
            print(f"dnf: refused {what}: " + next(
                (line.strip() for line in output.splitlines() if message in line), "?"))
        repo_file.write_text(ours)

        publish(args.source, keys, keys.ours, url, repository, newer)
        status, output = run(["bash", "-c", f"{dnf} upgrade {PACKAGE}"])
        f.check(status == 0, f"dnf upgrade failed ({status}):\n{output}")
        f.check(installed_version(version) == NEWER,
                f"after dnf upgrade the root has {PACKAGE} {installed_version(version)}")
        f.check(conffile.read_text().endswith(EDIT),
                f"dnf upgrade lost the edit of {conffile.name}, a %config(noreplace) file")
        print(f"dnf: upgrade took {NEWER}, the edit of {conffile.name} kept")


if __name__ == "__main__":
    support.run(main)

"""What the package tests share: the README's commands run as an
administrator runs them, in a fresh copy of the sources or a mount
namespace of their own."""

import json
import os
import shlex
import shutil
import subprocess
import time
from pathlib import Path

import facts
import processes
import servers
import support

# A shell prelude for the README's commands: sudo runs its command as it is
# (the test is root), and systemctl only notes what it was asked, since the
# test starts each server itself, in its own instance.
PRELUDE = """sudo() { "$@"; }
systemctl() { echo "$*" >>"$WORKBOOK_SYSTEMCTL"; }
set -e
"""
# The apt options of an unattended upgrade, which the README gives (from this
# record, by scripts/readme-rows): the administrator's edits of the
# package's files in /etc kept.
UNATTENDED_UPGRADE = shlex.join(json.loads(
    (servers.ROOT / "packaging" / "unattended_upgrade.json").read_text())["apt_options"])


def fresh_copy(source, folder):
    """The tracked files of source, as a fresh clone would have them. A
    source that is no git work tree (scripts/mutate's scratch copies hold
    the tracked files alone) is copied whole, but for its build folders."""
    listed = subprocess.run(["git", "-C", str(source), "ls-files", "-z"],
                            capture_output=True)
    if listed.returncode == 0:
        names = [name for name in listed.stdout.decode().split("\0") if name]
    else:
        names = [str(path.relative_to(source)) for path in source.rglob("*")
                 if not path.is_dir() and not path.parts[len(source.parts)].startswith("build")]
    for name in names:
        if (source / name).exists():
            target = folder / name
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source / name, target, follow_symlinks=False)
    return folder


def source_date_epoch(source):
    """The time a copy of source builds its packages at: SOURCE_DATE_EPOCH,
    or the last commit's (a fresh clone has the history that dates them,
    and a copy none), or None."""
    return os.environ.get("SOURCE_DATE_EPOCH") or subprocess.run(
        ["git", "-C", str(source), "log", "-1", "--format=%ct"], capture_output=True,
        text=True).stdout.strip() or None


# The version of the release after this one, which the upgrade tests make.
NEWER = "1.0.1"
# The packages' revision of a release that packages this version again and
# changes nothing else.
REVISED = str(int(facts.load()["package_revision"]) + 1)


def deb_version(version, revision=None):
    """The Version that Debian gives the .deb of version and the packages'
    revision (this build's, if not given): deb_version("1.0.1", "1") is
    "1.0.1-1"."""
    return f"{version}-{revision or facts.load()['package_revision']}"


def newer_package(source, work, generator, revision=None, version=NEWER, ago=0):
    """The package (cpack's generator DEB or RPM) of the same tree as a
    later release makes it: its version raised to version and the lighttpd
    and Apache configurations changed; or, given revision, the same
    version and files with the packages' revision alone raised to it.
    Dated ago seconds before now."""
    build = facts.load()
    if revision is None:
        name, old, new = "newer", f"VERSION {build['version']}", f"VERSION {version}"
    else:
        name = f"revision-{revision}"
        old = f"set(WORKBOOK_PACKAGE_REVISION {build['package_revision']})"
        new = f"set(WORKBOOK_PACKAGE_REVISION {revision})"
    tree = fresh_copy(source, work / name)
    lists = tree / "CMakeLists.txt"
    text = lists.read_text()
    if old not in text:
        raise RuntimeError(f"CMakeLists.txt has no {old}")
    lists.write_text(text.replace(old, new, 1))
    if revision is None:
        for template in ("lighttpd.conf.in", "apache2.conf.in"):
            with open(tree / "deploy" / template, "a") as changed:
                changed.write(f"# Changed in {version}.\n")
    folder = work / f"{name}-build"
    # Dated about now, after this tree's packages, as a later release is:
    # not by the last commit, which dates this tree's own.
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(int(time.time()) - ago))
    for argv in (["cmake", "-S", str(tree), "-B", str(folder), "-DWORKBOOK_TEST=OFF"],
                 ["cmake", "--build", str(folder), "-j", "2"],
                 ["cpack", "-G", generator, "-B", str(work / f"{name}-package")]):
        result = subprocess.run(argv, cwd=folder if argv[0] == "cpack" else None,
                                capture_output=True, text=True, env=env)
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)}: {result.stdout}{result.stderr}")
    return next((work / f"{name}-package").glob(f"*.{generator.lower()}"))


def run_shell(script, cwd, env=None, binds=(), enter=None):
    """Runs script with bash: in a private mount namespace with each
    (copy, place) of binds bound, where given, or in the mount namespace of
    the process enter."""
    argv = ["bash", "-c", script]
    if enter:
        argv = ["nsenter", "--target", str(enter), "--mount", "--", *argv]
    elif binds:
        argv = bind_over(binds, argv)
    result = subprocess.run(argv, cwd=cwd, env=env, capture_output=True,
                            text=True)
    return result.returncode, result.stdout + result.stderr


def bind_over(binds, argv):
    """argv in a mount namespace of its own, where each copy of binds, a
    list of (copy, place), is seen at its place."""
    mounts = "".join(f'mount --bind "{copy}" "{place}" && ' for copy, place in binds)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            mounts + 'exec "$@"', "sh", *argv]


# The README's block that sets how many processes fcgiwrap runs for nginx,
# which nginx's record names as the block that tunes it after its row.
FCGIWRAP_HEADING = servers.KINDS["nginx"]["debian"]["stock"]["tuning"]


def stop_fcgiwrap():
    """Stops Debian's fcgiwrap, and what its PID file still names where that
    is fcgiwrap: the number of one that is gone may be another's by now."""
    subprocess.run(["service", "fcgiwrap", "stop"], capture_output=True)
    pidfile = Path("/run/fcgiwrap.pid")
    if pidfile.exists():
        program = shutil.which("fcgiwrap", path=servers.search_path())
        for pid in pidfile.read_text().split():
            if pid.isdigit() and program:
                processes.stop(int(pid), grace=0, program=program)
        pidfile.unlink()


def cannot_install(package, tools):
    """Why a test that installs package with the machine's dpkg cannot run,
    as its exit status (a skip, or 1 where the package is there already), or
    None when it can."""
    if os.geteuid() != 0:
        return support.skip_or_fail("not root: dpkg cannot install the package")
    missing = [t for t in tools if shutil.which(t, path=servers.search_path()) is None]
    if missing:
        return support.skip_or_fail(support.install_hint(*missing))
    if subprocess.run(["dpkg", "-s", package], capture_output=True).returncode == 0:
        print(f"FAIL: {package} is installed already; this test installs and purges it")
        return 1
    return None


# The server kinds whose configuration the .deb installs for the README's
# rows to enable (the kinds' records say which): the tests of those steps
# cover each one.
ENABLED = tuple(kind for kind, server in facts.load()["servers"].items() if server["enable"])


def check_covered(harness, failures, test):
    """Whether test's harness of Debian's stock servers has each of ENABLED."""
    missing = [kind for kind in ENABLED if kind not in harness]
    return failures.check(not missing, f"{test} has no way to run Debian's {missing}, "
                          "whose configuration the package installs for the README to enable")


def check_steps_agree(kinds, failures):
    """The installed files' headers and the package's description give the
    steps of each kind's Enable row, one a line, as its record has them: not
    as the build read them, which is what made both."""
    build = facts.load()
    description = subprocess.run(["dpkg-query", "-W", "-f=${Description}", build["package"]],
                                 capture_output=True, text=True).stdout
    description = [line.strip() for line in description.splitlines()]
    for kind in kinds:
        server = build["servers"][kind]
        steps = servers.readme_commands(kind, "debian")["enable"].split(" && ")
        header = [line[1:].strip() for line in Path(server["installed"]).read_text().splitlines()
                  if line.startswith("#")]
        failures.check(all(step in header for step in steps),
                       f"{server['installed']}: its header does not give the README's "
                       f"steps {steps}")
        bare = [step.removeprefix("sudo ") for step in steps]
        failures.check(all(step in description for step in bare),
                       f"the package's description does not give the README's "
                       f"steps for {kind}: {bare}")

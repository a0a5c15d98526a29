"""What the package tests share: the README's commands run as an
administrator runs them, in a fresh copy of the sources or a mount
namespace of their own."""

import os
import shutil
import subprocess
from pathlib import Path

import servers
import support

# A shell prelude for the README's commands: sudo runs its command as it is
# (the test is root), and systemctl only notes what it was asked, since the
# test starts each server itself, in its own instance.
PRELUDE = """sudo() { "$@"; }
systemctl() { echo "$*" >>"$WORKBOOK_SYSTEMCTL"; }
set -e
"""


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


def stop_fcgiwrap():
    subprocess.run(["service", "fcgiwrap", "stop"], capture_output=True)
    pidfile = Path("/run/fcgiwrap.pid")
    if pidfile.exists():
        for pid in pidfile.read_text().split():
            try:
                os.kill(int(pid), 9)
            except (ProcessLookupError, ValueError):
                pass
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

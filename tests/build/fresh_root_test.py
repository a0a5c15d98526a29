"""The README's two commands on a machine's first run: a fresh Debian 12
root made by mmdebstrap (minbase, with git, curl and ca-certificates) from
the host's apt sources and configuration, with the host's CA certificates
as a machine on the same network has them, and nothing else. In it, as
root, the tree is cloned to ~/workbook-cgi in root's home (a bundle of its tracked
files as they are), and from there scripts/serve --port PORT installs what
it needs, builds, serves the golden body and stops on SIGTERM leaving
nothing running (fresh_root_serve.sh), then scripts/test --quick passes.
--full runs the whole scripts/test there instead of the quick set (an
hour, by hand). Each step runs in a mount and PID namespace of its own on
the host's network (in_fresh_root.sh); the root is deleted at the end.
Usage: fresh_root_test.py --source SOURCE --golden GOLDEN [--full]"""

import argparse
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import servers
import support
from package_support import fresh_copy

HERE = Path(__file__).resolve().parent
# Debian 12, the release the README's user runs.
RELEASE = "bookworm"
APT = Path("/etc/apt")
# Where a machine's administrator puts the network's own CA certificates.
LOCAL_CAS = Path("/usr/local/share/ca-certificates")
# In root's home, as a newcomer clones it: the shell in the root expands ~.
CLONE = "~/workbook-cgi"
# What the steps take from the host, in the root's /var/tmp, outside the
# clone.
BUNDLE = "/var/tmp/workbook-cgi.bundle"
BODY = "/var/tmp/golden_body"
SERVE_STEP = "/var/tmp/fresh_root_serve.sh"
SUMMARY = re.compile(r"^([1-9][0-9]*) passed, 0 failed\b.*$", re.M)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--golden", required=True, type=Path)
    parser.add_argument("--full", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        return support.skip_or_fail("a root made by mmdebstrap and entered by chroot needs root")
    missing = [tool for tool in ("mmdebstrap", "unshare", "git") if not shutil.which(tool)]
    if missing:
        return support.skip_or_fail(support.install_hint(*missing))
    failures = support.Failures()
    with tempfile.TemporaryDirectory(prefix="workbook-fresh-") as work:
        work = Path(work)
        root = work / "root"
        started = time.monotonic()
        make_root(root)
        print(f"ok: a fresh {RELEASE} root in {time.monotonic() - started:.0f} s")
        bundle(args.source, work / "tree", root / BUNDLE.lstrip("/"))
        (root / BODY.lstrip("/")).write_bytes(support.golden_body(args.golden))
        shutil.copy2(HERE / "fresh_root_serve.sh", root / SERVE_STEP.lstrip("/"))
        home = (root / "root").stat().st_mode & 0o777
        if home != 0o700:
            raise support.NotSetUp(f"the root's /root has mode {home:o}, not Debian's 700")
        if step(failures, root, "git clone", f"git clone -q {BUNDLE} {CLONE}", 120) is None:
            return failures.report()
        port = servers.free_port()
        step(failures, root, "scripts/serve", f"{SERVE_STEP} {CLONE} {port} {BODY}", 900)
        command = "scripts/test" if args.full else "scripts/test --quick"
        output = step(failures, root, command, f"cd {CLONE} && {command}",
                      4 * 3600 if args.full else 900, echo=args.full)
        if output is not None:
            summary = SUMMARY.search(output)
            if failures.check(summary, f"{command}: no line 'N passed, 0 failed':\n"
                              f"{last_lines(output)}"):
                print(f"ok: {command} in the fresh root: {summary.group(0)}")
        print(f"the fresh root's steps took {time.monotonic() - started:.0f} s")
    return failures.report()


def make_root(root):
    """A Debian root made by mmdebstrap from the host's apt sources, with
    its apt.conf.d, and the network's CA certificates added as its
    administrator would."""
    sources = [APT / "sources.list"] if (APT / "sources.list").is_file() else []
    sources += sorted(path for path in (APT / "sources.list.d").glob("*")
                      if path.suffix in (".list", ".sources"))
    options = [f"--aptopt={path}" for path in sorted((APT / "apt.conf.d").glob("*"))]
    hooks = []
    if LOCAL_CAS.is_dir():
        hooks = [f'--customize-hook=cp -r {LOCAL_CAS}/. "$1{LOCAL_CAS}/"',
                 '--customize-hook=chroot "$1" update-ca-certificates >/dev/null']
    try:
        made = subprocess.run(["mmdebstrap", "--quiet", "--variant=minbase",
                               "--include=git,curl,ca-certificates", *options, *hooks, RELEASE,
                               str(root), *map(str, sources)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=300)
    except subprocess.TimeoutExpired:
        raise support.NotSetUp("mmdebstrap still running after 300 s")
    if made.returncode != 0:
        raise support.NotSetUp(f"mmdebstrap ended {made.returncode}:\n{last_lines(made.stdout)}")


def bundle(source, tree, path):
    """A git bundle at path of source's tracked files as they are now, in
    one commit: what the root's clone takes."""
    fresh_copy(source, tree)
    identity = ["-c", "user.name=fresh root", "-c", "user.email=fresh-root@localhost"]
    for command in (["init", "-q", "-b", "main"], ["add", "-A"],
                    [*identity, "commit", "-q", "-m", "The tree under test"],
                    ["bundle", "create", "-q", str(path), "HEAD", "main"]):
        made = subprocess.run(["git", "-C", str(tree), *command], capture_output=True, text=True)
        if made.returncode != 0:
            raise support.NotSetUp(f"git {' '.join(command)}: {made.stderr.strip()}")


def step(failures, root, name, command, timeout, echo=False):
    """Runs command in the root as a step of its own, its output echoed as
    it comes where echo is set; its output, or None where it failed (a
    failure naming the step and its last lines)."""
    started = time.monotonic()
    ran = subprocess.Popen(["unshare", "--mount", "--pid", "--fork", "--kill-child",
                            str(HERE / "in_fresh_root.sh"), str(root), command],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           errors="replace")
    # Killing unshare kills the namespace's first process, and so every
    # process of the step.
    timer = threading.Timer(timeout, ran.kill)
    timer.start()
    lines = []
    for line in ran.stdout:
        lines.append(line)
        if echo:
            print(line, end="", flush=True)
    status = ran.wait()
    expired = not timer.is_alive()
    timer.cancel()
    output = "".join(lines)
    if expired:
        raise support.NotSetUp(f"{name}: still running after {timeout} s:\n{last_lines(output)}")
    if not failures.check(status == 0, f"{name} in the fresh root ended {status}:\n"
                          f"{last_lines(output)}"):
        return None
    print(f"ok: {name} in the fresh root ({time.monotonic() - started:.0f} s)")
    return output


def last_lines(output, count=30):
    return "\n".join(output.rstrip().splitlines()[-count:])


if __name__ == "__main__":
    support.run(main)

"""What the repository tests share: keys of the test's own in its GNUPGHOME,
and scripts/repository run as docs/publishing.md runs it."""

import os
import re
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

import readme
import support

# The publisher's page, whose commands make the keys; where it names its key.
PUBLISHING = Path("docs") / "publishing.md"
KEY_HEADING = "## The signing key"
PAGE_KEY = "releases"


def run(argv, env=None, cwd=None):
    """argv's exit status and its output, with nothing to read."""
    result = subprocess.run([str(a) for a in argv], env=env, cwd=cwd, capture_output=True,
                            text=True, input="")
    return result.returncode, result.stdout + result.stderr


def gnupg_home(work):
    """The test's own GNUPGHOME, in its folder."""
    return work / "gnupg"


def stop_gpg_agent(work):
    """The gpg-agent that signing started in the test's GNUPGHOME, stopped:
    it outlives gpg, and the test."""
    subprocess.run(["gpgconf", "--homedir", str(gnupg_home(work)), "--kill", "all"],
                   capture_output=True)


def gpg_agent_pid(work):
    """The PID of a gpg-agent that answers in the test's GNUPGHOME, or None:
    asking starts none."""
    answer = subprocess.run(["gpg-connect-agent", "--homedir", str(gnupg_home(work)),
                             "--no-autostart", "getinfo pid", "/bye"],
                            capture_output=True, text=True).stdout
    found = re.search(r"^D (\d+)$", answer, re.M)
    return int(found.group(1)) if found else None


class Keys:
    """GPG keys of the test's own, ours and another's (and more on demand),
    each made by the publisher's page's commands."""

    def __init__(self, source, work):
        self.env = dict(os.environ, GNUPGHOME=str(gnupg_home(work)))
        Path(self.env["GNUPGHOME"]).mkdir(mode=0o700)
        self.block = readme.code_block((source / PUBLISHING).read_text(), KEY_HEADING)
        if f"{PAGE_KEY}@example.org" not in self.block:
            raise support.NotSetUp(f"{PUBLISHING} makes no key {PAGE_KEY}@example.org:\n"
                                   f"{self.block}")
        self.ours, self.other = (self.make(name) for name in ("ours", "other"))

    def make(self, name):
        """The fingerprint of a new key named name: the page's commands,
        which print it last."""
        status, output = run(["bash", "-ec", self.block.replace(PAGE_KEY, name)], self.env)
        printed = re.findall(r"^[0-9A-F]{40}$", output, re.M)
        if status != 0 or not printed:
            raise support.NotSetUp(f"{PUBLISHING}'s key commands failed ({status}):\n{output}")
        return printed[-1]

    def export(self, fingerprint, path, armor=False):
        argv = ["gpg", "--batch", *(["--armor"] if armor else []), "--export", fingerprint]
        path.write_bytes(subprocess.run(argv, env=self.env, capture_output=True,
                                        check=True).stdout)


def publish(source, keys, fingerprint, url, folder, *packages):
    """scripts/repository, run as docs/publishing.md runs it."""
    argv = [source / "scripts" / "repository", "--sign-by", fingerprint, "--url", url]
    for package in packages:
        argv += ["--add", package]
    status, output = run([*argv, folder], keys.env)
    if status != 0:
        raise support.NotSetUp(f"scripts/repository failed ({status}):\n{output}")
    return output


def built(argv, cwd=None, env=None):
    status, output = run(argv, env, cwd)
    if status != 0:
        raise support.NotSetUp(f"{' '.join(map(str, argv))} failed:\n{output}")
    return output


# What clients read first, each a path in the folder: what says which
# state they read.
FIRST_READ = ("apt/dists/stable/InRelease", "rpm/mirrorlist")


def wait_served(url, folder, failures):
    """Whether the web server at url serves what clients read first of
    folder as it is now, within 5 s: lighttpd answers for about a second
    from what it found of a file before, which a publish may have switched
    meanwhile; one that serves the state before for longer adds a failure."""
    if not url.startswith("http"):
        return True
    for name in FIRST_READ:
        path = folder / name
        wanted = path.read_bytes() if path.exists() else None
        got = None
        for _ in range(100):
            try:
                with urllib.request.urlopen(f"{url}/{name}") as answer:
                    got = answer.read()
            except urllib.error.HTTPError as error:
                got = error
            if got == wanted or (wanted is None and isinstance(got, urllib.error.HTTPError)):
                break
            time.sleep(0.05)
        else:
            return failures.check(False, f"{url} still serves another {name} than the one just "
                                  f"published 5 s later: {got!r:.200}, not {wanted!r:.200}")
    return True

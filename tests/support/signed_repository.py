"""What the repository tests share: keys of the test's own in its GNUPGHOME,
and scripts/repository run as the README runs it."""

import os
import re
import subprocess
from pathlib import Path

import support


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
    """Two GPG keys of the test's own, ours and another's."""

    def __init__(self, work):
        self.env = dict(os.environ, GNUPGHOME=str(gnupg_home(work)))
        Path(self.env["GNUPGHOME"]).mkdir(mode=0o700)
        self.ours, self.other = (self._make(name) for name in ("ours", "other"))

    def _make(self, name):
        status, output = run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key",
                              f"workbook-cgi {name} <{name}@example.org>", "rsa3072", "sign",
                              "never"], self.env)
        if status != 0:
            raise support.NotSetUp(f"gpg --quick-gen-key: {output}")
        listed = run(["gpg", "--batch", "--with-colons", "--list-secret-keys",
                      f"{name}@example.org"], self.env)[1]
        return re.search(r"^fpr:+([0-9A-F]+):", listed, re.M).group(1)

    def export(self, fingerprint, path, armor=False):
        argv = ["gpg", "--batch", *(["--armor"] if armor else []), "--export", fingerprint]
        path.write_bytes(subprocess.run(argv, env=self.env, capture_output=True,
                                        check=True).stdout)


def publish(source, keys, fingerprint, url, folder, *packages):
    """scripts/repository, run as the README runs it."""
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

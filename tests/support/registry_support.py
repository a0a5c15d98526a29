"""Debian's docker-registry and GPG keys of a test's own, for the tests that
publish the image and pull it back."""

import os
import re
import subprocess
import urllib.error
import urllib.request
from pathlib import Path

import processes
import servers
from image_support import ROOT, wait_for_port

SIGNING = ROOT / "deploy" / "signing"
# The placeholders of deploy/signing/'s files, which the README's signing
# blocks take as written.
EXAMPLE_REPOSITORY = "registry.example.org/workbook-cgi"
EXAMPLE_KEY = "/etc/pki/containers/workbook-cgi.gpg"
EXAMPLE_LOOKASIDE = "https://signatures.example.org/lookaside"
EXAMPLE_STAGING = "file:///var/lib/workbook-cgi/lookaside"

class Registry:
    """Debian's docker-registry with a configuration and storage of its own,
    on 127.0.0.1 and a free port; stopped by its PID."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.port = servers.free_port()
        self.address = f"127.0.0.1:{self.port}"

    def __enter__(self):
        self.folder.mkdir(parents=True)
        config = self.folder / "config.yml"
        config.write_text(f"version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n"
                          f"    rootdirectory: {self.folder / 'data'}\n"
                          f"http:\n  addr: {self.address}\n")
        self.log = open(self.folder / "registry.log", "wb")
        self.process = subprocess.Popen(["docker-registry", "serve", str(config)],
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=self.log)
        if not wait_for_port(self.port, 10):
            self.__exit__()
            raise RuntimeError("docker-registry did not start:\n"
                               + (self.folder / "registry.log").read_text())
        return self

    def manifest(self, repository, reference, accept):
        """The manifest's bytes that the registry serves for accept, and its
        media type."""
        request = urllib.request.Request(
            f"http://{self.address}/v2/{repository}/manifests/{reference}",
            headers={"Accept": accept})
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return response.read(), response.headers["Content-Type"]
        except urllib.error.URLError as error:
            raise RuntimeError(f"GET the manifest {repository}:{reference} "
                               f"({accept}): {error}")

    def __exit__(self, *exc):
        processes.stop(self.process)
        self.log.close()


class Keys:
    """GPG keys of the test's own, in its own GNUPGHOME."""

    def __init__(self, folder):
        self.home = Path(folder)
        self.home.mkdir(mode=0o700)
        self.env = dict(os.environ, GNUPGHOME=str(self.home))

    def new(self, name):
        """A new signing key's fingerprint."""
        subprocess.run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key",
                        f"{name} <{name}@example.org>", "ed25519", "sign", "never"],
                       env=self.env, check=True, capture_output=True)
        listed = subprocess.run(["gpg", "--with-colons", "--list-keys", f"{name}@example.org"],
                                env=self.env, check=True, capture_output=True,
                                text=True).stdout
        return re.search(r"^fpr:+([0-9A-F]+):", listed, re.M)[1]

    def export(self, fingerprint, path):
        Path(path).write_bytes(subprocess.run(["gpg", "--export", fingerprint], env=self.env,
                                              check=True, capture_output=True).stdout)

    def stop(self):
        subprocess.run(["gpgconf", "--kill", "all"], env=self.env, capture_output=True)

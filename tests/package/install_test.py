#!/usr/bin/env python3
"""Installs the .deb with dpkg on this machine, serves the installed program
from the installed configurations under the system's lighttpd and apache2
(each with a minimal main configuration of this test's own, on 127.0.0.1 and
a free port), then purges the package and checks that nothing of it is
left. Root only: skipped with a message otherwise."""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request
from pathlib import Path

import servers
import support

PACKAGE = "workbook-cgi"
FILES = ("/usr/lib/cgi-bin/workbook.cgi",
         "/etc/lighttpd/conf-available/50-workbook-cgi.conf",
         "/etc/apache2/conf-available/workbook-cgi.conf",
         "/etc/nginx/snippets/workbook-cgi.conf",
         "/usr/share/doc/workbook-cgi/copyright")
MEDIA_TYPE = "application/vnd.ms-excel"


class InstalledServer(servers.Server):
    """The system's server on a minimal main configuration of the test
    servers' kind that includes the installed configuration."""

    def commands(self):
        if self.kind == "lighttpd":
            return self.lighttpd_around(
                "/etc/lighttpd/conf-available/50-workbook-cgi.conf")
        return self.apache2_around(
            "Include /etc/apache2/conf-available/workbook-cgi.conf")


def fetch(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return r.status, r.headers.get("Content-Type"), r.read()


def serve_and_check(kind, body, failures):
    with tempfile.TemporaryDirectory(prefix=f"workbook-install-{kind}-") as state:
        port = servers.free_port()
        try:
            with InstalledServer(kind, FILES[0], port, state):
                for path in ("/workbook.xls", "/cgi-bin/workbook.cgi"):
                    status, media_type, got = fetch(port, path)
                    print(f"{kind} {path}: {status} {media_type} {len(got)} bytes")
                    if (status, media_type, got) != (200, MEDIA_TYPE, body):
                        failures.append(f"{kind} {path}: {status} {media_type}, "
                                        f"{len(got)} bytes, want the golden body")
        except RuntimeError as error:
            failures.append(str(error))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--golden", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        return support.skip_or_fail("not root: dpkg cannot install the package")
    missing = [c for c in ("dpkg", "lighttpd", "apache2")
               if shutil.which(c, path=servers.search_path()) is None]
    if missing:
        return support.skip_or_fail(f"{' '.join(missing)} not found; install "
                                    "with: apt-get install lighttpd apache2")
    body = support.golden_body(args.golden)

    failures = []
    with tempfile.TemporaryDirectory(prefix="workbook-deb-") as folder:
        subprocess.run(["cpack", "-G", "DEB", "-B", folder], cwd=args.build,
                       check=True, stdout=subprocess.DEVNULL)
        (deb,) = glob.glob(f"{folder}/*.deb")
        subprocess.run(["dpkg", "-i", deb], check=True, stdout=subprocess.DEVNULL)
    try:
        for path in FILES:
            if not os.path.isfile(path):
                failures.append(f"dpkg -i: no {path}")
        enabled = glob.glob("/etc/lighttpd/conf-enabled/*workbook*") + \
            glob.glob("/etc/apache2/conf-enabled/*workbook*")
        if enabled:
            failures.append(f"installing enabled configurations: {enabled}")
        serve_and_check("lighttpd", body, failures)
        serve_and_check("apache2", body, failures)
    finally:
        subprocess.run(["dpkg", "--purge", PACKAGE], check=True,
                       stdout=subprocess.DEVNULL)
    left = [path for path in FILES if os.path.exists(path)]
    if left:
        failures.append(f"dpkg --purge left {left}")
    if subprocess.run(["dpkg", "-s", PACKAGE], capture_output=True).returncode == 0:
        failures.append(f"dpkg still knows {PACKAGE} after --purge")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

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
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts" / "lib"))
import servers  # noqa: E402

SKIP = 77
PACKAGE = "workbook-cgi"
FILES = ("/usr/lib/cgi-bin/workbook.cgi",
         "/etc/lighttpd/conf-available/50-workbook-cgi.conf",
         "/etc/apache2/conf-available/workbook-cgi.conf",
         "/etc/nginx/snippets/workbook-cgi.conf",
         "/usr/share/doc/workbook-cgi/copyright")
MODULES = "/usr/lib/apache2/modules"


def lighttpd(state, port):
    main = state / "main.conf"
    main.write_text(f"""\
server.bind = "127.0.0.1"
server.port = {port}
server.document-root = "{state}/htdocs"
server.errorlog = "{state}/error.log"
server.username = "www-data"
server.groupname = "www-data"
include "/etc/lighttpd/conf-available/50-workbook-cgi.conf"
""")
    return ["lighttpd", "-D", "-f", str(main)]


def apache2(state, port):
    main = state / "main.conf"
    main.write_text(f"""\
ServerName 127.0.0.1
Listen 127.0.0.1:{port}
DefaultRuntimeDir {state}
PidFile {state}/apache2.pid
ErrorLog {state}/error.log
DocumentRoot {state}/htdocs
User www-data
Group www-data
LoadModule mpm_event_module {MODULES}/mod_mpm_event.so
LoadModule authz_core_module {MODULES}/mod_authz_core.so
LoadModule allowmethods_module {MODULES}/mod_allowmethods.so
LoadModule alias_module {MODULES}/mod_alias.so
LoadModule cgi_module {MODULES}/mod_cgi.so
Include /etc/apache2/conf-available/workbook-cgi.conf
""")
    return ["apache2", "-DFOREGROUND", "-f", str(main)]


def fetch(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return r.status, r.headers.get("Content-Type"), r.read()


def serve_and_check(name, command_for, body, failures):
    with tempfile.TemporaryDirectory(prefix=f"workbook-install-{name}-") as folder:
        state = Path(folder)
        state.chmod(0o755)
        (state / "htdocs").mkdir()
        shutil.chown(state, "www-data", "www-data")
        port = servers.free_port()
        env = dict(os.environ, PATH=servers.search_path())
        server = subprocess.Popen(command_for(state, port), env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.STDOUT, start_new_session=True)
        try:
            deadline = time.monotonic() + 15
            while not servers.port_accepts("127.0.0.1", port):
                if server.poll() is not None or time.monotonic() > deadline:
                    log = state / "error.log"
                    failures.append(f"{name} did not start: "
                                    f"{log.read_text() if log.exists() else ''}")
                    return
                time.sleep(0.05)
            for path in ("/workbook.xls", "/cgi-bin/workbook.cgi"):
                status, media_type, got = fetch(port, path)
                ok = (status == 200 and media_type == "application/vnd.ms-excel"
                      and got == body)
                print(f"{name} {path}: {status} {media_type} {len(got)} bytes")
                if not ok:
                    failures.append(f"{name} {path}: {status} {media_type}, "
                                    f"{len(got)} bytes, want the golden body")
        finally:
            server.terminate()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(server.pid, 9)
            except ProcessLookupError:
                pass
            server.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--golden", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("not root: dpkg cannot install the package; skipped")
        return SKIP
    missing = [c for c in ("dpkg", "lighttpd", "apache2")
               if shutil.which(c, path=servers.search_path()) is None]
    if missing:
        print(f"{' '.join(missing)} not found; install with: apt-get install "
              "lighttpd apache2")
        return 1 if os.environ.get("CI") == "true" else SKIP
    body = Path(args.golden).read_bytes().split(b"\r\n\r\n", 1)[1]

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
        serve_and_check("lighttpd", lighttpd, body, failures)
        serve_and_check("apache2", apache2, body, failures)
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

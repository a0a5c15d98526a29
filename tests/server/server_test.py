#!/usr/bin/env python3
"""Serves workbook.cgi from one deploy/ file under a real server and checks
what a client gets: GET, HEAD, a POST with a large body, concurrent load."""

import argparse
import http.client
import os
import socket
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts" / "lib"))
import servers  # noqa: E402

SKIP = 77
MEDIA_TYPE = "application/vnd.ms-excel"
PATHS = ("/workbook.xls", "/cgi-bin/workbook.cgi")

# What each server does to the program's one header line: the name it sends
# it under, and the sets of header lines it may add. Apache sends a length
# when the whole output has arrived at once, and chunks it otherwise.
HEADERS = {
    "lighttpd": ("Content-type",
                 [{"Accept-Ranges", "Content-Length", "Date", "Server"}]),
    "apache2": ("Content-Type", [{"Content-Length", "Date", "Server"},
                                 {"Transfer-Encoding", "Date", "Server"}]),
    "nginx": ("Content-Type", [{"Date", "Server", "Transfer-Encoding"}]),
    "busybox": ("Content-type", [set()]),
}
# Connection management, not part of the response itself.
HOP_BY_HOP = {"Connection", "Keep-Alive"}
# busybox httpd relays the body in answer to HEAD, which RFC 3875 section
# 4.3.2 tells a server to discard; the program cannot know the method.
SENDS_BODY_ON_HEAD = {"busybox"}


class Failures(list):
    def check(self, ok, message):
        if not ok:
            self.append(message)
        return ok


def request(port, method, path, body=None, timeout=30):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, body=body)
        response = connection.getresponse()
        return response.status, response.getheaders(), response.read()
    finally:
        connection.close()


def raw_head(port, path):
    """HEAD over a bare socket, so that a body sent anyway is seen."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"HEAD {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Connection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:]]
    return lines[0], headers, body


def check_server(kind, port, body, f):
    content_type_name, added = HEADERS[kind]
    for path in PATHS:
        status, headers, got = request(port, "GET", path)
        where = f"{kind} GET {path}"
        f.check(status == 200, f"{where}: status {status}, want 200")
        f.check((content_type_name, MEDIA_TYPE) in headers,
                f"{where}: headers {headers}, want {content_type_name}: "
                f"{MEDIA_TYPE}")
        names = {name for name, _ in headers} - {content_type_name} - HOP_BY_HOP
        f.check(names in added, f"{where}: server added {sorted(names)}, "
                f"want one of {[sorted(a) for a in added]}")
        f.check(got == body, f"{where}: body {got[:80]!r}... ({len(got)} "
                f"bytes), want the golden body ({len(body)} bytes)")

    status_line, headers, got = raw_head(port, "/workbook.xls")
    f.check(status_line.endswith(" 200 OK"), f"{kind} HEAD: {status_line!r}")
    f.check((content_type_name, MEDIA_TYPE) in headers,
            f"{kind} HEAD: headers {headers}")
    want = body if kind in SENDS_BODY_ON_HEAD else b""
    f.check(got == want, f"{kind} HEAD: body of {len(got)} bytes, want "
            f"{len(want)}")

    # curl, as a real client, sends the body after "100 Continue" and reads
    # an answer that comes before the body is all sent.
    with tempfile.TemporaryDirectory() as folder:
        post, out = Path(folder, "post"), Path(folder, "out")
        post.write_bytes(b"x" * (10 << 20))
        result = subprocess.run(
            ["curl", "-sS", "--max-time", "30", "-o", str(out), "-w",
             "%{http_code}", "--data-binary", f"@{post}",
             f"http://127.0.0.1:{port}/workbook.xls"],
            capture_output=True, text=True)
        got = out.read_bytes() if out.exists() else b""
        f.check(result.stdout == "200" and got == body,
                f"{kind} POST 10 MB: status {result.stdout}, {len(got)} bytes"
                f" {result.stderr.strip()}")

    def one(i):
        try:
            return request(port, "GET", PATHS[i % 2], timeout=20)
        except (OSError, http.client.HTTPException) as error:
            return repr(error), [], b""

    with ThreadPoolExecutor(max_workers=32) as pool:
        results = list(pool.map(one, range(200)))
    bad = [(s, len(b)) for s, _, b in results if s != 200 or b != body]
    f.check(not bad, f"{kind} 200 requests, 32 at a time: {len(bad)} wrong, "
            f"first {bad[:3]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("server", choices=servers.SERVERS)
    parser.add_argument("--program", required=True)
    parser.add_argument("--golden", required=True)
    args = parser.parse_args()

    missing = servers.missing_commands(args.server)
    if missing:
        packages = " ".join(servers.PROGRAMS[args.server])
        print(f"{args.server}: {' '.join(missing)} not found; install with: "
              f"apt-get install --no-install-recommends {packages}")
        return 1 if os.environ.get("CI") == "true" else SKIP

    golden = Path(args.golden).read_bytes()
    body = golden.split(b"\r\n\r\n", 1)[1]
    # As root the server starts as root and drops to www-data where it can;
    # it also runs as an unprivileged account from the start.
    users = [None, "nobody"] if os.geteuid() == 0 else [None]
    failures = Failures()
    for user in users:
        with tempfile.TemporaryDirectory(prefix=f"workbook-{args.server}-") as state:
            port = servers.free_port()
            who = user or ("root" if os.geteuid() == 0 else "current user")
            print(f"{args.server} as {who} on port {port}")
            with servers.Server(args.server, args.program, port, state, user):
                check_server(args.server, port, body, failures)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

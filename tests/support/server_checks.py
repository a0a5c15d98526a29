"""The server tests' tables and checks, shared by every test that serves
the program: what a client gets (both addresses, HEAD, large bodies, load,
a run of POSTs of every size), and what a hostile client gets (other paths,
other methods, bodies over the limit, a 2 GB body that must not be stored).
Each check appends what it found wrong to a Failures list."""

import http.client
import socket
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import hostile_clients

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

# Spellings each server normalises to one of the two addresses.
SAME_ADDRESS = ("//workbook.xls", "/workbook%2exls", "/./workbook.xls",
                "/x/../workbook.xls", "/cgi-bin//workbook.cgi",
                "/cgi-bin/workbook%2ecgi", "/workbook.xls?x=1")
# Paths that must never reach the program nor serve a file of the state
# folder (the document root is its htdocs/, beside the configuration, the
# logs and the program's copy). Sent as they are: curl --path-as-is.
OTHER_PATHS = ("/", "/cgi-bin/", "/workbook.cgi", "/WORKBOOK.XLS",
               "/workbook.xlsx", "/workbook.xls/", "/cgi-bin/workbook.cgi/x",
               "/workbook.xls%00", "/workbook.xls%00.txt", "/main.conf",
               "/../main.conf", "/../error.log", "/../workbook.cgi",
               "/../runs", "/%2e%2e/workbook.cgi", "/..%2fworkbook.cgi",
               "/cgi-bin/../../workbook.cgi", "/htdocs/../workbook.cgi")
# An extra path after the program's address (a PATH_INFO) must not reach
# it; busybox httpd runs a program under cgi-bin/ for any extra path after
# it. Apache answers 404 (AcceptPathInfo Off on the program's file), and
# lighttpd, which can only deny, 403 where its /cgi-bin/ mapping reaches it.
EXTRA_PATH = "/cgi-bin/workbook.cgi/x"
REACHES_PROGRAM = {"busybox": {EXTRA_PATH}}
EXTRA_PATH_STATUS = {"apache2": "404"}

# Methods other than GET, HEAD and POST, and each server's refusal:
# lighttpd can only deny (403) and refuses methods it does not know (501);
# busybox httpd cannot refuse any, and runs the program for all of them.
OTHER_METHODS = ("PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "FOO")
REFUSAL = {
    "lighttpd": dict.fromkeys(OTHER_METHODS, 403) | {"FOO": 501},
    "apache2": dict.fromkeys(OTHER_METHODS, 405),
    "nginx": dict.fromkeys(OTHER_METHODS, 405),
    "busybox": dict.fromkeys(OTHER_METHODS, 200),
}

BODY_LIMIT = 64 << 10
# busybox httpd has no body limit; it streams a body to the program, which
# reads none, and closes: nothing is stored.
NO_BODY_LIMIT = {"busybox"}
HUGE_BODY = 2 * 10**9
# Free space may fall by this much while the huge body streams: other
# tests write meanwhile, and a stored body shows as gigabytes.
DISK_SLACK = 100 << 20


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


def curl(port, path, *options):
    """Status and body of a request sent with curl, path as it is."""
    with tempfile.NamedTemporaryFile() as out:
        result = subprocess.run(
            ["curl", "-sS", "--path-as-is", "--max-time", "30", "-o", out.name,
             "-w", "%{http_code}", *options, f"http://127.0.0.1:{port}{path}"],
            capture_output=True, text=True)
        return result.stdout, Path(out.name).read_bytes()


def check_hostile(kind, port, body, f, own_bytes=(), runs=None, stored=(),
                  site=False):
    """Paths, methods and bodies a hostile client may send. own_bytes are
    files that must never be served (the program's own bytes); runs, where
    given, is the file a stand-in program notes each run in; stored are the
    folders where a server might keep a request body. A site (a server's
    stock configuration) may answer other paths with pages of its own."""
    for path in SAME_ADDRESS:
        status, got = curl(port, path)
        f.check(status == "200" and got == body,
                f"{kind} GET {path}: {status}, {len(got)} bytes, want 200 and "
                "the golden body")
    for path in OTHER_PATHS:
        if path in REACHES_PROGRAM.get(kind, ()):
            continue
        status, got = curl(port, path)
        f.check(got != body and got not in own_bytes and (site or status != "200"),
                f"{kind} GET {path}: {status}, {len(got)} bytes: reached the "
                "program or served its bytes")
    if kind in EXTRA_PATH_STATUS:
        status, _ = curl(port, EXTRA_PATH)
        f.check(status == EXTRA_PATH_STATUS[kind], f"{kind} GET {EXTRA_PATH}: "
                f"{status}, want {EXTRA_PATH_STATUS[kind]}")

    def run_count():
        return Path(runs).read_text().count("run") if runs else 0

    for path in PATHS + (EXTRA_PATH,):
        for method, want in REFUSAL[kind].items():
            before = run_count()
            status, got = curl(port, path, "-X", method)
            ran = run_count() - before
            where = f"{kind} {method} {path}"
            if path == EXTRA_PATH and kind not in REACHES_PROGRAM:
                f.check(got != body and ran == 0, f"{where}: {status}, ran "
                        f"{ran} times: an extra path reached the program")
            elif want == 200:
                f.check(status == "200" and (runs is None or ran == 1),
                        f"{where}: {status}, ran {ran} times; this server "
                        "cannot refuse a method, and runs the program")
            else:
                f.check(status == str(want) and ran == 0,
                        f"{where}: {status}, program ran {ran} times; want "
                        f"{want} and no run")

    with tempfile.TemporaryDirectory() as folder:
        post = Path(folder, "post")
        for size in (BODY_LIMIT, BODY_LIMIT + 1):
            post.write_bytes(b"x" * size)
            for path in PATHS:
                status, got = curl(port, path, "--data-binary", f"@{post}")
                where = f"{kind} POST {size} bytes to {path}"
                if size <= BODY_LIMIT or kind in NO_BODY_LIMIT:
                    f.check(status == "200" and got == body,
                            f"{where}: {status}, want the workbook")
                else:
                    f.check(status == "413", f"{where}: {status}, want 413")
            status, got = curl(port, EXTRA_PATH, "--data-binary", f"@{post}")
            if kind not in REACHES_PROGRAM:
                f.check(status != "200" and got != body,
                        f"{kind} POST {size} bytes to {EXTRA_PATH}: {status}: "
                        "an extra path reached the program")

    # The server may keep a body in a folder of its own or in a temporary
    # folder of the system's.
    with hostile_clients.Watch([*stored, "/tmp", "/var/tmp"]) as watch:
        status, sent = hostile_clients.stream_body(port, HUGE_BODY, 60)
    fall = watch.fall
    want = "200" if kind in NO_BODY_LIMIT else "413"
    print(f"{kind}: 2 GB body: {status!r} after {sent >> 20} MiB sent; free "
          f"space fell by at most {fall >> 20} MiB")
    f.check(f" {want} " in status, f"{kind} POST 2 GB: {status!r}, want {want}")
    f.check(fall <= DISK_SLACK, f"{kind} POST 2 GB: free space fell by "
            f"{fall >> 20} MiB while it streamed: the body was stored")


def post_sizes(count):
    """count body sizes spread from 100 B to the 64 KiB limit."""
    return [100 + (BODY_LIMIT - 100) * i // max(count - 1, 1) for i in range(count)]


def check_posts(kind, port, body, f, count, concurrency):
    """count POSTs of 100 B to 64 KiB, concurrency at a time, alternating
    between the two addresses: every answer must be the exact workbook.
    Returns how many were."""
    def one(i_size):
        i, size = i_size
        try:
            status, _, got = request(port, "POST", PATHS[i % 2], b"p" * size,
                                     timeout=10)
            return status == 200 and got == body
        except (OSError, http.client.HTTPException):
            return False

    with ThreadPoolExecutor(max_workers=concurrency) as pool:
        exact = sum(pool.map(one, enumerate(post_sizes(count))))
    print(f"{kind}: {exact} of {count} POSTs of 100 B to 64 KiB exact, "
          f"{concurrency} at a time")
    f.check(exact == count, f"{kind} {count} POSTs, {concurrency} at a time: "
            f"{count - exact} lost or wrong")
    return exact


def status_table(port, body):
    """What each address answers to each method and body size, as rows of
    (address, {what: status}); "ok" marks the exact workbook."""
    cases = {"GET": [], "HEAD": ["-I"], "PUT": ["-X", "PUT"],
             "DELETE": ["-X", "DELETE"]}
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for size in (100, BODY_LIMIT + 1, 200_000):
            post = Path(folder, f"post{size}")
            post.write_bytes(b"x" * size)
            cases[f"POST {size:,} B"] = ["--data-binary", f"@{post}"]
        for path in PATHS + (EXTRA_PATH,):
            row = {}
            for what, options in cases.items():
                status, got = curl(port, path, *options)
                row[what] = "200 ok" if status == "200" and got == body else status
            rows.append((path, row))
    return rows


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
    # an answer that comes before the body is all sent: a refusal over the
    # body limit, or the workbook from busybox httpd, which has no limit.
    with tempfile.TemporaryDirectory() as folder:
        post, out = Path(folder, "post"), Path(folder, "out")
        post.write_bytes(b"x" * (10 << 20))
        result = subprocess.run(
            ["curl", "-sS", "--max-time", "30", "-o", str(out), "-w",
             "%{http_code}", "--data-binary", f"@{post}",
             f"http://127.0.0.1:{port}/workbook.xls"],
            capture_output=True, text=True)
        got = out.read_bytes() if out.exists() else b""
        if kind in NO_BODY_LIMIT:
            ok = result.stdout == "200" and got == body
        else:
            ok = result.stdout == "413"
        f.check(ok, f"{kind} POST 10 MB: status {result.stdout}, {len(got)} "
                f"bytes {result.stderr.strip()}")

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

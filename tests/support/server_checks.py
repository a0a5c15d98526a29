"""The server tests' tables and checks, shared by every test that serves
the program: what a client gets (both addresses, HEAD, large bodies, load,
a run of POSTs of every size), and what a hostile client gets (other paths,
other methods, bodies over the limit, a 2 GB body that must not be stored).
Each check appends what it found wrong to a support.Failures list."""

import http.client
import os
import shlex
import shutil
import socket
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor, as_completed
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

import facts
import hostile_clients
import message
import servers

MEDIA_TYPE = "application/vnd.ms-excel"
PATHS = ("/workbook.xls", "/cgi-bin/workbook.cgi")
# Connection management, not part of the response itself.
HOP_BY_HOP = {"Connection", "Keep-Alive"}
# An extra path after the program's address (a PATH_INFO).
EXTRA_PATH = "/cgi-bin/workbook.cgi/x"
# Methods other than GET, HEAD and POST.
OTHER_METHODS = ("PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "FOO")
BODY_LIMIT = facts.load()["body_limit"]


@dataclass(frozen=True)
class Expect:
    """What a server kind does with the program, as every test that serves
    it expects: the name it sends the program's one header line under, the
    sets of header lines it may add, its status for each other method, its
    status for an extra path after the program's address (None where the
    extra path reaches the program), whether it answers HEAD with the body,
    and whether bodies over the limit are refused."""
    content_type_name: str
    added_headers: tuple
    refusal: dict
    extra_path_status: str | None
    sends_body_on_head: bool = False
    body_limited: bool = True


def expected(record):
    """A kind's Expect, from the "expect" of its record in
    deploy/servers.json: "refusal" holds the status of the "other" methods
    and of those that differ."""
    fields = dict(record["expect"])
    refusal = fields.pop("refusal")
    fields["added_headers"] = tuple(set(headers) for headers in fields["added_headers"])
    fields["refusal"] = {method: refusal.get(method, refusal["other"])
                         for method in OTHER_METHODS}
    return Expect(**fields)


EXPECT = {kind: expected(record) for kind, record in servers.KINDS.items()}

# Spellings each server normalises to one of the two addresses.
SAME_ADDRESS = ("//workbook.xls", "/workbook%2exls", "/./workbook.xls",
                "/x/../workbook.xls", "/cgi-bin//workbook.cgi",
                "/cgi-bin/workbook%2ecgi", "/workbook.xls?x=1")
# Paths that must never reach the program nor serve a file of the test
# servers' state folder (the document root is its htdocs/, beside the
# configuration, the logs and the program's copy). Sent as they are: curl
# --path-as-is. A test of another layout adds the paths of its own files.
OTHER_PATHS = ("/", "/cgi-bin/", "/workbook.cgi", "/WORKBOOK.XLS",
               "/workbook.xlsx", "/workbook.xls/", EXTRA_PATH,
               "/workbook.xls%00", "/workbook.xls%00.txt", "/main.conf",
               "/../main.conf", "/../error.log", "/../workbook.cgi",
               "/../runs", "/%2e%2e/workbook.cgi", "/..%2fworkbook.cgi",
               "/cgi-bin/../../workbook.cgi", "/htdocs/../workbook.cgi")

HUGE_BODY = 2 * 10**9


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
    head, body = message.split(data)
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


def stand_in(folder, program):
    """A program that notes each run in folder/runs, then becomes the real
    one: a server runs it in the program's place, so that a test sees
    whether a request reached the program. Returns the stand-in and the
    runs file, which any account may write."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy2(program, folder / "real.cgi")
    runs = folder / "runs"
    runs.write_text("")
    runs.chmod(0o666)
    script = folder / "stand-in.sh"
    script.write_text(f"#!/bin/sh\necho run >>{shlex.quote(str(runs))}\n"
                      f"exec {shlex.quote(str(folder / 'real.cgi'))}\n")
    script.chmod(0o755)
    return script, runs


@contextmanager
def counted_in_place(program):
    """The installed program at the path program gives way to a stand-in
    that counts its runs (and then becomes a copy of it), until the block
    ends; yields the runs file."""
    installed = Path(program).read_bytes()
    with tempfile.TemporaryDirectory(prefix="workbook-runs-") as folder:
        os.chmod(folder, 0o755)
        script, runs = stand_in(folder, program)
        shutil.copy2(script, program)
        try:
            yield runs
        finally:
            Path(program).write_bytes(installed)


def check_hostile(kind, port, body, failures, runs, own_bytes=(), paths=(), stored=(),
                  site=False):
    """Paths, methods and bodies a hostile client may send to a server of
    kind. runs is the file the stand-in program notes each run in; own_bytes
    are files that must never be served (the program's own bytes, the
    configuration); paths are other paths of the layout under test that
    must not be served; stored are the folders where a server might keep a
    request body. A site (a server's stock configuration) may answer other
    paths with pages of its own."""
    expect = EXPECT[kind]

    def run_count():
        return Path(runs).read_text().count("run")

    # Each address runs the program once, and the stand-in notes it: a
    # stand-in that notes nothing would make every "no run" below hollow.
    for path in SAME_ADDRESS:
        before = run_count()
        status, got = curl(port, path)
        ran = run_count() - before
        failures.check(status == "200" and got == body and ran == 1,
                       f"{kind} GET {path}: {status}, {len(got)} bytes, {ran} runs noted; want "
                       "200, the golden body and one run")

    for path in OTHER_PATHS + tuple(paths):
        if path == EXTRA_PATH and expect.extra_path_status is None:
            continue
        before = run_count()
        status, got = curl(port, path)
        ran = run_count() - before
        failures.check(got != body and got not in own_bytes and ran == 0
                       and (site or status != "200"),
                       f"{kind} GET {path}: {status}, {len(got)} bytes, ran {ran} "
                       "times: reached the program or served its files")
    if expect.extra_path_status is not None:
        status, _ = curl(port, EXTRA_PATH)
        failures.check(status == expect.extra_path_status, f"{kind} GET {EXTRA_PATH}: "
                       f"{status}, want {expect.extra_path_status}")

    for path in PATHS + (EXTRA_PATH,):
        for method, want in expect.refusal.items():
            before = run_count()
            status, got = curl(port, path, "-X", method)
            ran = run_count() - before
            where = f"{kind} {method} {path}"
            if path == EXTRA_PATH and expect.extra_path_status is not None:
                failures.check(got != body and ran == 0, f"{where}: {status}, ran "
                               f"{ran} times: an extra path reached the program")
            elif want == 200:
                failures.check(status == "200" and ran == 1,
                               f"{where}: {status}, ran {ran} times; this server "
                               "cannot refuse a method, and runs the program")
            else:
                failures.check(status == str(want) and ran == 0,
                               f"{where}: {status}, program ran {ran} times; want "
                               f"{want} and no run")

    with tempfile.TemporaryDirectory() as folder:
        post = Path(folder, "post")
        for size in (BODY_LIMIT, BODY_LIMIT + 1):
            post.write_bytes(b"x" * size)
            for path in PATHS:
                # Apache starts the program before it reads the body, so a
                # refusal here may come after a run: only the status counts.
                status, got = curl(port, path, "--data-binary", f"@{post}")
                where = f"{kind} POST {size} bytes to {path}"
                if size <= BODY_LIMIT or not expect.body_limited:
                    failures.check(status == "200" and got == body,
                                   f"{where}: {status}, want the workbook")
                else:
                    failures.check(status == "413", f"{where}: {status}, want 413")
            status, got = curl(port, EXTRA_PATH, "--data-binary", f"@{post}")
            if expect.extra_path_status is not None:
                failures.check(status != "200" and got != body,
                               f"{kind} POST {size} bytes to {EXTRA_PATH}: {status}: "
                               "an extra path reached the program")

    # The server may keep a body in a folder of its own or in a temporary
    # folder of the system's.
    with hostile_clients.Watch([*stored, "/tmp", "/var/tmp"]) as watch:
        status, sent = hostile_clients.stream_body(port, HUGE_BODY, 60)
    fall = watch.fall
    want = "413" if expect.body_limited else "200"
    print(f"{kind}: 2 GB body: {status!r} after {sent >> 20} MiB sent; free "
          f"space fell by at most {fall >> 20} MiB")
    failures.check(f" {want} " in status, f"{kind} POST 2 GB: {status!r}, want {want}")
    failures.check(not hostile_clients.kept(fall, sent), f"{kind} POST 2 GB: free space fell by "
                   f"{fall >> 20} MiB while it streamed: the body was stored")


def post_sizes(count):
    """count body sizes spread from 100 B to the 64 KiB limit."""
    return [100 + (BODY_LIMIT - 100) * i // max(count - 1, 1) for i in range(count)]


# A run of POSTs stops at this many lost or wrong answers: each lost one
# costs its timeout, and a few already prove the fault.
POSTS_LOST_ENOUGH = 3
POST_TIMEOUT = 5


def check_posts(label, port, body, failures, count, concurrency):
    """count POSTs of 100 B to 64 KiB, concurrency at a time, alternating
    between the two addresses: every answer must be the exact workbook.
    Returns how many were."""
    def one(i_size):
        i, size = i_size
        try:
            status, _, got = request(port, "POST", PATHS[i % 2], b"p" * size,
                                     timeout=POST_TIMEOUT)
            return status == 200 and got == body
        except (OSError, http.client.HTTPException):
            return False

    exact = bad = 0
    with ThreadPoolExecutor(max_workers=concurrency) as pool:
        futures = [pool.submit(one, i_size) for i_size in enumerate(post_sizes(count))]
        for future in as_completed(futures):
            if future.cancelled():
                continue
            if future.result():
                exact += 1
            else:
                bad += 1
                if bad == POSTS_LOST_ENOUGH:
                    for pending in futures:
                        pending.cancel()
    done = exact + bad
    print(f"{label}: {exact} of {done} POSTs of 100 B to 64 KiB exact, "
          f"{concurrency} at a time" + (f" (stopped after {bad} lost or "
                                        f"wrong, of {count})" if done < count else ""))
    failures.check(exact == count, f"{label} {count} POSTs, {concurrency} at a time: "
                   f"{bad} lost or wrong" + (f" in the first {done}" if done < count else ""))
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


def check_server(kind, port, body, failures):
    expect = EXPECT[kind]
    content_type_name, added = expect.content_type_name, expect.added_headers
    for path in PATHS:
        status, headers, got = request(port, "GET", path)
        where = f"{kind} GET {path}"
        failures.check(status == 200, f"{where}: status {status}, want 200")
        failures.check((content_type_name, MEDIA_TYPE) in headers,
                       f"{where}: headers {headers}, want {content_type_name}: "
                       f"{MEDIA_TYPE}")
        names = {name for name, _ in headers} - {content_type_name} - HOP_BY_HOP
        failures.check(names in added, f"{where}: server added {sorted(names)}, "
                       f"want one of {[sorted(a) for a in added]}")
        failures.check(got == body, f"{where}: body {got[:80]!r}... ({len(got)} "
                       f"bytes), want the golden body ({len(body)} bytes)")

    status_line, headers, got = raw_head(port, "/workbook.xls")
    failures.check(status_line.endswith(" 200 OK"), f"{kind} HEAD: {status_line!r}")
    failures.check((content_type_name, MEDIA_TYPE) in headers,
                   f"{kind} HEAD: headers {headers}")
    want = body if expect.sends_body_on_head else b""
    failures.check(got == want, f"{kind} HEAD: body of {len(got)} bytes, want "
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
        if expect.body_limited:
            ok = result.stdout == "413"
        else:
            ok = result.stdout == "200" and got == body
        failures.check(ok, f"{kind} POST 10 MB: status {result.stdout}, {len(got)} "
                       f"bytes {result.stderr.strip()}")

    def one(i):
        try:
            return request(port, "GET", PATHS[i % 2], timeout=20)
        except (OSError, http.client.HTTPException) as error:
            return repr(error), [], b""

    with ThreadPoolExecutor(max_workers=32) as pool:
        results = list(pool.map(one, range(200)))
    bad = [(s, len(b)) for s, _, b in results if s != 200 or b != body]
    failures.check(not bad, f"{kind} 200 requests, 32 at a time: {len(bad)} wrong, "
                   f"first {bad[:3]}")

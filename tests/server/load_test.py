#!/usr/bin/env python3
"""Load on the lighttpd deployment: 20,000 requests, 64 at a time over
keep-alive connections; every answer must be 200 with the golden body, and
no connection may fail."""

import argparse
import http.client
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts" / "lib"))
import servers  # noqa: E402


def client(port, count, body, tally, lock):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    ok = wrong = errors = 0
    for i in range(count):
        path = "/workbook.xls" if i % 2 == 0 else "/cgi-bin/workbook.cgi"
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            got = response.read()
            if response.status == 200 and got == body:
                ok += 1
            else:
                wrong += 1
        except (OSError, http.client.HTTPException):
            errors += 1
            connection.close()
    connection.close()
    with lock:
        tally["ok"] += ok
        tally["wrong"] += wrong
        tally["errors"] += errors


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--golden", required=True)
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--concurrency", type=int, default=64)
    args = parser.parse_args()

    if (status := servers.unavailable("lighttpd")) is not None:
        return status
    body = Path(args.golden).read_bytes().split(b"\r\n\r\n", 1)[1]
    tally = {"ok": 0, "wrong": 0, "errors": 0}
    lock = threading.Lock()
    per_client = args.requests // args.concurrency
    extra = args.requests % args.concurrency
    with tempfile.TemporaryDirectory(prefix="workbook-load-") as state:
        port = servers.free_port()
        with servers.Server("lighttpd", args.program, port, state) as server:
            threads = [threading.Thread(target=client, args=(
                port, per_client + (1 if i < extra else 0), body, tally, lock))
                for i in range(args.concurrency)]
            start = time.monotonic()
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            elapsed = time.monotonic() - start
            logs = server.logs()
    total = sum(tally.values())
    print(f"{total} requests, {args.concurrency} at a time, in {elapsed:.1f} s "
          f"({total / elapsed:.0f}/s): {tally['ok']} right, {tally['wrong']} wrong, "
          f"{tally['errors']} socket errors")
    if tally["ok"] != args.requests:
        print(f"FAIL: want all {args.requests} right, with no socket errors\n{logs}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Load on the lighttpd deployment: 20,000 requests, 64 at a time over
keep-alive connections; every answer must be 200 with the golden body, and
no connection may fail."""

import argparse
import tempfile
import threading
import time

import servers
import support


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--golden", required=True)
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--concurrency", type=int, default=64)
    args = parser.parse_args()

    if missing := servers.missing_commands("lighttpd"):
        return support.skip_or_fail(support.install_hint(*missing))
    body = support.golden_body(args.golden)
    tally = {"ok": 0, "wrong": 0, "errors": 0}
    lock = threading.Lock()
    per_client = args.requests // args.concurrency
    extra = args.requests % args.concurrency
    with tempfile.TemporaryDirectory(prefix="workbook-load-") as state:
        port = servers.free_port()
        with servers.Server("lighttpd", args.program, port, state) as server:
            threads = [threading.Thread(target=support.normal_gets, args=(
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
    support.run(main)

#!/usr/bin/env python3
"""Normal requests while hostile clients attack one deployment: 10,000 GETs,
32 at a time, while 50 clients each stream a 200 MB body and 50 send their
headers a byte a second. Every GET must get the golden body, free disk space
must not fall by half what the uploads sent (if over 100 MiB), the
server's processes must stay under 64 MB resident, and nothing of the server
may be left running afterwards."""

import argparse
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import hostile_clients
import servers
import support

REQUESTS = 10000
CONCURRENCY = 32
UPLOADERS = 50
UPLOAD_SIZE = 200 << 20
SLOW_CLIENTS = 50
GIVE_UP = 20
MEMORY_LIMIT = 64 << 20


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("server", choices=servers.SERVERS)
    parser.add_argument("--program", required=True)
    parser.add_argument("--golden", required=True)
    args = parser.parse_args()

    if missing := servers.missing_commands(args.server):
        return support.skip_or_fail(support.install_hint(*missing))
    body = support.golden_body(args.golden)
    tally = {"ok": 0, "wrong": 0, "errors": 0}
    lock = threading.Lock()

    with tempfile.TemporaryDirectory(prefix=f"workbook-fault-{args.server}-") as state:
        port = servers.free_port()
        with servers.Server(args.server, args.program, port, state) as server:
            leaders = {p.pid for p in server.processes}
            start = time.monotonic()
            with hostile_clients.Watch([state, "/tmp", "/var/tmp"], leaders) as watch, \
                    ThreadPoolExecutor(UPLOADERS + SLOW_CLIENTS) as attackers:
                uploads = [attackers.submit(hostile_clients.stream_body, port,
                                            UPLOAD_SIZE, GIVE_UP)
                           for _ in range(UPLOADERS)]
                slow = [attackers.submit(hostile_clients.slow_headers, port, GIVE_UP)
                        for _ in range(SLOW_CLIENTS)]
                getters = [threading.Thread(target=support.normal_gets, args=(
                    port, REQUESTS // CONCURRENCY +
                    (1 if i < REQUESTS % CONCURRENCY else 0), body, tally, lock))
                    for i in range(CONCURRENCY)]
                for thread in getters:
                    thread.start()
                for thread in getters:
                    thread.join()
                gets_done = time.monotonic() - start
                answers = [u.result() for u in uploads]
                slow_sent = [s.result() for s in slow]
            elapsed = time.monotonic() - start
            logs = server.logs()
        left = hostile_clients.left_running(leaders)

    statuses = {}
    for status, _ in answers:
        statuses[status] = statuses.get(status, 0) + 1
    print(f"{args.server}: {tally['ok']} of {REQUESTS} GETs right in "
          f"{gets_done:.1f} s ({REQUESTS / gets_done:.0f}/s) beside "
          f"{UPLOADERS} uploads of 200 MB (answers {statuses}, "
          f"{sum(s for _, s in answers) >> 20} MiB sent in all) and "
          f"{SLOW_CLIENTS} slow clients ({min(slow_sent)}-{max(slow_sent)} "
          f"bytes each); {elapsed:.1f} s in all")
    print(f"{args.server}: free space fell by at most {watch.fall >> 20} MiB; "
          f"server processes at most {watch.peak_memory / (1 << 20):.1f} MiB resident")
    failures = support.Failures()
    if tally["ok"] != REQUESTS:
        failures.append(f"{tally['wrong']} GETs wrong and {tally['errors']} "
                        f"socket errors\n{logs}")
    if hostile_clients.kept(watch.fall, sum(sent for _, sent in answers)):
        failures.append(f"free space fell by {watch.fall >> 20} MiB: bodies were stored")
    if watch.peak_memory >= MEMORY_LIMIT:
        failures.append(f"server processes reached {watch.peak_memory >> 20} MiB")
    if left:
        failures.append(f"processes of the server left running: {left}")
    return failures.report()


if __name__ == "__main__":
    support.run(main)

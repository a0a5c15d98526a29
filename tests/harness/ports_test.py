#!/usr/bin/env python3
"""servers.port_accepts answers for the test's own servers alone: a
listener of this process or of any below it, a daemon or a grandchild,
takes the port; another's never does, however it answers."""

import subprocess
import sys
import time

import processes
import servers
import support

# Listens on 127.0.0.1:argv[1], and says so; with "daemon", from a child
# left behind by a parent that exits (in its group, which stop ends); with
# "grandchild", from a child below a parent that stays and holds no socket,
# as a container's listener sits below its monitor.
LISTENER = """import os, socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
if sys.argv[2] != "child" and os.fork():
    if sys.argv[2] == "daemon":
        os._exit(0)
    s.close()
    time.sleep(60)
print("listening", flush=True)
time.sleep(60)
"""
# Asks port_accepts from a process of its own, beside the listener.
ASK = "import servers, sys; print(servers.port_accepts('127.0.0.1', int(sys.argv[1])))"

# (name, how the listener runs, who asks, whether the port is the asker's)
CASES = [
    ("a server the test started", "child", "test", True),
    ("a daemon the test's server left behind", "daemon", "test", True),
    ("a listener below the test's server", "grandchild", "test", True),
    ("another's server on the port", "child", "another", False),
]


def ask(port, who):
    if who == "test":
        return servers.port_accepts("127.0.0.1", port)
    answer = subprocess.run([sys.executable, "-c", ASK, str(port)], capture_output=True,
                            text=True)
    if answer.returncode != 0:
        raise support.NotSetUp(f"the other asker failed: {answer.stderr}")
    return answer.stdout.strip() == "True"


def listening(port):
    deadline = time.monotonic() + 10
    while not servers.listening_addresses(port):
        if time.monotonic() > deadline:
            raise support.NotSetUp(f"nothing listens on port {port}")
        time.sleep(0.02)


def main():
    failures = support.Failures()
    for name, how, who, own in CASES:
        port = servers.free_port()
        launcher = subprocess.Popen([sys.executable, "-c", LISTENER, str(port), how],
                                    stdout=subprocess.PIPE, text=True, start_new_session=True)
        try:
            if launcher.stdout.readline() != "listening\n":
                raise support.NotSetUp(f"{name}: the listener did not listen on {port}")
            listening(port)
            got = ask(port, who)
            if failures.check(got == own, f"{name}: port_accepts gave {got}; want {own}"):
                print(f"ok: {name}")
        finally:
            processes.stop(launcher, grace=5)
            launcher.stdout.close()
    return failures.report()


if __name__ == "__main__":
    support.run(main)

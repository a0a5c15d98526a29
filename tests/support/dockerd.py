"""A dockerd of a test's own, for the tests that run the image under
Debian's own Docker."""

import json
import os
import signal
import subprocess
import time
from pathlib import Path

# Debian's docker.io, whatever else stands earlier on PATH.
DOCKER = "/usr/bin/docker"
DOCKERD = "/usr/sbin/dockerd"


class Dockerd:
    """A dockerd of the test's own, in folder: its socket, pid file, data
    and state there, and no network of its own. Stopped by its PID; then
    what it mounted there is unmounted."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.socket = self.folder / "docker.sock"
        self.pidfile = self.folder / "docker.pid"
        self.process = None

    def __enter__(self):
        self.folder.mkdir(parents=True, exist_ok=True)
        config = self.folder / "daemon.json"
        # Its key in the folder too: Docker 20.10 would make the machine's
        # /etc/docker/key.json, a change that every private system beside
        # it would see.
        config.write_text(json.dumps({"deprecated-key-path": str(self.folder / "key.json")}) + "\n")
        self.log = open(self.folder / "dockerd.log", "wb")
        self.process = subprocess.Popen(
            [DOCKERD, "--config-file", str(config), "--data-root", str(self.folder / "data"),
             "--exec-root", str(self.folder / "exec"), "--host", f"unix://{self.socket}",
             "--pidfile", str(self.pidfile), "--bridge=none", "--iptables=false",
             "--ip6tables=false", "--exec-opt", "native.cgroupdriver=cgroupfs"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            start_new_session=True)
        deadline = time.monotonic() + 30
        while self.docker("version", check=False).returncode != 0:
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                raise RuntimeError("dockerd did not start:\n" + self.logs())
            time.sleep(0.2)
        return self

    def docker(self, *args, check=True, **kwargs):
        result = subprocess.run([DOCKER, "-H", f"unix://{self.socket}", *args],
                                capture_output=True, text=True, **kwargs)
        if check and result.returncode != 0:
            raise RuntimeError(f"docker {' '.join(args)}: {result.stdout}{result.stderr}")
        return result

    def logs(self):
        return (self.folder / "dockerd.log").read_text(errors="replace")[-2000:]

    def __exit__(self, *exc):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.log.close()
        for mount in reversed(mounts_under(self.folder)):
            subprocess.run(["umount", "-l", mount], capture_output=True)


def mounts_under(folder):
    return [line.split()[1] for line in Path("/proc/mounts").read_text().splitlines()
            if line.split()[1].startswith(str(folder))]

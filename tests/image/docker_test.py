#!/usr/bin/env python3
"""The image as Docker users run it, from the archives the image test's build
part leaves in build/image/, under Debian's own Docker: a private
dockerd (its own data root, exec root, socket and pid file, no bridge and no
firewall rules), stopped by its PID, leaving no interface, rule or mount.
docs/containers.md's docker load (every architecture's tag) and docker run commands
run as written, with the package's /usr/bin/docker, but for the network: the host's, bound to
127.0.0.1 and a free port. The container holds the server tests' tables
(with a stand-in that counts runs, mounted in the program's place), 2,000
mixed requests under 32 MB, and a stop by docker stop and by SIGINT to the
foreground docker run with status 0 before the manifest's grace runs out,
and a request in flight answered. compose.yaml passes docker-compose's config, and comes up, serves
and goes down under docker-compose and podman-compose."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import readme
import servers
import support
from container_manifests import compose_grace, kube_grace
from docker_support import COMPOSE, docker_run_argv, host_network_compose
from dockerd import DOCKER, DOCKERD, Dockerd, mounts_under
from image_support import (BUILD, CONTAINERS_PAGE, PLATFORMS, ROOT, Podman, check_limits,
                           check_process, check_stopping, image_test_setup,
                           image_tree, load, load_built, own_files, stand_in_folder,
                           wait_for_port)
from server_checks import check_hostile, check_server, request

# The block of docs/containers.md that loads and runs the image under Docker.
DOCKER_HEADING = "## Docker"


def interfaces():
    return sorted(Path("/sys/class/net").iterdir())


def firewall():
    """The firewall's rules, where iptables can tell: its comment lines
    (which carry the time of the listing) and the packet and byte counters
    (which any traffic moves) left out."""
    save = shutil.which("iptables-save", path=servers.search_path())
    if save is None:
        return ""
    listing = subprocess.run([save], capture_output=True, text=True).stdout
    return "".join(re.sub(r" \[\d+:\d+\]$", "", line) + "\n"
                   for line in listing.splitlines() if not line.startswith("#"))


def page_commands(heading):
    return readme.code_block(CONTAINERS_PAGE.read_text(), heading)


class Foreground:
    """The README's docker run in the foreground, as a terminal runs it,
    under a name of its own (the last --name counts), so that one run's
    removal never stands in the next one's way."""

    def __init__(self, dockerd, command, port, name, extra=()):
        self.dockerd, self.port, self.name = dockerd, port, name
        shell = (f'docker() {{ exec {DOCKER} -H "unix://{dockerd.socket}" "$@"; }}\n'
                 + docker_run_argv(command, port, ["--name", name, *extra]))
        self.process = subprocess.Popen(["bash", "-c", shell], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if not wait_for_port(port, 15):
            self.process.kill()
            raise RuntimeError(f"docker run: no answer on port {port}:\n"
                               f"{self.process.communicate()[0].decode(errors='replace')}")
        listening = servers.listening_addresses(port)
        if listening != {"127.0.0.1"}:
            raise RuntimeError(f"docker run listens on {sorted(listening)}")

    def pid(self):
        return int(self.dockerd.docker("inspect", "--format", "{{.State.Pid}}",
                                       self.name).stdout)

    def end(self):
        if self.process.poll() is None:
            self.dockerd.docker("stop", self.name, check=False)
        self.process.wait()


def check_stops(dockerd, command, body, failures):
    """docker stop, and SIGINT to the foreground docker run (Ctrl-C)."""
    for number, how in enumerate(("docker stop", "SIGINT")):
        port = servers.free_port()
        run = Foreground(dockerd, command, port, f"workbook-stop-{number}")
        stopping = []
        if how == "docker stop":
            def send():
                stopping.append(subprocess.Popen(
                    [DOCKER, "-H", f"unix://{dockerd.socket}", "stop", "--time",
                     str(kube_grace()), run.name],
                    stdout=subprocess.DEVNULL))
        else:
            def send():
                run.process.send_signal(signal.SIGINT)

        def wait():
            try:
                status = run.process.wait(timeout=kube_grace())
            except subprocess.TimeoutExpired:
                # Nothing kills a container that ignores SIGINT: the test
                # does, once the grace a stop would give is over.
                dockerd.docker("kill", run.name, check=False)
                status = run.process.wait()
            for process in stopping:
                process.wait()
            return status

        check_stopping(how, port, body, failures, send, wait)


def compose_up_down(name, compose, env, folder, body, failures, inspect, grace=True):
    """compose up -d, a GET, then down: it serves, hardened as the file says,
    with the grace on a stop that compose.yaml and the manifest give (unless
    grace is False: podman-compose ignores it, as docs/containers.md says),
    and ends with status 0. inspect(FORMAT) inspects the container."""
    port = servers.free_port()
    override = Path(folder) / f"{name}.yaml"
    override.write_text(host_network_compose(port))
    files = ["-p", "workbook", "-f", str(override)]
    up = subprocess.run([*compose, *files, "up", "-d"], env=env, capture_output=True,
                        text=True)
    try:
        if not failures.check(up.returncode == 0, f"{name} up -d: {up.stdout}{up.stderr}"):
            return
        if not failures.check(wait_for_port(port, 15), f"{name} up -d: no answer on {port}"):
            return
        status, _, got = request(port, "GET", "/workbook.xls")
        failures.check(status == 200 and got == body, f"{name}: GET {status}")
        check_process(int(inspect("{{.State.Pid}}")), failures, name)
        check_limits(int(inspect("{{.State.Pid}}")), failures, name)
        if grace:
            waits = inspect("{{.Config.StopTimeout}}")
            failures.check(waits == str(compose_grace()) == str(kube_grace()),
                           f"{name}: a stop waits {waits} s; compose.yaml gives "
                           f"{compose_grace()} s, the manifest {kube_grace()} s")
        stop = subprocess.run([*compose, *files, "stop"], env=env, capture_output=True,
                              text=True)
        code = inspect("{{.State.ExitCode}}")
        failures.check(stop.returncode == 0 and code == "0", f"{name} stop: "
                       f"{stop.returncode}, container status {code}")
    finally:
        down = subprocess.run([*compose, *files, "down"], env=env, capture_output=True,
                              text=True)
    failures.check(down.returncode == 0, f"{name} down: {down.stdout}{down.stderr}")
    print(f"{name}: up -d served the workbook; stopped with status 0; down {down.returncode}")


def podman_shim(folder, podman):
    """podman as podman-compose 1.0.3 needs it on the host's network: that
    version adds its project's network to a container whose network_mode is
    host (podman then refuses), and makes that network; the shim drops both."""
    shim = Path(folder) / "podman"
    shim.write_text(f"""#!/usr/bin/env python3
import os, sys
args = sys.argv[1:]
if "network" in args and ("exists" in args or "create" in args):
    sys.exit(0)
if "--network" in args and args[args.index("--network") + 1] == "host":
    for flag in ("--net", "--network-alias"):
        while flag in args:
            at = args.index(flag)
            del args[at:at + 2]
os.execvp("podman", ["podman", {', '.join(repr(a) for a in podman)}, *args])
""")
    shim.chmod(0o755)
    return shim


def main():
    args, programs = image_test_setup(
        __doc__, "dockerd and podman's storage",
        (DOCKER, DOCKERD, "podman", "docker-compose", "podman-compose"))
    body = support.golden_body(args.golden)
    failures = support.Failures()
    before = (interfaces(), firewall())
    # A short folder: dockerd's sockets live below it.
    work = Path(tempfile.mkdtemp(prefix="wbd-", dir="/tmp"))
    work.chmod(0o755)
    try:
        podman = Podman(work / "storage")
        oci, image = load_built(podman)
        archive = oci.with_name(oci.name.replace(".tar", "-docker.tar"))
        print(f"{archive.name}: {archive.stat().st_size:,} bytes")
        files, paths = own_files(image_tree(podman, image, work / "tree"))
        podman("system", "reset", "--force", check=False)
        with Dockerd(work / "docker") as dockerd:
            load_shell = (f'docker() {{ {DOCKER} -H "unix://{dockerd.socket}" "$@"; }}\n'
                          + page_commands(DOCKER_HEADING).split("\n")[0])
            start = time.monotonic()
            loaded = subprocess.run(["bash", "-c", load_shell], cwd=ROOT,
                                    capture_output=True, text=True)
            print(f"docker load: {time.monotonic() - start:.2f} s: {loaded.stdout.strip()}")
            failures.check(loaded.returncode == 0
                           and all(f"{image}-{arch}" in loaded.stdout for arch in PLATFORMS),
                           f"docker load: {loaded.stdout}{loaded.stderr}")
            # compose.yaml first: most of this test's promises are its.
            config = subprocess.run(["docker-compose", "-f", str(COMPOSE), "config", "-q"],
                                    capture_output=True, text=True)
            failures.check(config.returncode == 0, f"docker-compose config: {config.stderr}")
            # WORKBOOK_ARCH picks each architecture's image of those loaded.
            for arch in PLATFORMS:
                named = subprocess.run(["docker-compose", "-f", str(COMPOSE), "config"],
                                       capture_output=True, text=True,
                                       env=dict(os.environ, WORKBOOK_ARCH=arch)).stdout
                failures.check(f"image: {image}-{arch}\n" in named,
                               f"compose.yaml with WORKBOOK_ARCH={arch} names another image "
                               f"than {image}-{arch}:\n{named}")
            env = dict(os.environ, DOCKER_HOST=f"unix://{dockerd.socket}")
            compose_up_down("docker-compose", ["docker-compose"], env, work, body, failures,
                            lambda what: dockerd.docker("inspect", "--format", what,
                                                        "workbook_workbook_1").stdout.strip())

            command = page_commands(DOCKER_HEADING).split("\n", 1)[1].replace("\\\n", " ")
            command = re.sub(r" +", " ", command).strip()

            port = servers.free_port()
            run = Foreground(dockerd, command, port, "workbook-serve")
            check_process(run.pid(), failures, "docker run")
            check_server("lighttpd", port, body, failures)
            load(port, body, run.pid(), failures)
            run.end()

            runs = stand_in_folder(work / "stand-in", args.stand_in, files[BUILD["program"]])
            port = servers.free_port()
            run = Foreground(dockerd, command, port, "workbook-hostile",
                             ["--volume", f"{runs.parent}:{BUILD['program_folder']}"])
            check_hostile("lighttpd", port, body, failures, runs,
                          {*files.values(), Path(args.stand_in).read_bytes()}, paths)
            run.end()

            check_stops(dockerd, command, body, failures)

        fresh = Podman(work / "compose")
        fresh("load", "--input", str(archive))
        shim = podman_shim(work, fresh.argv[3:])
        env = dict(os.environ, CONTAINERS_CONF=fresh.argv[1].split("=", 1)[1])
        accepted = subprocess.run(["podman-compose", "--podman-path", str(shim), "--dry-run",
                                   "-f", str(COMPOSE), "up"], env=env, capture_output=True,
                                  text=True)
        failures.check(accepted.returncode == 0, f"podman-compose --dry-run up: "
                       f"{accepted.stdout}{accepted.stderr}")
        compose_up_down("podman-compose", ["podman-compose", "--podman-path", str(shim)],
                        env, work, body, failures,
                        lambda what: fresh("inspect", "--format", what,
                                           "workbook_workbook_1"), grace=False)
        fresh("system", "reset", "--force", check=False)
    except RuntimeError as error:
        failures.append(str(error))
    finally:
        for mount in reversed(mounts_under(work)):
            subprocess.run(["umount", "-l", mount], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
    after = (interfaces(), firewall())
    failures.check(after[0] == before[0], f"network interfaces left: "
                   f"{sorted(set(after[0]) - set(before[0]))}")
    failures.check(after[1] == before[1], "firewall rules changed")
    failures.check(not mounts_under(work), f"mounts left: {mounts_under(work)}")
    return failures.report()


if __name__ == "__main__":
    support.run(main)

"""What the image tests share: podman with storage of their own, the image
built by scripts/image, its files and platforms, and the checks made of a
running container (its process, its load, its stop) and of the Kubernetes
manifest under podman kube play."""

import argparse
import hashlib
import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import architectures
import facts
from container_manifests import field, kube, kube_grace
import readme
import servers
import support
from private_cache import in_own_mount_namespace
from server_checks import request

ROOT = Path(__file__).resolve().parents[2]
# The page that runs the image beyond the README's podman run.
CONTAINERS_PAGE = ROOT / "docs" / "containers.md"
BUILD = facts.load()
# The image's own files beside the program: none may be served.
CONFIGURATIONS = ("/etc/lighttpd/lighttpd.conf", "/etc/lighttpd/workbook-cgi.conf")
MEMORY_LIMIT = 32 << 20
# The image's halves, by Debian's name for each architecture, the build
# machine's first: the platform (architecture, variant) the manifest list
# must give it.
PLATFORMS = {arch["debian"]: tuple((arch["platform"].split("/", 1)[1] + "/").split("/")[:2])
             for arch in architectures.image()}
HOST = architectures.image()[0]["debian"]
# The foreign halves: readelf's name for their machine, and the qemu that
# runs their files here.
FOREIGN = {arch["debian"]: (arch["machine"], arch["qemu"]) for arch in architectures.image()[1:]}


class Podman:
    """podman with a storage of its own; home: the HOME whose
    .config/containers it reads (signature policy, registries.d)."""

    def __init__(self, storage, home=None):
        self.argv = ["env", f"CONTAINERS_CONF={ROOT}/build/image/containers.conf",
                     *([f"HOME={home}"] if home else []),
                     "podman", "--root", str(storage), "--runroot", f"{storage}/run",
                     # libpod's own state too, so that tests beside this one
                     # (scripts/mutate runs several) never share it.
                     "--tmpdir", f"{storage}/tmp"]

    def __call__(self, *args, check=True, **kwargs):
        result = subprocess.run([*self.argv, *args], capture_output=True,
                                text=True, **kwargs)
        if check and result.returncode != 0:
            raise RuntimeError(f"podman {' '.join(args)}: {result.returncode}\n"
                               f"{result.stdout}{result.stderr}")
        return result.stdout.strip()

    def shim(self, folder, configured=True):
        """folder, holding a podman that is this one (its storage, and its
        configuration if configured), for a script that finds podman on
        PATH; the podman the shim runs is found first, so never the shim."""
        real = shutil.which("podman", path=os.environ.get("PATH"))
        at = self.argv.index("podman")
        given = self.argv[:at] if configured else []
        folder.mkdir(exist_ok=True)
        (folder / "podman").write_text(
            "#!/bin/sh\nexec " + " ".join([*given, real, *self.argv[at + 1:]]) + ' "$@"\n')
        (folder / "podman").chmod(0o755)
        return folder


def build(programs, storage, tree=ROOT, wrap=()):
    """scripts/image of tree (run under the argv prefix wrap): the image IDs
    it printed, by architecture, the archive, the manifest list's name, and
    all it printed."""
    # Run from outside the checkout, its paths relative to there, as a
    # user gives them.
    caller = Path(tree).resolve().parent

    def given(path):
        return os.path.relpath(path, caller)

    result = subprocess.run(
        [*wrap, str(tree / "scripts" / "image"), "--program", given(programs[HOST]),
         *(option for arch in FOREIGN
           for option in (f"--{arch}-program", given(programs[arch])))],
        env=dict(os.environ, WORKBOOK_IMAGE_STORAGE=given(storage)),
        capture_output=True, text=True, cwd=caller)
    if result.returncode != 0:
        raise RuntimeError(f"scripts/image failed:\n{result.stdout}{result.stderr}")
    ids = dict(re.findall(r"^built \S+-(\w+): (\w+)$", result.stdout, re.M))
    archive = re.search(r"^saved as (.+): podman load", result.stdout, re.M).group(1)
    image = re.search(r"^manifest list (\S+):", result.stdout, re.M).group(1)
    return ids, archive, image, result.stdout


def another_release(work):
    """An argv prefix under which this machine's apt reads another Debian
    release (trixie), and none of the lists it has: a mount namespace of its
    own, root only. What scripts/image takes from the machine's apt would
    be that release's."""
    folder = Path(work) / "machine-apt"
    (folder / "sources.list.d").mkdir(parents=True, exist_ok=True)
    (folder / "lists").mkdir(exist_ok=True)
    (folder / "sources.list.d" / "debian.sources").write_text(
        "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: trixie\nComponents: main\n"
        "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n")
    (folder / "sources.list").write_text("")
    binds = [(folder / "sources.list.d", "/etc/apt/sources.list.d"),
             (folder / "lists", "/var/lib/apt/lists")]
    if Path("/etc/apt/sources.list").exists():
        binds.append((folder / "sources.list", "/etc/apt/sources.list"))
    mounts = "".join(f'mount --bind "{copy}" "{place}" && ' for copy, place in binds)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            mounts + 'exec "$@"', "sh"]


def built_archive():
    """The OCI archive that the image test's build part left in build/image/,
    and the name its image loads as."""
    image = f"localhost/workbook-cgi:{BUILD['version']}"
    archive = ROOT / "build" / "image" / f"workbook-cgi_{BUILD['version']}.tar"
    if not archive.exists():
        raise support.NotSetUp(f"no {archive}: the image test's build part makes it")
    return archive, image


def load_built(podman):
    """Loads built_archive() into podman's storage; returns it, and the
    name of the image loaded (the host's half)."""
    archive, image = built_archive()
    loaded = podman("load", "--input", str(archive))
    if image not in loaded:
        raise support.NotSetUp(f"podman load of {archive}: {loaded}")
    return archive, image


def wait_for_port(port, seconds):
    """Whether something takes connections on 127.0.0.1:port within seconds."""
    deadline = time.monotonic() + seconds
    while not servers.port_accepts("127.0.0.1", port):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def container_memory(pid):
    """Resident memory of every process in the PID namespace of pid."""
    try:
        namespace = os.readlink(f"/proc/{pid}/ns/pid")
    except OSError:
        return 0
    total = 0
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if os.readlink(entry / "ns/pid") != namespace:
                continue
            for line in (entry / "status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def image_tree(podman, image, folder):
    """The file tree of image, exported into folder/root."""
    Path(folder).mkdir()
    container = podman("create", image)
    tar = Path(folder, "fs.tar")
    podman("export", "--output", str(tar), container)
    podman("rm", container)
    tree = Path(folder, "root")
    with tarfile.open(tar) as archive:
        archive.extractall(tree)
    tar.unlink()
    return tree


def own_files(tree):
    """The image's program and configurations by their path in the image,
    and the paths a hostile client may try for each."""
    files = {path: (tree / path.lstrip("/")).read_bytes()
             for path in (BUILD["program"], *CONFIGURATIONS)}
    paths = [spelling for path in files
             for spelling in (path, f"/../..{path}", f"/%2e%2e/%2e%2e{path}")]
    return files, paths


def platform(entry):
    """(architecture, variant) of a list's platform or an image's config."""
    return entry["architecture"], entry.get("variant", "")


def platforms(manifest):
    """The platforms a manifest list names, sorted."""
    return sorted(platform(m["platform"]) for m in manifest["manifests"])


def check_foreign(arch, tree, golden, failures):
    """A foreign half's files are its machine's; under qemu its lighttpd
    reads its configuration, and its program writes the golden bytes."""
    machine, emulator = FOREIGN[arch]
    elves = 0
    for path in tree.rglob("*"):
        if path.is_file() and not path.is_symlink() and path.read_bytes()[:4] == b"\x7fELF":
            elves += 1
            header = subprocess.run(["readelf", "-hW", str(path)],
                                    capture_output=True, text=True).stdout
            failures.check(re.search(rf"Machine:.* {machine}$", header, re.M) is not None,
                           f"{arch} image: {path.relative_to(tree)} is not {machine}")
    failures.check(elves >= 5, f"{arch} image: only {elves} ELF files")
    qemu = shutil.which(emulator)
    if not failures.check(qemu is not None, support.install_hint(emulator)):
        return
    env = dict(os.environ, WORKBOOK_BIND="127.0.0.1", WORKBOOK_PORT=str(servers.free_port()))
    # qemu finds the image's loader and libraries under -L, but its statx,
    # which 32-bit glibc's stat calls, does not look there: the image's /etc
    # takes the host's place, in a mount namespace of this check's own.
    result = subprocess.run(["unshare", "--mount", "sh", "-c",
                             'mount --bind "$0/etc" /etc && exec "$@"', str(tree),
                             qemu, "-L", str(tree), str(tree / "usr/sbin/lighttpd"),
                             "-tt", "-f", "/etc/lighttpd/lighttpd.conf"],
                            env=env, capture_output=True, text=True)
    failures.check(result.returncode == 0, f"{arch} lighttpd -tt under {emulator}: "
                   f"{result.returncode} {result.stderr}")
    out = subprocess.run([qemu, str(tree / BUILD["program"].lstrip("/"))],
                         stdin=subprocess.DEVNULL, capture_output=True).stdout
    failures.check(out == golden, f"{arch} program under {emulator}: {len(out)} bytes, "
                   "not the golden ones")
    print(f"{arch} image: {elves} ELF files, all {machine}; lighttpd -tt and the "
          f"program pass under {emulator}")


def stand_in_folder(folder, stand_in, program_bytes):
    """A folder to mount over the image's program folder: the stand-in as
    the program, which notes each run in workbook.cgi.runs and becomes
    workbook.cgi.real, the image's own program. Returns the runs file."""
    folder.mkdir(mode=0o755)
    name = Path(BUILD["program"]).name
    shutil.copy(stand_in, folder / name)
    real = folder / f"{name}.real"
    real.write_bytes(program_bytes)
    real.chmod(0o755)
    runs = folder / f"{name}.runs"
    runs.write_text("")
    runs.chmod(0o666)
    return runs


def run(podman, image, port, name, *options):
    podman("run", "-d", "--name", name, "--read-only", "--cap-drop=ALL",
           "--security-opt", "no-new-privileges", "--network", "host",
           "-e", "WORKBOOK_BIND=127.0.0.1", "-e", f"WORKBOOK_PORT={port}",
           *options, image)
    if not wait_for_port(port, 10):
        raise RuntimeError(f"{name}: no answer on port {port} after 10 s\n"
                           f"{podman('logs', name, check=False)}")
    listening = servers.listening_addresses(port)
    if listening != {"127.0.0.1"}:
        raise RuntimeError(f"{name} listens on {sorted(listening)}, not on "
                           "WORKBOOK_BIND=127.0.0.1 alone")
    return int(podman("inspect", "--format", "{{.State.Pid}}", name))


def serve_by_default(argv, image, paths):
    """Run by check_defaults in a network namespace of its own: the image
    run with none of its settings given, on the host's network. Returns
    the (address, port) pairs it listens on, and for each port and path the
    status and SHA-256 of a GET's body."""
    name = "workbook-defaults"
    subprocess.run([*argv, "run", "-d", "--name", name, "--read-only", "--cap-drop=ALL",
                    "--security-opt", "no-new-privileges", "--network", "host", image],
                   check=True, capture_output=True)
    try:
        deadline = time.monotonic() + 10
        while not (found := servers.listening_sockets()) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)
        found = servers.listening_sockets()
        answers = {}
        for _, port in found:
            for path in paths:
                status, _, got = request(port, "GET", path, timeout=10)
                answers[f"{port} {path}"] = [status, hashlib.sha256(got).hexdigest()]
        return sorted(found), answers
    finally:
        subprocess.run([*argv, "rm", "-f", "-t", "0", name], capture_output=True)


def memory_limit(pid):
    """The memory limit of the cgroup pid runs in (cgroup v2's memory.max,
    or v1's memory controller), in bytes; None where it has none or the
    cgroup cannot be read."""
    for line in Path(f"/proc/{pid}/cgroup").read_text().splitlines():
        _, controllers, path = line.split(":", 2)
        if controllers == "":
            limit = Path("/sys/fs/cgroup", path.lstrip("/"), "memory.max")
        elif "memory" in controllers.split(","):
            limit = Path("/sys/fs/cgroup/memory", path.lstrip("/"), "memory.limit_in_bytes")
        else:
            continue
        try:
            value = limit.read_text().strip()
        except OSError:
            continue
        # v1 gives a page-rounded 2^63 for none.
        return None if value == "max" or int(value) >= 1 << 62 else int(value)
    return None


def check_process(pid, failures, name, tmp_in_memory=True):
    """The server runs as the image's user, with no capabilities, no way to
    gain privileges and a system call filter, on a read-only root with
    /tmp in memory (which podman kube play makes a volume of instead)."""
    status = Path(f"/proc/{pid}/status").read_text()
    failures.check(re.search(r"^Uid:\s+10001\s+10001\s+10001\s+10001$", status, re.M) is not None,
                   f"{name} does not run as uid 10001")
    # Its group too: with the user alone, a runtime leaves it group 0.
    failures.check(re.search(r"^Gid:\s+10001\s+10001\s+10001\s+10001$", status, re.M) is not None
                   and re.search(r"^Groups:\s*(10001\s*)?$", status, re.M) is not None,
                   f"{name} does not run as group 10001 alone: "
                   + " ".join(re.findall(r"^(?:Gid|Groups):.*$", status, re.M)))
    for mask in ("CapPrm", "CapEff", "CapBnd", "CapAmb"):
        failures.check(re.search(rf"^{mask}:\s+0+$", status, re.M) is not None,
                       f"{name} has capabilities: {mask}")
    failures.check(re.search(r"^NoNewPrivs:\s+1$", status, re.M) is not None,
                   f"{name} may gain privileges (no no_new_privs)")
    failures.check(re.search(r"^Seccomp:\s+2$", status, re.M) is not None,
                   f"{name} runs without a seccomp filter")
    mounts = {fields[4]: (fields[5], line.split(" - ")[1].split()[0])
              for line in Path(f"/proc/{pid}/mountinfo").read_text().splitlines()
              for fields in [line.split()]}
    failures.check(mounts.get("/", ("",))[0].split(",")[0] == "ro",
                   f"{name}: the root file system is not read-only: {mounts.get('/')}")
    failures.check(not tmp_in_memory or mounts.get("/tmp", ("", ""))[1] == "tmpfs",
                   f"{name}: /tmp is not in memory: {mounts.get('/tmp')}")


def load(port, body, pid, failures):
    """2,000 requests, GET and POST mixed, 32 at a time, while the
    container's memory is sampled."""
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], container_memory(pid))
            time.sleep(0.02)

    def one(i):
        try:
            if i % 2:
                status, _, got = request(port, "POST", "/cgi-bin/workbook.cgi",
                                         b"q" * (100 + 37 * i % 60000), timeout=10)
            else:
                status, _, got = request(port, "GET", "/workbook.xls", timeout=10)
            return status == 200 and got == body
        except OSError:
            return False

    sampler = threading.Thread(target=sample)
    sampler.start()
    start = time.monotonic()
    with ThreadPoolExecutor(32) as pool:
        exact = sum(pool.map(one, range(2000)))
    seconds = time.monotonic() - start
    done.set()
    sampler.join()
    print(f"load: {exact} of 2000 exact, 32 at a time, in {seconds:.1f} s; "
          f"container memory at most {peak[0] / 2**20:.1f} MiB")
    failures.check(exact == 2000, f"load: {2000 - exact} of 2000 wrong or lost")
    failures.check(0 < peak[0] < MEMORY_LIMIT, f"load: container memory "
                   f"{peak[0] / 2**20:.1f} MiB, want under 32 MiB")


def finish(connection, body):
    """Sends the rest of a half-sent request's head: whether the workbook
    came back."""
    with connection:
        try:
            connection.sendall(b"Connection: close\r\n\r\n")
            data = b""
            while chunk := connection.recv(65536):
                data += chunk
        except OSError:
            return False
    return data.startswith(b"HTTP/1.1 200 ") and data.endswith(body)


def check_stopping(how, port, body, failures, send, wait):
    """While four clients make requests and one request is half sent, send()
    stops the container, and wait() waits for it to end and gives its exit
    status: it must end before the grace runs out (kube_grace()) with status
    0, every answer made before exact, and the request in flight answered.
    A container that ends only when the grace is over was killed."""
    grace = kube_grace()
    answers = []
    stop = threading.Event()

    def client():
        while not stop.is_set():
            try:
                status, _, got = request(port, "GET", "/workbook.xls", timeout=5)
                answers.append(status == 200 and got == body)
            except (OSError, http.client.HTTPException):
                break

    threads = [threading.Thread(target=client) for _ in range(4)]
    for thread in threads:
        thread.start()
    time.sleep(0.5)
    # A request in flight when the signal comes: its head is half sent.
    in_flight = socket.create_connection(("127.0.0.1", port), timeout=5)
    in_flight.sendall(b"GET /workbook.xls HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    time.sleep(0.2)
    start = time.monotonic()
    send()
    # The signal has come once nothing listens on the port any more (a
    # podman stop may take a while to send it on a busy machine): only then
    # is the request truly in flight through the stop.
    deadline = start + grace
    while servers.listening_addresses(port) and time.monotonic() < deadline:
        time.sleep(0.02)
    finished = finish(in_flight, body)
    code = str(wait())
    seconds = time.monotonic() - start
    stop.set()
    for thread in threads:
        thread.join()
    print(f"{how}: ended in {seconds:.2f} s with status {code}; "
          f"{sum(answers)} of {len(answers)} answers exact")
    failures.check(seconds < grace and code == "0", f"{how}: {seconds:.2f} s, status "
                   f"{code}; want 0, before the {grace} s grace runs out")
    failures.check(all(answers), f"{how}: {answers.count(False)} answers wrong")
    failures.check(finished, f"{how}: the request in flight got no workbook")


def substitute(text, old, new, where, times=1):
    """text with old, which must stand there so many times, made new."""
    if text.count(old) != times:
        raise RuntimeError(f"{where}: {old!r} stands {text.count(old)} times, "
                           f"want {times}")
    return text.replace(old, new)


# What the manifest asks of a cluster that podman kube play does not show
# in the running container, each as the manifest says it: podman filters
# system calls whatever the manifest asks, has no service account tokens,
# lets an image's non-root user stand for runAsNonRoot, and makes /tmp a
# volume on disk whatever its medium. The memory limit it does apply, and
# check_kube reads it from the pod's cgroup.
KUBE_SETTINGS = ("runAsNonRoot: true", "type: RuntimeDefault",
                 "automountServiceAccountToken: false", "medium: Memory")


# /proc/PID/limits' names for podman's --ulimit ones.
LIMIT_NAMES = {"nofile": "Max open files", "nproc": "Max processes"}


def readme_podman_run():
    """The README's podman run, its continued lines joined."""
    block = readme.code_block((ROOT / "README.md").read_text(), "### Container image")
    return next(line for line in block.replace("\\\n", " ").splitlines()
                if line.startswith("podman run "))


def check_limits(pid, failures, name):
    """pid runs under the limits the README's podman run sets (--ulimit),
    which compose.yaml repeats: where root lacks CAP_SYS_RESOURCE the
    runtime can set no higher ones."""
    limits = Path(f"/proc/{pid}/limits").read_text()
    wanted = re.findall(r"--ulimit (\w+)=(\d+):(\d+)", readme_podman_run())
    failures.check(bool(wanted), "the README's podman run sets no --ulimit")
    for key, soft, hard in wanted:
        got = re.search(rf"^{LIMIT_NAMES[key]}\s+(\S+)\s+(\S+)", limits, re.M)
        failures.check(got is not None and got.groups() == (soft, hard),
                       f"{name}: {LIMIT_NAMES[key]} {got.groups() if got else None}, "
                       f"want the README's {soft}:{hard}")


def kube_play_defaults():
    """Where scripts/kube-play's pod listens when told nothing: the
    WORKBOOK_BIND and WORKBOOK_PORT it gives the manifest."""
    result = subprocess.run([str(ROOT / "scripts" / "kube-play"), "--print"],
                            capture_output=True, text=True, check=True)
    import yaml  # only where a manifest is read, as container_manifests does
    container = field(next(d for d in yaml.safe_load_all(result.stdout)
                           if d["kind"] == "Deployment"), "containers")[0]
    env = {e["name"]: e["value"] for e in container["env"]}
    return env.get("WORKBOOK_BIND"), int(env.get("WORKBOOK_PORT", 0))


def manifest_memory_limit():
    """The memory limit deploy/kubernetes.yaml gives its container, in
    bytes; None for none."""
    container = field(kube()["Deployment"], "containers")[0]
    text = container.get("resources", {}).get("limits", {}).get("memory")
    if text is None:
        return None
    number, unit = re.fullmatch(r"(\d+)(Ki|Mi|Gi)?", text).groups()
    return int(number) << {"Ki": 10, "Mi": 20, "Gi": 30, None: 0}[unit]


def kube_manifest(image, port, pull=None):
    """deploy/kubernetes.yaml as scripts/kube-play gives it to podman kube
    play: on the host's network, bound to 127.0.0.1 and port, one replica,
    no probes; pull: the reference to set as its image, as the README says
    for a registry."""
    result = subprocess.run([str(ROOT / "scripts" / "kube-play"), "--print", "--port",
                             str(port), *(["--image", pull] if pull else [])],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"scripts/kube-play --print: {result.stderr}")
    return result.stdout


def check_kube(podman, image, body, failures, pull=None, options=()):
    """deploy/kubernetes.yaml under podman kube play, on the host's network
    bound to 127.0.0.1 and a free port: it serves the workbook, and its
    container runs as the manifest's security settings say. pull: the
    reference to set as the manifest's image; options: podman kube play's
    own."""
    port = servers.free_port()
    path = ROOT / "deploy" / "kubernetes.yaml"
    text = path.read_text()
    for setting in KUBE_SETTINGS:
        failures.check(re.search(rf"^\s+{re.escape(setting)}$", text, re.M) is not None,
                       f"{path.name}: no {setting!r}")
    said = re.search(r"scripts/kube-play\s+# one pod, on ([\d.]+):(\d+)",
                     CONTAINERS_PAGE.read_text())
    failures.check(said is not None and kube_play_defaults() == (said[1], int(said[2])),
                   f"scripts/kube-play listens on {kube_play_defaults()} when told nothing, "
                   f"not where {CONTAINERS_PAGE.name} says, {said.groups() if said else None}")
    failures.check(f"image: {image}\n" in text, f"{path.name} does not name the "
                   f"image that scripts/image builds, {image}")
    manifest = kube_manifest(image, port, pull)
    with tempfile.NamedTemporaryFile("w", suffix=".yaml") as out:
        out.write(manifest)
        out.flush()
        podman("kube", "play", "--network", "host", *options, out.name)
        try:
            if not wait_for_port(port, 15):
                failures.append(f"kube play: no answer on port {port}")
                return
            status, _, got = request(port, "GET", "/workbook.xls")
            failures.check(status == 200 and got == body, f"kube play: {status}")
            listening = servers.listening_addresses(port)
            failures.check(listening == {"127.0.0.1"}, f"kube play: listens on "
                           f"{sorted(listening)}, not on WORKBOOK_BIND=127.0.0.1 alone")
            # The pod's container is named after the pod and the manifest's
            # container.
            names = podman("ps", "--format", "{{.Names}}").split()
            name = next(n for n in names if n.endswith("-workbook-cgi"))
            pid = int(podman("inspect", "--format", "{{.State.Pid}}", name))
            check_process(pid, failures, "kube play", tmp_in_memory=False)
            limit, want = memory_limit(pid), manifest_memory_limit()
            failures.check(want is not None and limit == want, f"kube play: the pod's memory "
                           f"limit is {limit}; the manifest's is {want}, and it must have one")
            # podman runs a probe as a /bin/sh command in the container,
            # which has no shell: it would fail, and podman restart it.
            check = podman("inspect", "--format", "{{json .Config.Healthcheck}}", name)
            failures.check(check in ("null", ""), f"kube play: podman would run the health "
                           f"check {check}, which fails in an image without a shell")
            print("kube play: deploy/kubernetes.yaml serves the workbook, "
                  "hardened as it says")
        finally:
            podman("kube", "down", out.name, check=False)


def check_sources(programs, failures):
    """The programs come from the same sources: each build writes their
    digest beside its program."""
    digests = {arch: Path(f"{program}.sources").read_text()
               for arch, program in programs.items()}
    for arch in FOREIGN:
        if not failures.check(digests[arch] == digests[HOST], f"the {arch} program "
                              f"({programs[arch]}) was built from other sources than "
                              f"this build's: build the linux-{arch} preset again"):
            return False
    return True


def image_arguments(description, parts=()):
    """The image tests' arguments: the part to run where the test has parts,
    the programs by architecture, the stand-in, the golden response."""
    parser = argparse.ArgumentParser(description=description.split("\n\n")[0])
    if parts:
        parser.add_argument("part", choices=parts)
    parser.add_argument("--program", required=True)
    for arch in FOREIGN:
        parser.add_argument(f"--{arch}-program", required=True)
    parser.add_argument("--stand-in", required=True)
    parser.add_argument("--golden", required=True)
    return parser.parse_args()


def image_programs(args):
    """The programs by architecture, and why the test cannot run where one
    has not been built."""
    programs = {HOST: args.program,
                **{arch: getattr(args, f"{arch}_program") for arch in FOREIGN}}
    for arch in FOREIGN:
        if not Path(programs[arch]).exists():
            return programs, (f"no {arch} program at {programs[arch]}: build the "
                              f"{architectures.by_debian()[arch]['preset']} preset first")
    return programs, None


def image_test_setup(description, root_for, tools, parts=()):
    """What each image test does first: its arguments (parts: the names of
    its parts, one of which it is told to run); root (root_for says what
    needs it) and tools, or a skip; a container cache of its own; the
    programs of every architecture, built from the same sources. Returns
    (arguments, programs); exits where the test cannot go on."""
    args = image_arguments(description, parts)
    if os.geteuid() != 0:
        sys.exit(support.skip_or_fail(f"not root: {root_for} need root here"))
    missing = [tool for tool in tools if shutil.which(tool, path=servers.search_path()) is None]
    if missing:
        sys.exit(support.skip_or_fail(support.install_hint(*missing)))
    in_own_mount_namespace()
    programs, missing_program = image_programs(args)
    if missing_program:
        sys.exit(support.skip_or_fail(missing_program))
    failures = support.Failures()
    if not check_sources(programs, failures):
        sys.exit(failures.report())
    return args, programs

#!/usr/bin/env python3
"""The container image from scripts/image, in parts (the first argument),
each a CTest test of its own. "build": scripts/image's build (image_rebuild
checks that two builds are alike), whose archives stay in build/image/ for
the other parts: the manifest list names each one's platform (armhf as
linux/arm/v7), as each half's own configuration does, and each half holds
Debian 12's os-release and its C library's copyright. "release":
scripts/image in a fresh copy, where the machine's apt reads another
Debian release, a package of other sources waits in its cache, and the
arm64 program links glibc: the image is Debian 12's all the same, with
its security updates (the lists read hold Debian-Security's, and no
package is older than they give), each half holds its own program's C
library's notice, status files for the listed packages alone, each naming
its package's source as the .deb does, every licence is under
/usr/share/doc and in the licences label, and the SBOM gives each package
its listed licence. Each other part
loads that archive into a podman storage of its own, removed at the end.
"platforms": every program and library of the arm64 and armhf halves is
the architecture's own, and under qemu their lighttpd reads its
configuration and their program writes the golden bytes; the amd64 image
is at most 5 MB; the archive loads into a fresh storage, and the README's
manifest list commands bring in every platform. The others run the image
read-only, with no capabilities, as its non-root user, on the host's
network bound to 127.0.0.1 and a free port (never a bridge network or a
published port). "serve": the server tests' table and 2,000 mixed GETs and
POSTs 32 at a time, under 32 MB. "hostile": the hostile table (with the
image's own files as the paths that must not be served, and a stand-in
that counts the program's runs), and a stop mid-run. "readme_run": the
README's podman run as written. "defaults": the image told nothing, in a
network namespace of its own, and what a cluster makes of the manifest
(selectors, probes, the address the container listens on). "stop": podman stop (SIGTERM) and SIGINT end
it with status 0 before the manifest's grace runs out. "kube": deploy/kubernetes.yaml serves under
podman kube play, hardened as it says. The arm64 and armhf programs must
come from the same sources as the amd64 one."""

import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
from pathlib import Path

import architectures
from container_manifests import field, kube, kube_grace
import image_packages
import image_settings
import readme
import servers
import support
from docker_support import docker_run_argv
from image_support import (BUILD, CONTAINERS_PAGE, FOREIGN, HOST, PLATFORMS, ROOT, Podman,
                           another_release, build, built_archive, check_foreign, check_kube,
                           check_limits, check_process, check_stopping, image_test_setup,
                           image_tree, load, load_built, own_files, platform,
                           platforms, readme_podman_run, run, stand_in_folder,
                           wait_for_port)
from package_support import fresh_copy
from server_checks import check_hostile, check_posts, check_server, request

IMAGE_LIMIT = 5_000_000


def archive_platforms(archive):
    """For each image of an OCI archive's manifest list: the platform the
    list gives it, and the one its own configuration names (which a pull
    by tag or a load of the Docker archive goes by)."""
    def blob(archive_file, descriptor):
        name = "blobs/" + descriptor["digest"].replace(":", "/")
        return json.load(archive_file.extractfile(name))
    pairs = []
    with tarfile.open(archive) as tar:
        index = json.load(tar.extractfile("index.json"))
        for listed in blob(tar, index["manifests"][0])["manifests"]:
            config = blob(tar, blob(tar, listed)["config"])
            pairs.append((platform(listed["platform"]), platform(config)))
    return pairs


def check_stop(podman, image, body, failures):
    """podman stop sends SIGTERM, and Ctrl-C on podman run sends SIGINT."""
    for how in ("stop", "SIGINT"):
        name = f"workbook-{how.lower()}"
        port = servers.free_port()
        run(podman, image, port, name)
        stopping = []
        if how == "stop":
            def send():
                stopping.append(subprocess.Popen([*podman.argv, "stop", "--time",
                                                  str(kube_grace()), name],
                                                 stdout=subprocess.DEVNULL))
        else:
            def send():
                podman("kill", "--signal", "INT", name)

        def wait():
            if stopping:
                stopping[0].wait()
            else:
                # Nothing kills a container that ignores SIGINT: the test
                # does, once the grace a stop would give is over.
                try:
                    podman("wait", name, timeout=kube_grace())
                except subprocess.TimeoutExpired:
                    podman("kill", name)
            return podman("inspect", "--format", "{{.State.ExitCode}}", name)

        check_stopping(how, port, body, failures, send, wait)
        podman("rm", "-f", name)


# Run in the network namespace of check_defaults.
SERVE_BY_DEFAULT = """import json, sys
import image_support
print(json.dumps(image_support.serve_by_default(*json.loads(sys.argv[1]))))"""


def image_defaults():
    """Where deploy/image/Containerfile has the image listen when told
    nothing (scripts/readme-rows gives the README the same)."""
    env = image_settings.environment()
    return env["WORKBOOK_BIND"], int(env["WORKBOOK_PORT"])


def traffic_ports():
    """Where each way in sends traffic inside the container: the Service's
    targetPort through the container port it names, each probe's port, the
    container side of compose.yaml's ports and of every -p in the README
    and docs/containers.md."""
    manifest = kube()
    container = field(manifest["Deployment"], "containers")[0]
    named = {port["name"]: port["containerPort"] for port in container.get("ports", [])}
    ways = {}
    for port in field(manifest["Service"], "ports"):
        ways[f"Service port {port['port']}"] = named.get(port["targetPort"], port["targetPort"])
    probes = [container[probe]["httpGet"] for probe in ("readinessProbe", "livenessProbe")
              if "httpGet" in container.get(probe, {})]
    for probe, get in zip(("readinessProbe", "livenessProbe"), probes):
        ways[f"{probe} {get['path']}"] = named.get(get["port"], get["port"])
    compose = (ROOT / "compose.yaml").read_text()
    for number, published in enumerate(re.findall(r'^\s+- "127\.0\.0\.1:\d+:(\d+)"$', compose,
                                                  re.M)):
        ways[f"compose.yaml ports[{number}]"] = int(published)
    for page in (ROOT / "README.md", CONTAINERS_PAGE):
        for number, published in enumerate(re.findall(r" -p 127\.0\.0\.1:\d+:(\d+) ",
                                                      page.read_text())):
            ways[f"{page.name}'s -p number {number + 1}"] = int(published)
    return ways, [get["path"] for get in probes]


def check_manifest_resolves(failures):
    """What a cluster makes of deploy/kubernetes.yaml: the Service and the
    Deployment select the pods the template labels; the container has both
    probes, each an HTTP GET; and it listens where traffic from outside the
    pod reaches, every interface (its WORKBOOK_BIND), not its loopback."""
    manifest = kube()
    labels = field(manifest["Deployment"], "template")["metadata"]["labels"]
    for what, selector in (("the Service", field(manifest["Service"], "selector")),
                           ("the Deployment", field(manifest["Deployment"], "matchLabels"))):
        failures.check(selector and selector.items() <= labels.items(),
                       f"{what} selects {selector}, which no pod of the template's labels "
                       f"{labels} matches")
    container = field(manifest["Deployment"], "containers")[0]
    for probe in ("readinessProbe", "livenessProbe"):
        failures.check("httpGet" in container.get(probe, {}),
                       f"the container has no {probe} by HTTP GET: {container.get(probe)}")
    env = {item["name"]: item.get("value") for item in container.get("env", [])}
    bind = env.get("WORKBOOK_BIND", image_defaults()[0])
    failures.check(bind in ("0.0.0.0", "[::]"), f"the container listens on {bind}: traffic from "
                   "outside the pod (the Service, the probes) does not reach it")


def check_defaults(podman, image, body, failures):
    """The image run with none of its settings given, on the host's network
    of a network namespace of this check's own (loopback alone, so that
    every interface reaches nothing else): it listens where
    deploy/image/Containerfile has it listen by default, alone; every way
    traffic comes in (the manifest's Service and probes, compose.yaml, the
    README's -p) reaches that port; the workbook and the probes' paths
    answer there."""
    check_manifest_resolves(failures)
    bind, port = image_defaults()
    ways, probe_paths = traffic_ports()
    paths = sorted({"/workbook.xls", *probe_paths})
    result = subprocess.run(["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"',
                             "sh", sys.executable, "-c", SERVE_BY_DEFAULT,
                             json.dumps([podman.argv, image, paths])],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise support.NotSetUp(f"the image in a network namespace of its own: {result.stderr}")
    listening, answers = json.loads(result.stdout)
    print(f"by default: listens on {listening}; Containerfile: {bind}:{port}; ways in: {ways}")
    failures.check(listening == [[bind, port]], f"by default the image listens on {listening}, "
                   f"not where deploy/image/Containerfile says, {bind}:{port} alone")
    for way, reaches in ways.items():
        failures.check(reaches == port, f"{way} sends traffic to port {reaches}; the image "
                       f"listens on {port}")
    exposed = json.loads(podman("image", "inspect", "--format", "{{json .Config.ExposedPorts}}",
                                image) or "null") or {}
    failures.check(sorted(exposed) == [f"{port}/tcp"], f"the image exposes {sorted(exposed)}, "
                   f"not the port it listens on, {port}/tcp")
    digest = hashlib.sha256(body).hexdigest()
    for path in paths:
        status, got = answers.get(f"{port} {path}", [None, None])
        failures.check(status == 200 and (path != "/workbook.xls" or got == digest),
                       f"by default, GET {path} on port {port}: {status}")


def check_stop_mid_run(podman, image, body, runs, failures):
    """A stop while the program is still running (the stand-in waits a
    second before it becomes the program): the request still gets the
    workbook, and the container ends with status 0. Only lighttpd may get
    the signal: a CGI child that got it too would die mid-answer."""
    pause = runs.with_name(runs.name.replace(".runs", ".pause"))
    pause.write_text("1000")
    name = "workbook-mid-run"
    port = servers.free_port()
    run(podman, image, port, name, "--volume", f"{runs.parent}:{BUILD['program_folder']}")
    answer = []
    client = threading.Thread(target=lambda: answer.append(
        request(port, "GET", "/workbook.xls", timeout=10)))
    client.start()
    time.sleep(0.4)
    podman("stop", "--time", str(kube_grace()), name)
    client.join()
    code = podman("inspect", "--format", "{{.State.ExitCode}}", name)
    podman("rm", "-f", name)
    pause.unlink()
    status = answer[0][0] if answer else None
    print(f"stop mid-run: the request got {status}, the container ended {code}")
    failures.check(status == 200 and answer[0][2] == body and code == "0",
                   f"stop mid-run: the request in the program got {status}, the container ended "
                   f"{code}; want 200 with the workbook, and 0")


def check_readme_run(podman, body, failures):
    """The README's podman run, as written but for the host's network on
    loopback (as the Docker tests run docker run): it serves the workbook,
    and its container is hardened as the command says."""
    command = readme_podman_run()
    port = servers.free_port()
    name = "workbook-readme"
    shell = ("podman() { " + shlex.join(podman.argv) + ' "$@"; }\n'
             + docker_run_argv(command, port, ["--name", name]))
    process = subprocess.Popen(["bash", "-c", shell], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        # The command is what is checked: that it serves nothing is its fault.
        if not wait_for_port(port, 15):
            process.kill()
            failures.append(f"the README's podman run: no answer on port {port}:\n"
                            f"{process.communicate()[0].decode(errors='replace')}")
            return
        status, _, got = request(port, "GET", "/workbook.xls")
        failures.check(status == 200 and got == body, f"the README's podman run: GET {status}")
        pid = int(podman("inspect", "--format", "{{.State.Pid}}", name))
        check_process(pid, failures, "the README's podman run")
        check_limits(pid, failures, "the README's podman run")
        print(f"the README's podman run: {status}, hardened as it says")
    finally:
        podman("stop", name, check=False)
        process.wait(timeout=30)


def check_list_commands(podman, image, failures):
    """docs/containers.md's commands that bring the whole manifest list into
    podman, as written, in a fresh storage: the list then names every
    platform."""
    commands = readme.code_block(CONTAINERS_PAGE.read_text(), "## The manifest list under podman")
    shell = f'podman() {{ command {" ".join(podman.argv[2:])} "$@"; }}\n' + commands
    result = subprocess.run(["bash", "-c", shell], cwd=ROOT, capture_output=True, text=True,
                            env=dict(os.environ, **dict([podman.argv[1].split("=", 1)])))
    try:
        if failures.check(result.returncode == 0, f"{CONTAINERS_PAGE.name}'s manifest list "
                          f"commands: {result.stdout}{result.stderr}"):
            listed = platforms(json.loads(podman("manifest", "inspect", image)))
            failures.check(listed == sorted(PLATFORMS.values()),
                           f"{CONTAINERS_PAGE.name}'s manifest list holds {listed}")
            print(f"{CONTAINERS_PAGE.name}'s manifest list commands: {listed}")
    finally:
        podman("system", "reset", "--force", check=False)


def check_build(args, programs, work, failures):
    """scripts/image's build: what it built, the manifest list, and each
    half's platform in the archive. Its archives stay in build/image/ for
    the parts."""
    podman = Podman(work / "built")
    try:
        first, archive, image, printed = build(programs, work / "built")
        print(printed, end="")
        failures.check(set(first) == set(PLATFORMS), f"built {sorted(first)}, not the published "
                       f"architectures {sorted(PLATFORMS)}")
        manifest = json.loads(podman("manifest", "inspect", image))
        listed = platforms(manifest)
        failures.check(listed == sorted(PLATFORMS.values()), f"the manifest list holds {listed}, "
                       f"not the published architectures' {sorted(PLATFORMS.values())}")
        for in_list, in_config in archive_platforms(archive):
            failures.check(in_list == in_config, f"the image listed as {in_list} "
                           f"says it is {in_config}")
        check_debian_12(programs, ROOT / "build" / "image", failures)
    finally:
        podman("system", "reset", "--force", check=False)


def plant_other_source(debs, folder):
    """A package of the host's architecture in debs, left there by a build
    from other sources than the image's: scripts/image must take none of
    what it finds there."""
    (folder / "DEBIAN").mkdir(parents=True)
    (folder / "DEBIAN" / "control").write_text(
        f"Package: planted\nVersion: 1.0\nArchitecture: {HOST}\nMaintainer: nobody "
        "<nobody@example.org>\nDescription: a package of another source\n")
    (debs / HOST).mkdir(parents=True)
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(folder),
                    str(debs / HOST / f"planted_1.0_{HOST}.deb")], capture_output=True, check=True)
    (debs / "debian.sources").write_text("Types: deb\nURIs: http://example.org/other\n"
                                         "Suites: bookworm\nComponents: main\n")


def glibc_program(tree, arch):
    """arch's program built in tree against glibc, whatever the build
    machine's program links."""
    preset = architectures.by_debian()[arch]["preset"]
    folder = tree / f"build-{arch}-glibc"
    for argv in (["cmake", "--preset", preset, "-B", str(folder), "-DWORKBOOK_MUSL=OFF",
                  "-DWORKBOOK_TEST=OFF"],
                 ["cmake", "--build", str(folder), "--target", "workbook"]):
        result = subprocess.run(argv, cwd=tree, capture_output=True, text=True)
        if result.returncode != 0:
            raise support.NotSetUp(f"{shlex.join(argv)}:\n{result.stdout}{result.stderr}")
    return folder / "workbook.cgi"


def check_release(args, programs, work, failures):
    """scripts/image in a fresh copy, with no package downloaded yet, where
    this machine's apt reads another Debian release: the image is Debian
    12's all the same. Its first foreign half gets a glibc program, so that
    its C library is another than the build machine's program's: each half
    holds its own one's notice."""
    if os.geteuid() != 0:
        raise support.NotSetUp("not root: the machine's apt is changed in a mount namespace")
    tree = fresh_copy(ROOT, work / "tree")
    plant_other_source(tree / "build" / "image" / "debs", work / "planted")
    glibc_arch = next(iter(FOREIGN))
    programs = dict(programs, **{glibc_arch: glibc_program(tree, glibc_arch)})
    podman = Podman(work / "built")
    try:
        build(programs, work / "built", tree=tree, wrap=another_release(work))
        check_debian_12(programs, tree / "build" / "image", failures)
        check_security_updates(tree / "build" / "image", failures)
    finally:
        podman("system", "reset", "--force", check=False)


def archive_labels(archive):
    """Each image's labels in the OCI archive, by its architecture."""
    with tarfile.open(archive) as tar:
        def blob(digest):
            return json.load(tar.extractfile(f"blobs/{digest.replace(':', '/')}"))
        index = json.load(tar.extractfile("index.json"))
        found = {}
        for listed in index["manifests"]:
            for manifest in blob(listed["digest"]).get("manifests", []):
                config = blob(blob(manifest["digest"])["config"]["digest"])
                found[manifest["platform"]["architecture"]] = config["config"].get("Labels", {})
        return found


def check_sources(arch, rootfs, debs, failures):
    """Each status file names the package's source as its .deb does: a
    scanner matches Debian's advisories by source package (libc6's are
    glibc's)."""
    statuses = {}
    for path in (rootfs / "var" / "lib" / "dpkg" / "status.d").iterdir():
        fields = dict(re.findall(r"^([\w-]+): (.*)$", path.read_text(), re.M))
        statuses[fields.get("Package")] = fields.get("Source")
    for deb in sorted(debs.glob("*.deb")):
        name, source = (subprocess.run(["dpkg-deb", "--field", str(deb), field],
                                       capture_output=True, text=True).stdout.strip()
                        for field in ("Package", "Source"))
        if name in statuses and source:
            failures.check(statuses[name] == source, f"{arch}: the status file of {name} names "
                           f"{statuses[name]!r} as its source, the .deb {source!r}")
    failures.check(sorted(statuses) == sorted(image_packages.packages()),
                   f"{arch}: status files for {sorted(statuses)}, not the packages listed, "
                   f"{sorted(image_packages.packages())}")


def debian_fields(text):
    """The stanzas of a Debian control file (a Packages list, a status
    file), each {field: value}."""
    return [dict(re.findall(r"^([\w-]+): (.*)$", stanza, re.M)) for stanza in text.split("\n\n")]


def check_security_updates(work, failures):
    """The image's packages come with Debian 12's security updates: the
    lists scripts/image read in work hold Debian-Security's release for
    bookworm, and no package of any half is older than that suite gives it.
    Only a build that read its lists has them: one from a cache of packages
    reads none."""
    lists = work / "apt" / "lists"
    releases = {path: path.read_text(errors="replace") for path in lists.glob("*_InRelease")}
    security = [path for path, text in releases.items()
                if re.search(r"^Label: Debian-Security$", text, re.M)
                and re.search(r"^Codename: bookworm-security$", text, re.M)]
    if not failures.check(bool(security), f"scripts/image read no lists of Debian 12's security "
                          f"updates, only {sorted(path.name for path in releases)}"):
        return
    prefix = security[0].name.removesuffix("InRelease")
    for arch in PLATFORMS:
        offered = {}
        for listing in lists.glob(f"{prefix}main_binary-{arch}_Packages*"):
            text = subprocess.run(["/usr/lib/apt/apt-helper", "cat-file", str(listing)],
                                  capture_output=True, text=True, check=True).stdout
            offered.update((stanza["Package"], stanza["Version"])
                           for stanza in debian_fields(text) if "Package" in stanza)
        failures.check(bool(offered), f"{arch}: no Packages list of Debian 12's security updates")
        status = work / arch / "rootfs" / "var" / "lib" / "dpkg" / "status.d"
        for name in image_packages.packages():
            if name not in offered or not (status / name).is_file():
                continue
            held = debian_fields((status / name).read_text())[0]["Version"]
            newer = subprocess.run(["dpkg", "--compare-versions", held, "lt", offered[name]])
            failures.check(newer.returncode != 0, f"{arch}: the image holds {name} {held}; Debian "
                           f"12's security updates give {offered[name]}")


def check_debian_12(programs, work, failures):
    """What the README says each half scripts/image made in work holds of
    Debian: Debian 12's os-release, which the SBOM's package URLs name too;
    and the copyright of the C library its program links (musl's, or
    glibc's in libc6's), and no other's."""
    for arch in PLATFORMS:
        rootfs = work / arch / "rootfs"
        found = rootfs / "etc" / "os-release"
        release = found.read_text() if found.is_file() else "(none)"
        failures.check('VERSION_ID="12"' in release and "VERSION_CODENAME=bookworm" in release,
                       f"{arch}: the image's os-release is not Debian 12's:\n{release}")
        libc = json.loads((Path(programs[arch]).parent / "facts.json").read_text())["libc"]
        musl = (rootfs / "usr" / "share" / "doc" / "musl" / "copyright").is_file()
        failures.check(musl == (libc == "musl"), f"{arch}: a {libc} program, and musl's copyright "
                       f"{'shipped' if musl else 'missing'}")
        failures.check((rootfs / "usr" / "share" / "doc" / "libc6" / "copyright").is_file(),
                       f"{arch}: no libc6 copyright")
        check_sources(arch, rootfs, work / "debs" / arch, failures)
        notices = [rootfs / "usr/share/doc/workbook-cgi/LICENSE", *(
            rootfs / "usr/share/doc" / name / "copyright" for name in image_packages.packages())]
        failures.check(all(path.is_file() for path in notices), f"{arch}: the image lacks "
                       f"{[str(p.relative_to(rootfs)) for p in notices if not p.is_file()]}")
        failures.check((ROOT / "LICENSE").read_bytes() == notices[0].read_bytes(),
                       f"{arch}: the image's {notices[0].name} is not the program's")
    for arch, labels in archive_labels(work / f"workbook-cgi_{BUILD['version']}.tar").items():
        label = labels.get("org.opencontainers.image.licenses", "")
        missing = [licence for licence in {"MIT", *image_packages.packages().values()}
                   if licence not in label]
        failures.check(not missing, f"{arch}: the licences label {label!r} leaves out {missing}")
    sbom = json.loads((work / f"workbook-cgi_{BUILD['version']}.sbom.json").read_text())
    purls = [c["purl"] for c in sbom["components"] if "purl" in c]
    failures.check(purls and all("&distro=debian-12" in purl for purl in purls),
                   f"the SBOM's package URLs do not all name debian-12: {purls[:3]}")
    # Each package's licence as the image's package list gives it, the
    # program's MIT.
    listed = dict(image_packages.packages(), **{"workbook-cgi": "MIT"})
    for entry in sbom["components"]:
        licence = entry["licenses"][0]["expression"]
        failures.check(licence == listed.get(entry["name"]), f"the SBOM gives {entry['name']} the "
                       f"licence {licence}, the package list {listed.get(entry['name'])}")


def check_platforms(args, podman, image, body, work, failures):
    """Each half as the archive holds it: the foreign halves' files and
    programs, the sizes and stop signals; the archive loaded into a fresh
    storage, and docs/containers.md's manifest list commands."""
    golden = Path(args.golden).read_bytes()
    archive, _ = built_archive()
    for arch, (architecture, variant) in PLATFORMS.items():
        podman("pull", "--arch", architecture, *(["--variant", variant] if variant else []),
               f"oci-archive:{archive}")
        podman("tag", image, f"{image}-{arch}")
    # The pulls took the archive's name: it is the host's half again.
    podman("tag", f"{image}-amd64", image)
    for arch in FOREIGN:
        check_foreign(arch, image_tree(podman, f"{image}-{arch}", work / arch), golden, failures)
    for arch in PLATFORMS:
        size, layers, *stop_signal = podman(
            "image", "inspect", "--format",
            "{{.Size}} {{len .RootFS.Layers}} {{.Config.StopSignal}}",
            f"{image}-{arch}").split()
        size = int(size)
        stop_signal = "".join(stop_signal)
        print(f"{arch}: {size:,} bytes, {layers} layer(s), stop signal "
              f"{stop_signal or 'default (SIGTERM)'}")
        failures.check(stop_signal in ("", "SIGTERM"), f"{arch}: stop signal {stop_signal}")
        if arch == "amd64":
            failures.check(size <= IMAGE_LIMIT, f"amd64 image is {size:,} bytes, "
                           f"want at most {IMAGE_LIMIT:,}")
    fresh = Podman(work / "fresh")
    loaded = fresh("load", "--input", str(archive))
    failures.check(image in loaded, f"podman load of {archive}: {loaded}")
    print(f"podman load -i {archive.name}: {loaded.splitlines()[-1]}")
    fresh("system", "reset", "--force", check=False)
    check_list_commands(Podman(work / "list"), image, failures)


def check_serve(args, podman, image, body, work, failures):
    """The image as the README runs it: its process, the server tests'
    table, POSTs of every size, and mixed load under its memory bound."""
    port = servers.free_port()
    pid = run(podman, image, port, "workbook-test")
    check_process(pid, failures, "workbook-test")
    check_server("lighttpd", port, body, failures)
    check_posts("image", port, body, failures, 400, 16)
    load(port, body, pid, failures)


def check_hostile_table(args, podman, image, body, work, failures):
    """The hostile table, with a stand-in mounted in the program's place
    that notes each run and then becomes the image's own program; then a
    stop while that program still runs."""
    files, paths = own_files(image_tree(podman, image, work / "tree"))
    runs = stand_in_folder(work / "stand-in", args.stand_in, files[BUILD["program"]])
    port = servers.free_port()
    run(podman, image, port, "workbook-hostile", "--volume",
        f"{runs.parent}:{BUILD['program_folder']}")
    check_hostile("lighttpd", port, body, failures, runs,
                  {*files.values(), Path(args.stand_in).read_bytes()}, paths)
    podman("rm", "-f", "workbook-hostile")
    check_stop_mid_run(podman, image, body, runs, failures)


# The parts of this test after the build, each a CTest test of its own: it
# serves the image that the "build" part left, loaded into a storage of its
# own.
PARTS = {
    "platforms": check_platforms,
    "serve": check_serve,
    "hostile": check_hostile_table,
    "readme_run": lambda args, podman, image, body, work, failures:
        check_readme_run(podman, body, failures),
    "defaults": lambda args, podman, image, body, work, failures:
        check_defaults(podman, image, body, failures),
    "stop": lambda args, podman, image, body, work, failures:
        check_stop(podman, image, body, failures),
    "kube": lambda args, podman, image, body, work, failures:
        check_kube(podman, image, body, failures),
}


def main():
    args, programs = image_test_setup(__doc__, "podman's storage and runc", ("podman",),
                                      ("build", "release", *PARTS))
    part = args.part
    failures = support.Failures()
    # A short folder: podman refuses a run root of over 50 characters.
    work = Path(tempfile.mkdtemp(prefix=f"wbi-{part}-"))
    podman = Podman(work / "storage")
    try:
        if part == "release":
            check_release(args, programs, work, failures)
            return failures.report()
        if part == "build":
            check_build(args, programs, work, failures)
        else:
            _, image = load_built(podman)
            PARTS[part](args, podman, image, support.golden_body(args.golden), work, failures)
    except RuntimeError as error:
        failures.append(str(error))
    finally:
        podman("pod", "rm", "-af", "-t", "0", check=False)
        podman("rm", "-af", "-t", "0", check=False)
        podman("system", "reset", "--force", check=False)
        shutil.rmtree(work, ignore_errors=True)
    return failures.report()


if __name__ == "__main__":
    support.run(main)

# shellcheck shell=bash
# Finds missing tools and installs their Debian packages when run as root.
# Each need is CHECK:PACKAGE, where CHECK is a command name or a file path,
# which may be a glob.
# The *_needs arrays are read by the scripts that source this file, and by
# install_hint and package_needs.py through their names.
# shellcheck disable=SC2034

# What each script needs, in one place.
build_needs=(g++:g++ cmake:cmake make:make python3:python3)
# musl links the program; without it the build falls back to glibc.
musl_needs=("/usr/lib/$(uname -m)-linux-musl/libc.a:musl-dev")
windows_needs=(x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix
  /usr/lib/wine/wine64:wine64 /usr/src/googletest/CMakeLists.txt:googletest)
test_needs=(/usr/include/gtest/gtest.h:libgtest-dev valgrind:valgrind)
# The lint tests: the shell scripts, the C++ files' layout, the Python files;
# PyYAML reads the container manifests whose facts the README gives.
lint_needs=(shellcheck:shellcheck clang-format:clang-format flake8:flake8
  /usr/lib/python3/dist-packages/yaml/__init__.py:python3-yaml)
# What each server kind needs is in its record, deploy/servers.json, and
# what each cross build needs in packaging/architectures.json; python3 reads
# them. read_table_needs sets lighttpd_needs (scripts/serve's), server_needs
# (every kind's, with curl, and ip, which makes the loopback of a network
# namespace that the serve test uses) and cross_needs (each cross target's
# compiler, its qemu-user and its musl, a package of the foreign
# architecture, which dpkg must be told of first; and GoogleTest's sources).
# Where python3 is not installed yet they hold none of the tables' needs:
# call it again once it is.
read_table_needs() {
  local lib kind need
  lib=$(dirname "${BASH_SOURCE[0]}")
  lighttpd_needs=() server_needs=(curl:curl ip:iproute2)
  cross_needs=(/usr/src/googletest/CMakeLists.txt:googletest)
  command -v python3 >/dev/null || return 0
  while read -r kind need; do
    server_needs+=("$need")
    if [ "$kind" = lighttpd ]; then lighttpd_needs+=("$need"); fi
  done < <(python3 -c 'import json, sys
for record in json.load(open(sys.argv[1])):
    for need in record["needs"]:
        print(record["kind"], need)' "$lib/../../deploy/servers.json")
  mapfile -t -O 1 cross_needs < <(python3 "$lib/architectures.py" needs)
}
read_table_needs
e2e_needs=(chromium:chromium soffice:libreoffice-calc ssconvert:gnumeric
  /usr/share/fonts/truetype/liberation:fonts-liberation pdftoppm:poppler-utils
  node:nodejs npm:npm)
# The install test copies the tracked sources with git, and starts fcgiwrap
# with Debian's init script, which needs spawn-fcgi; the state tests save
# the stock servers with dpkg-repack; the policy-rc.d test waits on pgrep;
# the fcgiwrap test starts fcgiwrap on its socket as systemd would. The
# stock servers' own tools come with their packages, among server_needs.
package_needs=(lintian:lintian rpmbuild:rpm rpmlint:rpmlint git:git spawn-fcgi:spawn-fcgi unshare:util-linux
  dpkg-repack:dpkg-repack pgrep:procps systemd-socket-activate:systemd
  service:init-system-helpers)
# Debian's own Docker, its Compose, and podman's, for the image's Docker tests;
# PyYAML reads the Kubernetes manifest for the image tests; Debian's archive
# key checks the image's packages on any build machine.
image_needs=(podman:podman runc:runc catatonit:catatonit /usr/bin/docker:docker.io
  /usr/sbin/dockerd:docker.io docker-compose:docker-compose podman-compose:podman-compose
  /usr/lib/python3/dist-packages/yaml/__init__.py:python3-yaml
  /usr/share/keyrings/debian-archive-keyring.gpg:debian-archive-keyring)
# skopeo pushes the image to a registry, PyYAML reads where its signatures
# go; the registry test runs Debian's
# registry and signs with gpg.
publish_needs=(skopeo:skopeo python3:python3
  /usr/lib/python3/dist-packages/yaml/__init__.py:python3-yaml)
registry_needs=("${publish_needs[@]}" docker-registry:docker-registry gpg:gnupg)
# scripts/repository makes the APT and dnf indexes and signs with gpg and
# rpmsign; its tests install from them with apt and with dnf.
repository_needs=(apt-ftparchive:apt-utils createrepo_c:createrepo-c gpg:gnupg
  rpmsign:rpm python3:python3)
repository_test_needs=("${repository_needs[@]}" dnf:dnf rpmbuild:rpm)
# The fresh-root test makes a Debian root with mmdebstrap, enters it in
# namespaces of its own with unshare, and clones the tree into it from a git
# bundle.
fresh_needs=(mmdebstrap:mmdebstrap unshare:util-linux git:git)
bench_needs=(valgrind:valgrind wrk:wrk
  /usr/include/benchmark/benchmark.h:libbenchmark-dev)
# The fuzzer runtime of whichever clang Debian installs as clang++.
fuzz_needs=(clang++:clang
  "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-$(uname -m).a:libclang-rt-dev")

# install_hint CHECK...: one line that names what is missing and the command
# that installs it, for tests that skip; each CHECK is a need's command or
# path, or the package's own name.
install_hint() {
  local check array need package packages=()
  for check in "$@"; do
    package=
    for array in $(compgen -A variable | grep '_needs$'); do
      local -n needs=$array
      for need in "${needs[@]}"; do
        if [ "${need%%:*}" = "$check" ] || [ "${need#*:}" = "$check" ]; then
          package=${need#*:}
          break 2
        fi
      done
    done
    if [ -z "$package" ]; then
      echo "install_hint: no need of scripts/lib/packages.sh is $check" >&2
      return 1
    fi
    packages+=("$package")
  done
  echo "$* not found; install with: apt-get install --no-install-recommends" \
    "$(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++' | tr '\n' ' ' | sed 's/ $//')"
}

missing_packages() {
  local need check package missing=()
  for need in "$@"; do
    check=${need%%:*}
    package=${need#*:}
    if [ "${check#/}" != "$check" ]; then
      compgen -G "$check" >/dev/null && continue
    elif command -v "$check" >/dev/null 2>&1; then
      continue
    fi
    missing+=("$package")
  done
  echo "${missing[@]}"
}

# foreign_architectures PACKAGE...: the architectures the packages name
# (PACKAGE:ARCH) that dpkg is not told of yet, a line each.
foreign_architectures() {
  local package known
  known=$(dpkg --print-foreign-architectures)
  for package in "$@"; do
    [ "${package#*:}" = "$package" ] && continue
    echo "${package#*:}"
  done | awk -v known="$known" 'BEGIN { split(known, k, "\n"); for (i in k) seen[k[i]] = 1 }
    !seen[$0]++'
}

# install_notice GROUP PACKAGE...: what installing the packages does to the
# machine, as apt-get itself counts it (it asks and is told no), and how to
# undo it; returns 1 with apt-get's own words where it cannot say.
install_notice() {
  local group=$1
  shift
  local asked count download disk
  asked=$(LC_ALL=C apt-get install --assume-no --no-install-recommends "$@" 2>&1) || true
  count=$(sed -n 's/^.* upgraded, \([0-9]*\) newly installed.*$/\1/p' <<<"$asked")
  download=$(sed -n 's/^Need to get \(.*\) of archives\.$/\1/p' <<<"$asked")
  disk=$(sed -n 's/^After this operation, \(.*\) of additional disk space will be used\.$/\1/p' <<<"$asked")
  if [ -z "$count" ]; then
    echo "$group: apt-get cannot install $*:" >&2
    echo "$asked" >&2
    return 1
  fi
  echo "$group: installing $* and what they need: $count packages, ${download:-0 B} to download, ${disk:-0 B} on disk;" \
    "to undo: apt-mark auto $* && apt-get autoremove --purge"
}

# install_packages GROUP NEED...: installs what is missing, as root, once
# it has said what that does to the machine: the foreign architectures it
# adds to dpkg (for good: every later apt-get update fetches their indexes),
# then the count and sizes of the packages, each with its undo. Returns 1
# with a line naming the packages and the command when it cannot.
install_packages() {
  local group=$1
  shift
  local missing
  missing=$(missing_packages "$@")
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "$group: missing $missing; install with: sudo apt-get install --no-install-recommends $missing" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  local architectures architecture
  # shellcheck disable=SC2086 # package names, a word each: split on purpose
  architectures=$(foreign_architectures $missing | tr '\n' ' ' | sed 's/ $//')
  if [ -n "$architectures" ]; then
    echo "$group: adding the foreign architectures $architectures to dpkg for good: every later" \
      "apt-get update fetches their indexes; to undo, once nothing else needs them:" \
      "$(for architecture in $architectures; do
        printf "apt-get purge '?installed?architecture(%s)' && dpkg --remove-architecture %s; " \
          "$architecture" "$architecture"
      done | sed 's/; $//')"
    for architecture in $architectures; do
      dpkg --add-architecture "$architecture"
    done
    WORKBOOK_APT_UPDATED=
  fi
  if [ -z "${WORKBOOK_APT_UPDATED:-}" ]; then
    apt-get update -qq
    WORKBOOK_APT_UPDATED=1
  fi
  # shellcheck disable=SC2086 # package names, a word each: split on purpose
  install_notice "$group" $missing || return 1
  # Installing a server must not start it: Debian's scripts would have it
  # listen on port 80 of every interface. policy-rc.d says no, for this
  # install only, where the machine has none of its own. It is taken back
  # however the install ends (bash runs the subshell's EXIT trap on SIGINT
  # and SIGTERM too), or every later start of a service would be refused.
  local status=0
  (
    policy=/usr/sbin/policy-rc.d
    if [ ! -e "$policy" ]; then
      trap 'rm -f "$policy"' EXIT
      printf '#!/bin/sh\nexit 101\n' >"$policy"
      chmod 755 "$policy"
    fi
    # shellcheck disable=SC2086 # package names, a word each: split on purpose
    apt-get install -y -qq --no-install-recommends $missing >/dev/null
  ) || status=$?
  return $status
}

# require_packages GROUP NEED...: as install_packages, but stops the script.
require_packages() {
  install_packages "$@" || exit 1
}

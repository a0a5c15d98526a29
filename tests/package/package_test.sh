#!/usr/bin/env bash
# Installs the build into a staging folder and packages it as a .deb: where
# the files land and with which modes, that lintian finds nothing, that the
# packaged program writes the golden bytes and holds no build path, and that
# two clean builds in two folders give the same .deb, byte for byte. A cross
# build names its toolchain file, which cross-compiles for ARCHITECTURE, and
# the emulator that runs its program.
# Usage: package_test.sh BUILD_DIR GOLDEN ARCHITECTURE [TOOLCHAIN [EMULATOR...]]
set -eu
build=$(cd "$1" && pwd)
golden=$2
architecture=$3
toolchain=${4:-}
cross=()
[ -z "$toolchain" ] || cross=(--toolchain "$toolchain" "-DWORKBOOK_ARCH=$architecture")
shift 3
[ $# -gt 0 ] && shift
source=$(cd "$(dirname "$0")/../.." && pwd)
. "$source/tests/support/support.sh"
lintian_missing=
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM


# Where the build installs each file, from its facts.
facts=$build/facts.json
program=$(fact "$facts" program)
doc=$(fact "$facts" doc_folder)
# Each server kind's file: a conffile under /etc, an example elsewhere.
installed=$(python3 -c 'import json, sys
print(" ".join(kind["installed"] for kind in json.load(open(sys.argv[1]))["servers"].values()))' \
  "$facts")
conffiles='' examples=''
for file in $installed; do
  case $file in
    /etc/*) conffiles="$conffiles $file" ;;
    *) examples="$examples $file" ;;
  esac
done
overrides=$(fact "$facts" lintian_overrides)
changelog=$(fact "$facts" debian_changelog)
deb_version=$(fact "$facts" deb_version)

DESTDIR="$work/staged" cmake --install "$build" >/dev/null
for file in "$program" $conffiles "$doc/copyright" "$changelog"; do
  [ -f "$work/staged$file" ] || fail "cmake --install: no $file"
done
[ -x "$work/staged$program" ] || fail "installed program is not executable"

(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/*.deb)
# The name that the README installs: the Debian revision in it, and the
# target's architecture.
name=$(fact "$facts" package)_${deb_version}_$architecture.deb
[ "$(basename "$deb")" = "$name" ] || fail "package $(basename "$deb"), want $name"
[ "$(dpkg-deb -f "$deb" Version)" = "$deb_version" ] ||
  fail "Version: $(dpkg-deb -f "$deb" Version), want $deb_version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$architecture" ] ||
  fail "Architecture: $(dpkg-deb -f "$deb" Architecture), want $architecture"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\./, "", $NF); print $1, $2, $NF}' | sort -k3 >"$work/contents"
{
  echo "-rwxr-xr-x root/root $program"
  for file in $conffiles "$changelog" "$doc/copyright" $examples "$overrides"; do
    echo "-rw-r--r-- root/root $file"
  done
} | sort -k3 >"$work/want"
diff -u "$work/want" "$work/contents" || fail "package contents differ"
dpkg-deb -f "$deb" Maintainer | grep -q '@[a-z0-9-]*\.[a-z]' || fail "Maintainer has no mail domain"
# Suggests: one of the servers, as alternatives, then what each needs beside
# it (the first of each record's suggests is the server).
suggests=$(python3 -c 'import json, sys
named = [r["debian"]["suggests"] for r in json.load(open(sys.argv[1])) if "suggests" in r.get("debian", {})]
print(", ".join([" | ".join(n[0] for n in named), *(p for n in named for p in n[1:])]))' \
  "$source/deploy/servers.json")
[ "$(dpkg-deb -f "$deb" Suggests)" = "$suggests" ] ||
  fail "Suggests: $(dpkg-deb -f "$deb" Suggests), want $suggests"
dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles >"$work/conffiles"
# shellcheck disable=SC2086 # the paths under /etc, a word each: split on purpose
printf '%s\n' $conffiles | sort | diff -u - <(sort "$work/conffiles") ||
  fail "the files under /etc are not all conffiles"

# The maintainer scripts as the kinds' records fill them in.
if command -v shellcheck >/dev/null; then
  for script in prerm postrm; do
    dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - "./$script" >"$work/$script"
    # SC1091: the servers' own helpers, which only a machine with them has.
    shellcheck -s sh -e SC1091 "$work/$script" || fail "shellcheck finds faults in the .deb's $script"
  done
fi

if command -v lintian >/dev/null; then
  # lintian exits 1 for errors it found and 2 when it could not check.
  status=0
  # lintian leaves its ELF database (mldbm-elf-*) in TMPDIR: the trap takes
  # it with the rest.
  TMPDIR=$work lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || status=$?
  [ "$status" -le 1 ] || fail "lintian could not check the package (exit $status): $(cat "$work/lintian")"
  if grep -E '^[EW]: ' "$work/lintian"; then fail "lintian found errors or warnings"; fi
  [ "$status" -eq 0 ] || fail "lintian failed (exit $status): $(cat "$work/lintian")"
else
  lintian_missing=$(install_hint lintian)
fi

# A target that Fedora and RHEL do not ship has no .rpm: cpack refuses, and
# says why.
if [ "$(fact "$facts" fedora rpm)" = None ]; then
  if (cd "$build" && cpack -G RPM -B "$work/rpm" >"$work/rpm.out" 2>&1); then
    fail "cpack -G RPM made a package for a target with no RPM architecture"
  fi
  grep -q "no .rpm for this build" "$work/rpm.out" ||
    fail "cpack -G RPM failed without saying why: $(cat "$work/rpm.out")"
  if ls "$work"/rpm/*.rpm >/dev/null 2>&1; then fail "cpack -G RPM left $(ls "$work"/rpm/*.rpm)"; fi
fi

dpkg-deb -x "$deb" "$work/extracted"
"$@" "$work/extracted$program" </dev/null >"$work/response" ||
  fail "packaged program exited with status $?"
cmp "$golden" "$work/response" || fail "packaged program's bytes differ from $golden"
if grep -rlF -e "$build" -e "$source" "$work/extracted"; then
  fail "packaged files name a build or source path"
fi

# Two clean builds of the same sources in two other folders, the second
# under the umask of a cautious administrator: neither the folder nor the
# umask may show in the package.
for copy in one two; do
  mask=022
  [ "$copy" = two ] && mask=077
  (umask "$mask"
    cmake -S "$source" -B "$work/$copy" -DWORKBOOK_TEST=OFF -DCMAKE_BUILD_TYPE=Release \
      "${cross[@]}" >/dev/null
    cmake --build "$work/$copy" -j 2 >/dev/null
    cd "$work/$copy" && cpack -G DEB -B "$work/$copy/deb" >/dev/null)
done
cmp "$work"/one/deb/*.deb "$work"/two/deb/*.deb ||
  fail "two clean builds (umask 022 and 077) give different .deb files:" \
    "$(diff <(dpkg-deb -c "$work"/one/deb/*.deb) <(dpkg-deb -c "$work"/two/deb/*.deb))"
echo "ok: $(basename "$deb"), $(sha256sum "$deb" | cut -c1-16); clean builds alike: $(sha256sum "$work"/one/deb/*.deb | cut -c1-16)"
[ -z "$lintian_missing" ] || skip_or_fail "$lintian_missing"

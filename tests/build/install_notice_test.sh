#!/bin/sh
# scripts/lib/packages.sh's install_packages, with apt-get and dpkg stood in
# for by scripts that record each call: before it adds a foreign
# architecture it names each, with the commands that take it back, and
# before it installs it says what apt-get itself counts (the packages, the
# download, the disk space) and how to undo it; where apt-get cannot count,
# it stops with apt-get's own words and installs nothing. It runs in a mount namespace
# whose /usr/sbin is an empty tmpfs, where it writes its policy-rc.d, so the
# machine's own is never touched. Root only.
set -eu
. "$(dirname "$0")/../support/support.sh"
[ "$(id -u)" -eq 0 ] || skip_or_fail "not root: install_packages writes /usr/sbin/policy-rc.d"
command -v unshare >/dev/null || skip_or_fail "$(install_hint unshare)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/bin"
# The stubs write to the log that install_packages prints to, so its lines
# stand in the order things happened. dpkg knows armhf already.
cat >"$work/bin/dpkg" <<'EOF'
#!/bin/sh
echo "CALL dpkg $*" >>"$LOG"
if [ "$1" = --print-foreign-architectures ]; then echo armhf; fi
EOF
# apt-get answers --assume-no as it does, in numbers no other line holds;
# under REFUSE it cannot, as for a package no index holds.
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
echo "CALL apt-get $*" >>"$LOG"
case $* in
  *--assume-no*)
    if [ -n "${REFUSE:-}" ]; then
      echo "E: Unable to locate package musl-dev:s390x" >&2
      exit 100
    fi
    printf '%s\n' "The following NEW packages will be installed:" \
      "  g++-aarch64-linux-gnu musl-dev:arm64 musl-dev:armhf musl-dev:s390x" \
      "0 upgraded, 1093 newly installed, 0 to remove and 7 not upgraded." \
      "Need to get 1,234 MB of archives." \
      "After this operation, 5,432 MB of additional disk space will be used." \
      "Do you want to continue? [Y/n] N" "Abort."
    exit 1
    ;;
esac
EOF
chmod 755 "$work/bin/dpkg" "$work/bin/apt-get"

packages="g++-aarch64-linux-gnu musl-dev:arm64 musl-dev:armhf musl-dev:s390x"
# install_logged LOG VARIABLE=VALUE...: install_packages of the packages with
# the stubs, in the namespace, in an environment that also holds the
# variables given; its own status.
install_logged() {
  log=$1
  shift
  # shellcheck disable=SC2016 # the inner shells expand them, on purpose
  unshare --mount --propagation private sh -c '
    mount -t tmpfs tmpfs /usr/sbin
    bin=$1 log=$2 library=$3
    shift 3
    env PATH="$bin:$PATH" LOG="$log" "$@" bash -c ". \"\$0\"
      install_packages cross /none/g++:g++-aarch64-linux-gnu /none/arm64:musl-dev:arm64 \
        /none/armhf:musl-dev:armhf /none/s390x:musl-dev:s390x" "$library" >>"$log" 2>&1' \
    sh "$work/bin" "$log" "$workbook_source/scripts/lib/packages.sh" "$@"
}

# A script that has run apt-get update already says so; a new architecture
# needs another all the same.
install_logged "$work/log" WORKBOOK_APT_UPDATED=1 || fail "install_packages failed: $(cat "$work/log")"

# line_of TEXT: the number of the log's first line holding TEXT, or 0.
line_of() {
  grep -nF -- "$1" "$work/log" | head -n 1 | cut -d: -f1 | grep . || echo 0
}

# Each case: what must be said, and the call it must come before.
while IFS='|' read -r said before; do
  at=$(line_of "$said") done_at=$(line_of "$before")
  [ "$at" -gt 0 ] || fail "install_packages never said '$said':
$(cat "$work/log")"
  [ "$done_at" -gt 0 ] || fail "install_packages never ran '$before':
$(cat "$work/log")"
  [ "$at" -lt "$done_at" ] || fail "install_packages said '$said' only after '$before':
$(cat "$work/log")"
done <<EOF
the foreign architectures arm64 s390x to dpkg for good|CALL dpkg --add-architecture
apt-get purge '?installed?architecture(arm64)' && dpkg --remove-architecture arm64|CALL dpkg --add-architecture
apt-get purge '?installed?architecture(s390x)' && dpkg --remove-architecture s390x|CALL dpkg --add-architecture
CALL dpkg --add-architecture|CALL apt-get update
CALL apt-get update|CALL apt-get install --assume-no
installing $packages and what they need|CALL apt-get install -y
1093 packages, 1,234 MB to download, 5,432 MB on disk|CALL apt-get install -y
to undo: apt-mark auto $packages && apt-get autoremove --purge|CALL apt-get install -y
EOF
if grep -q "add-architecture armhf" "$work/log"; then
  fail "install_packages added armhf, which dpkg knew: $(cat "$work/log")"
fi
grep -qF "CALL apt-get install -y -qq --no-install-recommends $packages" "$work/log" ||
  fail "install_packages did not install $packages: $(cat "$work/log")"

if install_logged "$work/refused" REFUSE=1; then
  fail "install_packages went on where apt-get could not count: $(cat "$work/refused")"
fi
grep -qF "E: Unable to locate package musl-dev:s390x" "$work/refused" ||
  fail "install_packages withheld apt-get's own words: $(cat "$work/refused")"
if grep -qF "CALL apt-get install -y" "$work/refused"; then
  fail "install_packages installed what apt-get could not count: $(cat "$work/refused")"
fi
echo "ok: the architectures, the count and sizes apt-get gave, and their undo, said before each change;" \
  "apt-get's refusal said, and nothing installed"

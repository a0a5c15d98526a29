#!/bin/sh
# scripts/lib/packages.sh's install_packages, with apt-get stood in for: the
# policy-rc.d that keeps a server it installs from starting is there while
# apt-get runs, and gone after it, whether apt-get succeeds, fails, or is
# interrupted or stopped (Ctrl-C's SIGINT or a SIGTERM, to the whole process
# group). Each case
# runs in a mount namespace whose /usr/sbin is an empty tmpfs, so the
# machine's own is never touched. Root only.
set -eu
. "$(dirname "$0")/../support/support.sh"
[ "$(id -u)" -eq 0 ] || skip_or_fail "not root: install_packages writes /usr/sbin/policy-rc.d"
command -v unshare >/dev/null || skip_or_fail "$(install_hint unshare)"


# case_of STUB: install_packages with apt-get as STUB (a shell function's
# body; its count of what an install takes answered as apt-get does), in its
# own session; prints what the stub saw of policy-rc.d, the
# status, and whether policy-rc.d was left behind.
case_of() {
  # shellcheck disable=SC2016 # the inner shell expands them, on purpose
  unshare --mount --propagation private sh -c '
    mount -t tmpfs tmpfs /usr/sbin
    setsid bash -c ". \"\$0\"
      apt-get() {
        case \"\$*\" in *--assume-no*)
          echo \"0 upgraded, 1 newly installed, 0 to remove and 0 not upgraded.\"; return 1 ;;
        esac
        $1
      }
      status=0
      WORKBOOK_APT_UPDATED=1 install_packages test /nonexistent/check:not-a-package || status=\$?
      echo status \$status" "$0" >"$2/out" 2>&1 &
    session=$!
    wait $session || true
    # What the signal left of the session ends on its own, its traps run.
    tries=0
    while pgrep -s $session >/dev/null && [ $tries -lt 50 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    [ -e /usr/sbin/policy-rc.d ] && echo left >>"$2/out"
    true' "$workbook_source/scripts/lib/packages.sh" "$1" "$work"
  cat "$work/out"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
seen='grep -q "exit 101" /usr/sbin/policy-rc.d && echo refused >&2'
for stub in "$seen; return 0" "$seen; return 100" "$seen; kill -INT 0; sleep 5" \
  "$seen; kill -TERM 0; sleep 5"; do
  out=$(case_of "$stub")
  case $out in
    *left*) fail "apt-get as '$stub' left /usr/sbin/policy-rc.d behind: $out" ;;
  esac
  case $out in
    *refused*) ;;
    *) fail "apt-get as '$stub' ran without the policy-rc.d that refuses starts: $out" ;;
  esac
  case $stub in
    *"return 0") [ "$(echo "$out" | tail -n 1)" = "status 0" ] || fail "a good install ended: $out" ;;
    *"return 100") [ "$(echo "$out" | tail -n 1)" = "status 100" ] || fail "apt-get's failure was not returned: $out" ;;
  esac
done
echo "ok: policy-rc.d refuses starts during the install and is gone after it, interrupted or not"

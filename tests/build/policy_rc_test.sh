#!/bin/sh
# scripts/lib/packages.sh's install_packages, with apt-get stood in for: the
# policy-rc.d that keeps a server it installs from starting is there while
# apt-get runs, and gone after it, whether apt-get succeeds, fails, or is
# interrupted or stopped (Ctrl-C's SIGINT or a SIGTERM, to the whole process
# group); and a machine's own policy-rc.d is left as it is. Each case
# runs in a mount namespace whose /usr/sbin is an empty tmpfs, so the
# machine's own is never touched. Root only.
set -eu
. "$(dirname "$0")/../support/support.sh"
[ "$(id -u)" -eq 0 ] || skip_or_fail "not root: install_packages writes /usr/sbin/policy-rc.d"
command -v unshare >/dev/null || skip_or_fail "$(install_hint unshare)"


# case_of STUB [OWN]: install_packages with apt-get as STUB (a shell
# function's body; its count of what an install takes answered as apt-get
# does), in its own session, on a machine whose own policy-rc.d holds OWN
# (none if not given); prints what the stub saw of policy-rc.d, the status,
# and whether policy-rc.d was left behind ("left") or, where the machine has
# its own, whether that one is there as it was ("kept").
case_of() {
  # shellcheck disable=SC2016 # the inner shell expands them, on purpose
  unshare --mount --propagation private sh -c '
    mount -t tmpfs tmpfs /usr/sbin
    if [ -n "$3" ]; then
      printf "%s\n" "$3" >/usr/sbin/policy-rc.d
      chmod 755 /usr/sbin/policy-rc.d
    fi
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
    if [ -z "$3" ]; then
      [ -e /usr/sbin/policy-rc.d ] && echo left >>"$2/out"
    elif [ "$(cat /usr/sbin/policy-rc.d 2>/dev/null)" = "$3" ]; then
      echo kept >>"$2/out"
    fi
    true' "$workbook_source/scripts/lib/packages.sh" "$1" "$work" "${2:-}"
  cat "$work/out"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# As invoke-rc.d asks it, for a server's start: run, and 101 says no (a
# policy-rc.d it cannot run says nothing, and the start goes ahead).
seen='/usr/sbin/policy-rc.d lighttpd start; [ $? -eq 101 ] && echo refused >&2'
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
# A chroot's or a container's own policy-rc.d is the machine's: the install
# neither replaces it nor removes it.
own='#!/bin/sh
# the machine'"'"'s own
exit 0'
out=$(case_of "grep -q 'the machine' /usr/sbin/policy-rc.d && echo own >&2; return 0" "$own")
case $out in
  *own*kept*) ;;
  *) fail "the install replaced or removed the machine's own policy-rc.d: $out" ;;
esac
echo "ok: policy-rc.d refuses starts during the install and is gone after it, interrupted or not;" \
  "the machine's own stays"

#!/bin/sh
# scripts/serve on a free port, from a checkout that the server's account
# cannot enter: says where it serves once the server answers, answers with
# the golden response on 127.0.0.1 alone, refuses a port in use with one
# line, and leaves nothing running, nothing of its state and nothing the
# server's account owns after SIGTERM; with --bind it serves on the IPv6
# loopback address, and refuses an address the machine does not have with
# one line. A stop asked for by SIGTERM, SIGINT or SIGHUP exits 0,
# whatever its server's status, and a second signal does not cut it short;
# a signal it was started with ignored stays ignored; a server that exits
# on its own gives a non-zero status. Without --port, in a network
# namespace of its own, it serves the address the README's first lines give.
# Usage: serve_test.sh PROGRAM GOLDEN
set -eu
program=$1
golden=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/support/support.sh"
work=$(mktemp -d)
pid=
pid6=
server=
state=
cleanup() {
  status=$?
  # What scripts/serve said, beside a failed check.
  if [ "$status" -ne 0 ]; then
    for out in "$work"/*.out; do
      [ -f "$out" ] && { echo "--- ${out##*/}"; cat "$out"; } >&2
    done
  fi
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  if [ -n "$pid6" ]; then kill "$pid6" 2>/dev/null || true; fi
  # A server that scripts/serve left behind, with its CGI children: killed,
  # as the slow one below ignores SIGTERM until the test lets it stop (no
  # "--": dash's kill reads that as a PID).
  if [ -n "$server" ]; then kill -KILL "-$server" 2>/dev/null || true; fi
  # Its state folder, where it left it.
  if [ -n "$state" ]; then rm -rf "$state"; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
# listening PORT: the addresses that listen on PORT, in one line.
listening() {
  PYTHONPATH="$root/scripts/lib" python3 -c 'import servers, sys
print(*sorted(servers.listening_addresses(int(sys.argv[1]))))' "$1"
}
# ignoring PID NUMBER: whether process PID ignores signal NUMBER, by its
# SigIgn mask, in hex, whose lowest bit is signal 1's.
ignoring() {
  mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null)
  [ $(((0x${mask:-0} >> ($2 - 1)) & 1)) -eq 1 ]
}
# server_of PID: the server that scripts/serve, PID, runs.
# gone PID: whether process PID is gone, or only a zombie, within 5 s: a
# server scripts/serve left behind still runs after that.
gone() {
  tries=0
  while [ -e "/proc/$1" ] && [ "$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null)" != Z ]; do
    tries=$((tries + 1))
    [ $tries -lt 50 ] || return 1
    sleep 0.1
  done
}

server_of() {
  # The kernel ends the list with a space, which no kill takes in a PID.
  children=$(cat "/proc/$1/task/$1/children" 2>/dev/null)
  echo "${children%% *}"
}

command -v curl >/dev/null || skip_or_fail "$(install_hint curl)"
# Each request bounded: one that hangs fails the step that made it, with
# what scripts/serve said, not the whole test at CTest's timeout.
curl() { command curl --max-time 10 "$@"; }
[ -x /usr/sbin/lighttpd ] || skip_or_fail "$(install_hint /usr/sbin/lighttpd)"
golden_body "$golden" >"$work/golden_body"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# A copy of the checkout in a folder of mode 0700, as a clone of root's in
# /root is: the server's account (www-data, for root) cannot enter it. The
# program and its build's facts go in its build/.
private=$work/private
checkout=$private/checkout
mkdir -m 700 "$private"
mkdir -p "$checkout/build"
tar -C "$root" --exclude=./.git --exclude='./build*' --exclude=node_modules -cf - . | tar -C "$checkout" -xf -
cp "$program" "$(dirname "$program")/facts.json" "$checkout/build/"
# lighttpd, held back until the test lets it start, so that what
# scripts/serve says before its server answers can be seen.
mkdir "$work/bin"
cat >"$work/bin/lighttpd" <<EOF
#!/bin/sh
: >"$work/reached"
while [ ! -e "$work/gate" ]; do sleep 0.05; done
exec /usr/sbin/lighttpd "\$@"
EOF
chmod 755 "$work/bin/lighttpd"
# Run from the program's own folder, --program given relative to it, as a
# user would: not the checkout's top; with a temp folder of mode 0700, as
# root's often is, which the server's account cannot enter either.
(cd "$checkout/build" && PATH="$work/bin:$PATH" TMPDIR="$private" exec "$checkout/scripts/serve" \
  --program ./workbook.cgi --port "$port") >"$work/serve.out" 2>&1 &
pid=$!
# waiting WHAT CHECK...: waits up to 30 s for CHECK, scripts/serve running.
waiting() {
  what=$1
  shift
  tries=0
  until "$@"; do
    kill -0 "$pid" 2>/dev/null || fail "scripts/serve exited before $what"
    tries=$((tries + 1))
    [ $tries -lt 300 ] || fail "scripts/serve: not $what after 30 s"
    sleep 0.1
  done
}
waiting "it started lighttpd, run from its folder in a checkout of mode 0700" test -e "$work/reached"
if grep -q "open http" "$work/serve.out"; then
  fail "it says where it serves before its server started: $(cat "$work/serve.out")"
fi
: >"$work/gate"
waiting "it said where it serves" grep -q "open http" "$work/serve.out"
server=$(server_of "$pid")
[ -n "$server" ] || fail "it says where it serves, but runs no server"
curl -s -o /dev/null "http://127.0.0.1:$port/" ||
  fail "it says where it serves, but nothing answers on port $port"
grep -q "http://127.0.0.1:$port/workbook.xls" "$work/serve.out" || fail "address not printed"
state=$(sed -n 's|^  log: \(.*\)/error\.log .*|\1|p' "$work/serve.out")
[ -d "$state" ] || fail "it names no folder of its log: $(cat "$work/serve.out")"
listening=$(listening "$port")
[ "$listening" = 127.0.0.1 ] || fail "by default it listens on $listening, want 127.0.0.1 alone"

for path in /workbook.xls /cgi-bin/workbook.cgi; do
  curl -s -D "$work/headers" -o "$work/body" "http://127.0.0.1:$port$path"
  head -n 1 "$work/headers" | grep -q '^HTTP/1.1 200 ' || fail "$path: $(head -n 1 "$work/headers")"
  grep -qi '^content-type: application/vnd.ms-excel' "$work/headers" || fail "$path: no media type"
  cmp "$work/golden_body" "$work/body" || fail "$path: body differs from the golden body"
done

if "$root/scripts/serve" --program "$program" --port "$port" >"$work/second.out" 2>&1; then
  fail "a second scripts/serve on port $port succeeded"
fi
if [ "$(wc -l <"$work/second.out")" -ne 1 ] || ! grep -q "port $port" "$work/second.out"; then
  fail "port in use: want one line naming port $port, got: $(cat "$work/second.out")"
fi

kill -TERM "$pid"
wait "$pid" || fail "scripts/serve exited with status $? on SIGTERM"
pid=
gone "$server" || fail "its server, process $server, still runs after SIGTERM"
server=
if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
  fail "port $port still answers after SIGTERM"
fi
[ ! -e "$state" ] || fail "its folder $state is left after SIGTERM: $(ls -la "$state")"
if id www-data >/dev/null 2>&1; then
  owned=$(find "$private" -user www-data)
  [ -z "$owned" ] || fail "left owned by www-data in the checkout: $owned"
fi

# 192.0.2.1 is a documentation address: no machine has it, and binding to it
# sends nothing anywhere.
# Each refusal comes at once: one that serves instead took another address,
# and is stopped after 10 s.
status=0
timeout 10 "$root/scripts/serve" --program "$program" --port "$port" --bind 192.0.2.1 >"$work/absent.out" 2>&1 || status=$?
[ "$status" -ne 124 ] || fail "--bind 192.0.2.1: still serving after 10 s: $(cat "$work/absent.out")"
[ "$status" -eq 1 ] || fail "--bind 192.0.2.1: exit status $status, want 1"
if [ "$(wc -l <"$work/absent.out")" -ne 1 ] || ! grep -q "192.0.2.1" "$work/absent.out"; then
  fail "--bind 192.0.2.1: want one line naming it, got: $(cat "$work/absent.out")"
fi
status=0
timeout 10 "$root/scripts/serve" --program "$program" --bind not-an-address >"$work/bad.out" 2>&1 || status=$?
[ "$status" -ne 124 ] || fail "--bind not-an-address: still serving after 10 s: $(cat "$work/bad.out")"
[ "$status" -eq 2 ] || fail "--bind not-an-address: exit status $status, want 2"

if python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null; then
  # Started as from a terminal, with SIGINT not ignored as a shell's
  # background job has it, so that Ctrl-C's signal stops it; and as under
  # nohup, SIGHUP ignored, so that a closed terminal does not.
  python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
signal.signal(signal.SIGHUP, signal.SIG_IGN)
os.execv(sys.argv[1], sys.argv[1:])' "$root/scripts/serve" --program "$program" --port "$port" \
    --bind ::1 >"$work/serve6.out" 2>&1 &
  pid6=$!
  # It says where it serves once the server answers there.
  serving6() {
    tries=0
    until "$@"; do
      kill -0 "$pid6" 2>/dev/null || fail "scripts/serve --bind ::1 exited before it served: $(cat "$work/serve6.out")"
      tries=$((tries + 1))
      [ $tries -lt 300 ] || fail "scripts/serve --bind ::1: no $* after 30 s"
      sleep 0.1
    done
  }
  serving6 grep -q "open http" "$work/serve6.out"
  grep -q "http://\[::1\]:$port/workbook.xls" "$work/serve6.out" ||
    fail "--bind ::1: it does not say it serves on [::1]: $(cat "$work/serve6.out")"
  serving6 curl -s -g -o /dev/null "http://[::1]:$port/"
  grep -q "http://\[::1\]:$port/workbook.xls" "$work/serve6.out" ||
    fail "--bind ::1: address not printed with brackets: $(cat "$work/serve6.out")"
  if grep -q "other machines" "$work/serve6.out"; then
    fail "--bind ::1: a loopback address is called reachable from other machines"
  fi
  curl -s -g -o "$work/body6" "http://[::1]:$port/workbook.xls"
  cmp "$work/golden_body" "$work/body6" || fail "[::1]: body differs from the golden body"
  server=$(server_of "$pid6")
  state=$(sed -n 's|^  log: \(.*\)/error\.log .*|\1|p' "$work/serve6.out")
  kill -HUP "$pid6"
  curl -s -g -o "$work/body6" "http://[::1]:$port/workbook.xls" ||
    fail "--bind ::1: started with SIGHUP ignored, it stopped serving on SIGHUP"
  # SIGHUP is signal 1.
  ignoring "$pid6" 1 ||
    fail "--bind ::1: started with SIGHUP ignored, it no longer ignores it"
  kill -INT "$pid6"
  wait "$pid6" || fail "scripts/serve --bind ::1 exited with status $? on SIGINT (Ctrl-C)"
  pid6=
  gone "$server" || fail "its server, process $server, still runs after SIGINT"
  server=
  [ ! -e "$state" ] || fail "its folder $state is left after SIGINT"
else
  skip_or_fail "no IPv6 loopback address here: --bind ::1 not tried"
fi

# A server slow to stop, which exits 1 when it does, once the test lets it:
# SIGHUP (a closed terminal) stops it, a second signal meanwhile does not
# cut that short, and the stop that was asked for exits 0.
mkdir "$work/slow"
cat >"$work/slow/lighttpd" <<EOF
#!/bin/sh
trap ': >"$work/stopping"; while [ ! -e "$work/release" ]; do sleep 0.05; done; wait; : >"$work/stopped"; exit 1' TERM
/usr/sbin/lighttpd "\$@" &
wait
EOF
chmod 755 "$work/slow/lighttpd"
# Each run writes a file of its own: one run's lines, read before the
# next run's shell has emptied the file, would start the checks too soon.
(PATH="$work/slow:$PATH" exec "$root/scripts/serve" --program "$program" --port "$port") >"$work/slow.out" 2>&1 &
pid=$!
waiting "it said where it serves, its server slow to stop" grep -q "open http" "$work/slow.out"
server=$(server_of "$pid")
state=$(sed -n 's|^  log: \(.*\)/error\.log .*|\1|p' "$work/slow.out")
kill -HUP "$pid"
waiting "it began to stop its server on SIGHUP" test -e "$work/stopping"
# SIGTERM is signal 15: ignored from the first stopping signal on, so
# that the one sent next cannot end it before its server.
ignoring "$pid" 15 || fail "stopping its server on SIGHUP, it does not ignore SIGTERM"
kill -TERM "$pid"
: >"$work/release"
status=0
wait "$pid" || status=$?
pid=
[ -e "$work/stopped" ] || fail "a SIGTERM while it stopped its server on SIGHUP cut that short (status $status)"
[ "$status" -eq 0 ] || fail "scripts/serve exited with status $status on SIGHUP, its server's status 1, want 0"
gone "$server" || fail "its server, process $server, still runs after SIGHUP"
server=

# A server that exits on its own, with status 0: scripts/serve says so and
# fails. No request is made, so no CGI child holds up lighttpd's SIGTERM.
"$root/scripts/serve" --program "$program" --port "$port" >"$work/own.out" 2>&1 &
pid=$!
waiting "it said where it serves" grep -q "open http" "$work/own.out"
server=$(server_of "$pid")
kill -TERM "$server"
status=0
wait "$pid" || status=$?
pid=
server=
[ "$status" -ne 0 ] || fail "its server exited on its own, and scripts/serve exited with status 0"
grep -q "lighttpd exited with status 0" "$work/own.out" ||
  fail "its server exited on its own, and scripts/serve did not say so: $(cat "$work/own.out")"

# The defaults, as the README's first lines give them, where no other
# server can hold the port: a network namespace with its own loopback.
readme_url=$(sed -n 's|.*open \(http://[^ ]*\)$|\1|p' "$root/README.md" | head -n 1)
[ -n "$readme_url" ] || fail "README.md gives no address to open"
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
  skip_or_fail "the defaults need root, unshare and ip for a network namespace ($(install_hint ip))"
fi
export root program work readme_url
# The inner shell expands its own variables, from the environment.
# shellcheck disable=SC2016
unshare --net sh -c '
  ip link set lo up
  "$root/scripts/serve" --program "$program" >"$work/default.out" 2>&1 &
  server=$!
  trap '"'"'kill "$server" 2>/dev/null'"'"' EXIT
  tries=0
  until grep -q "open http" "$work/default.out"; do
    kill -0 "$server" 2>/dev/null || exit 3
    tries=$((tries + 1))
    [ $tries -lt 300 ] || exit 4
    sleep 0.1
  done
  # It says where it serves; that must be the README'"'"'s.
  grep -q "open $readme_url\$" "$work/default.out" || exit 5
  tries=0
  until curl --max-time 10 -s -o "$work/default_body" "$readme_url"; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || exit 6
    sleep 0.05
  done
  port=${readme_url#http://127.0.0.1:}
  PYTHONPATH="$root/scripts/lib" python3 -c "import servers, sys
print(*sorted(servers.listening_addresses(int(sys.argv[1]))))" "${port%%/*}" >"$work/default_listening"
  kill -TERM "$server"
  wait "$server"
  status=$?
  trap - EXIT
  exit $status' || fail "scripts/serve without --port or --bind did not serve $readme_url (status $?): $(cat "$work/default.out")"
cmp "$work/golden_body" "$work/default_body" || fail "$readme_url: body differs from the golden body"

# --bind 0.0.0.0 serves every interface, and says that other machines reach
# it: tried in a network namespace of its own, whose only interface is its
# loopback, so that no other machine could.
# shellcheck disable=SC2016
unshare --net sh -c '
  ip link set lo up
  "$root/scripts/serve" --program "$program" --bind 0.0.0.0 --port 8080 >"$work/all.out" 2>&1 &
  server=$!
  trap '"'"'kill "$server" 2>/dev/null'"'"' EXIT
  # Its last line said, it answers the first request.
  tries=0
  until grep -q "Ctrl-C stops the server" "$work/all.out"; do
    kill -0 "$server" 2>/dev/null || exit 3
    tries=$((tries + 1))
    [ $tries -lt 300 ] || exit 4
    sleep 0.1
  done
  curl --max-time 10 -s -o "$work/all_body" http://127.0.0.1:8080/workbook.xls || exit 5
  PYTHONPATH="$root/scripts/lib" python3 -c "import servers
print(*sorted(servers.listening_addresses(8080)))" >"$work/all_listening"
  kill -TERM "$server"
  wait "$server"' || fail "scripts/serve --bind 0.0.0.0 did not serve (status $?): $(cat "$work/all.out")"
grep -q "reachable from other machines" "$work/all.out" ||
  fail "--bind 0.0.0.0: it does not say that other machines reach it: $(cat "$work/all.out")"
[ "$(cat "$work/all_listening")" = 0.0.0.0 ] ||
  fail "--bind 0.0.0.0: it listens on $(cat "$work/all_listening"), want 0.0.0.0"
cmp "$work/golden_body" "$work/all_body" || fail "--bind 0.0.0.0: body differs from the golden body"
[ "$(cat "$work/default_listening")" = 127.0.0.1 ] ||
  fail "by default it listens on $(cat "$work/default_listening"), want 127.0.0.1 alone"
echo ok

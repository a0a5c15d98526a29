#!/bin/bash
# The README's first command in a fresh root: scripts/serve --port PORT,
# started in CLONE, installs what it needs, builds, says where it serves,
# answers /workbook.xls with exactly the bytes of BODY, stops on SIGTERM to
# its PID, and leaves no process of its own behind. Run by
# fresh_root_test.py as the first process of the root's PID namespace, so
# that any other process there is one the server left. Ends on one line
# that says what went wrong, after what scripts/serve said.
# Usage: fresh_root_serve.sh CLONE PORT BODY
set -u
clone=$1
port=$2
body=$3
said=/tmp/serve.out
pid=
wrong() {
  tail -n 30 "$said" 2>/dev/null
  echo "$*"
  [ -z "$pid" ] || kill "$pid" 2>/dev/null
  exit 1
}

cd "$clone" || wrong "no clone at $clone"
scripts/serve --port "$port" >"$said" 2>&1 &
pid=$!
address=http://127.0.0.1:$port/workbook.xls
# It installs and builds first: minutes on a fresh machine.
tries=0
until grep -q "^Serving workbook.cgi; open $address\$" "$said"; do
  kill -0 "$pid" 2>/dev/null || { pid=; wrong "scripts/serve --port $port exited before it said it serves $address"; }
  tries=$((tries + 1))
  [ $tries -lt 6000 ] || wrong "scripts/serve --port $port did not say it serves $address in 600 s"
  sleep 0.1
done
# It says where it serves once the server answers there.
curl -s -o /tmp/body "$address" || wrong "no answer from $address once scripts/serve said it serves there"
cmp "$body" /tmp/body || wrong "$address: the body is not the golden response's"
kill -TERM "$pid"
wait "$pid"
status=$?
stopped=$pid
pid=
[ "$status" -eq 0 ] || wrong "scripts/serve exited with status $status on SIGTERM"
# Every process left in the namespace but this one, read without starting
# another.
left=
for process in /proc/[0-9]*; do
  [ "${process#/proc/}" = $$ ] && continue
  [ -r "$process/cmdline" ] || continue
  command=
  read -r -d '' command <"$process/cmdline" || true
  left="$left ${process#/proc/}:${command:-?}"
done
[ -z "$left" ] || wrong "after SIGTERM to scripts/serve ($stopped), still running:$left"
echo "ok: scripts/serve --port $port served $address, and stopped on SIGTERM leaving nothing"

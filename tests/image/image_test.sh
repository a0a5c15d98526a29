#!/bin/sh
# scripts/image twice gives the same image ID, under 3 MB. The image, run
# read-only with no capabilities and no new privileges as its non-root user,
# serves the golden body at both addresses; so does deploy/kubernetes.yaml
# under podman kube play. Both run on the host's network bound to 127.0.0.1
# and a free port: never a bridge network or a published port. Everything
# the test makes lives in its own podman storage, removed at the end.
# Usage: image_test.sh PROGRAM GOLDEN
set -eu
program=$1
golden=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/support/support.sh"
[ "$(id -u)" -eq 0 ] || skip_or_fail "not root: podman's storage and runc need root here"
command -v podman >/dev/null || skip_or_fail "podman not found; install with: apt-get install podman runc catatonit"

work=$(mktemp -d)
storage=$work/storage
podman_in() {
  env CONTAINERS_CONF="$root/build/image/containers.conf" podman --root "$storage" \
    --runroot "$storage/run" "$@"
}
cleanup() {
  podman_in pod rm -af -t 0 >/dev/null 2>&1 || true
  podman_in rm -af -t 0 >/dev/null 2>&1 || true
  podman_in system reset -f >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

export WORKBOOK_IMAGE_STORAGE=$storage
"$root/scripts/image" --program "$program" >"$work/first" || fail "scripts/image failed: $(cat "$work/first")"
"$root/scripts/image" --program "$program" >"$work/second" || fail "scripts/image failed the second time"
first=$(awk 'NR == 1 {print $NF}' "$work/first")
second=$(awk 'NR == 1 {print $NF}' "$work/second")
[ "$first" = "$second" ] || fail "two builds gave two image IDs: $first, $second"
image=$(awk 'NR == 1 {sub(":$", "", $2); print $2}' "$work/first")
size=$(podman_in image inspect --format '{{.Size}}' "$image")
[ "$size" -lt 3000000 ] || fail "image is $size bytes, want under 3 MB"
archive=$(sed -n 's/^saved as \([^:]*\):.*/\1/p' "$work/first")
tar -tf "$archive" | grep -qx manifest.json || fail "no loadable archive at $archive"
echo "image $image: ID $first, $size bytes, $(podman_in image inspect --format '{{len .RootFS.Layers}}' "$image") layers"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# check_serving NAME: the container NAME answers at both addresses with the
# golden body and media type, as uid 10001, with no capability at all.
check_serving() {
  tries=0
  until curl -s -o /dev/null "http://127.0.0.1:$port/workbook.xls"; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || fail "$1: no answer on port $port after 10 s"
    sleep 0.1
  done
  for path in /workbook.xls /cgi-bin/workbook.cgi; do
    curl -s -D "$work/headers" -o "$work/body" "http://127.0.0.1:$port$path"
    grep -qi '^content-type: application/vnd.ms-excel' "$work/headers" || fail "$1 $path: no media type"
    golden_body "$golden" | cmp -s - "$work/body" || fail "$1 $path: body differs from the golden body"
  done
  pid=$(podman_in inspect --format '{{.State.Pid}}' "$1")
  grep -q '^Uid:[[:space:]]*10001[[:space:]]' "/proc/$pid/status" || fail "$1 runs as $(grep '^Uid' "/proc/$pid/status")"
  for set in CapPrm CapEff CapBnd CapAmb; do
    grep -q "^$set:[[:space:]]*0000000000000000$" "/proc/$pid/status" ||
      fail "$1 has capabilities: $(grep "^$set" "/proc/$pid/status")"
  done
  echo "ok: $1 serves both addresses as uid 10001 with no capabilities"
}

podman_in run -d --name workbook-test --read-only --cap-drop=ALL \
  --security-opt no-new-privileges --network host "$image" -p "127.0.0.1:$port" >/dev/null
check_serving workbook-test
podman_in rm -f -t 0 workbook-test >/dev/null

# The committed manifest, on this machine's loopback address and free port,
# one replica: on the host's network a second would want the same port.
sed -e "s/\"-p\", \"8080\"/\"-p\", \"127.0.0.1:$port\"/" -e "s/port: 8080$/port: $port/" \
  -e "s/replicas: 2/replicas: 1/" -e "s|image: localhost/workbook-cgi:.*|image: $image|" \
  "$root/deploy/kubernetes.yaml" >"$work/kubernetes.yaml"
podman_in kube play --network host "$work/kubernetes.yaml" >/dev/null
check_serving workbook-cgi-pod-0-workbook-cgi
podman_in kube down "$work/kubernetes.yaml" >/dev/null

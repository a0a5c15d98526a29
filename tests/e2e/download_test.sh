#!/bin/sh
# Runs the browser download test when Node.js and its packages are there;
# otherwise says what to install and skips (fails under CI=true).
# Usage: download_test.sh PROGRAM GOLDEN SAVE_AS
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/support.sh"
# An earlier run's download must not stand in for this one's, even when
# this one cannot run.
mkdir -p "$(dirname "$3")"
rm -f "$3"
# node runs the test, npm installs playwright-core: the cause named is the
# one that holds, a tool missing or npm ci failed.
if ! command -v node >/dev/null || [ ! -d "$here/node_modules/playwright-core" ]; then
  absent=$(for tool in node npm; do command -v "$tool" >/dev/null || echo "$tool"; done)
  # shellcheck disable=SC2086 # a word for each tool
  [ -z "$absent" ] || skip_or_fail "$(install_hint $absent), then: npm ci --prefix $here"
  skip_or_fail "node and npm are installed, but playwright-core is not: npm ci --prefix $here \
failed or never ran; run it to see why"
fi
[ -n "${CHROMIUM:-}" ] || command -v chromium >/dev/null || command -v chromium-browser >/dev/null ||
  skip_or_fail "chromium not found on PATH (or set CHROMIUM); $(install_hint chromium)"
exec node "$here/download_test.mjs" "$@"

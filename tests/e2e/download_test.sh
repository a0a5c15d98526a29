#!/bin/sh
# Runs the browser download test when Node.js and its packages are there;
# otherwise says what to install and skips (fails under CI=true).
# Usage: download_test.sh PROGRAM GOLDEN SAVE_AS
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/support.sh"
command -v node >/dev/null || skip_or_fail "node not found; install with: apt-get install nodejs npm"
[ -d "$here/node_modules/playwright-core" ] ||
  skip_or_fail "playwright-core not installed; install with: npm ci --prefix $here"
[ -n "${CHROMIUM:-}" ] || command -v chromium >/dev/null || command -v chromium-browser >/dev/null ||
  skip_or_fail "chromium not found on PATH (or set CHROMIUM); install with: apt-get install chromium"
mkdir -p "$(dirname "$3")"
rm -f "$3"
exec node "$here/download_test.mjs" "$@"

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
command -v node >/dev/null || skip_or_fail "$(install_hint node npm)"
[ -d "$here/node_modules/playwright-core" ] ||
  skip_or_fail "playwright-core not installed; install with: npm ci --prefix $here"
[ -n "${CHROMIUM:-}" ] || command -v chromium >/dev/null || command -v chromium-browser >/dev/null ||
  skip_or_fail "chromium not found on PATH (or set CHROMIUM); $(install_hint chromium)"
exec node "$here/download_test.mjs" "$@"

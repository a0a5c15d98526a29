#!/bin/sh
# Runs the browser download test when Node.js and its packages are there;
# otherwise says what to install and skips (fails under CI=true).
# Usage: download_test.sh PROGRAM GOLDEN SAVE_AS
set -eu
here=$(cd "$(dirname "$0")" && pwd)
missing() {
  echo "$1; install with: $2"
  [ "${CI:-}" = true ] && exit 1
  exit 77
}
command -v node >/dev/null || missing "node not found" "apt-get install nodejs npm"
[ -d "$here/node_modules/playwright-core" ] ||
  missing "playwright-core not installed" "npm ci --prefix $here"
mkdir -p "$(dirname "$3")"
rm -f "$3"
exec node "$here/download_test.mjs" "$@"

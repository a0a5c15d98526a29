#!/bin/sh
# A test that cannot run here, registered so that it is seen: skips with the
# reason given, or with what is missing and how to install it; fails under
# CI=true. Usage: skip_or_fail.sh REASON | skip_or_fail.sh --missing CHECK...
. "$(dirname "$0")/support.sh"
if [ "$1" = --missing ]; then
  shift
  skip_or_fail "$(install_hint "$@")"
fi
skip_or_fail "$1"

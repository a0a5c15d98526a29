#!/bin/sh
# A test that cannot run here, registered so that it is seen: skips with the
# reason given, or fails under CI=true. Usage: skip_or_fail.sh REASON
. "$(dirname "$0")/support.sh"
skip_or_fail "$1"

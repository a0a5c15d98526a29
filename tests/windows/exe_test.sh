#!/bin/sh
# The Windows .exe needs no DLL beyond Windows' own, asks the loader for ASLR
# and DEP, and the stack protector's runtime is linked where code uses it.
# Usage: exe_test.sh OBJDUMP PROGRAM PROTECTED_EXE
set -eu
objdump=$1 program=$2 protected=$3
. "$(dirname "$0")/../support/support.sh"
headers=$("$objdump" -p "$program")
dlls=$(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)
[ -n "$dlls" ] || fail "no import table in $program"
others=$(echo "$dlls" | grep -Eixv 'kernel32\.dll|msvcrt\.dll|api-ms-win-crt-[a-z0-9-]+\.dll|ucrtbase\.dll' || true)
[ -z "$others" ] || fail "$program imports DLLs that Windows does not ship: $others"
for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
  echo "$headers" | grep -qw "$flag" || fail "$program lacks $flag"
done
"$objdump" -t "$protected" | grep -q '__stack_chk_fail' ||
  fail "$protected: no stack protector runtime linked"
echo "ok: imports $(echo "$dlls" | tr '\n' ' ')"

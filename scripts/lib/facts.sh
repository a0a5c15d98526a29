# shellcheck shell=sh
# Sourced by the shell scripts and tests that read a build's facts.

# fact FACTS KEY...: one value of a build's facts file (facts.json).
fact() {
  python3 -c 'import json, sys
value = json.load(open(sys.argv[1]))
for key in sys.argv[2:]:
    value = value[key]
print(value)' "$@"
}

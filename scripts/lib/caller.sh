# shellcheck shell=bash
# Sourced before a script moves to the checkout: the folder the user ran it
# from, against which the paths the user gives are read.
caller=$PWD

# from_caller [-m] PATH: PATH made absolute against the caller's folder;
# without -m it must exist.
from_caller() {
  (cd "$caller" && realpath "$@")
}

# shellcheck shell=bash
# Sourced first by each shell script: -h or --help among its arguments
# prints the script's own header, the comment below its #! line, which
# ends in its usage, and exits 0.
for _argument in "$@"; do
  case $_argument in
    -h | --help)
      sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
  esac
done
unset _argument

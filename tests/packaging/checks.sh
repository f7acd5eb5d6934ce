# Shared by the packaging tests: failures are counted and named, and the test fails at its end.
# shellcheck shell=bash

failures=0
# A command that fails outside a check stops the test (set -e): say where.
set -E
trap '[ "$BASH_SUBSHELL" -gt 0 ] || echo "FAIL: stopped at ${BASH_SOURCE[0]##*/} line $LINENO: $BASH_COMMAND" >&2' ERR
output=  # set by expect_status

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect_equal WHAT EXPECTED ACTUAL
expect_equal() {
  [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}

# expect_contains WHAT TEXT PART
expect_contains() {
  case $2 in
    *"$3"*) ;;
    *) fail "$1: [$3] missing from [$2]" ;;
  esac
}

# expect_status WHAT EXPECTED COMMAND...: runs the command, its output kept in $output.
expect_status() {
  local what=$1 expected=$2 status=0
  shift 2
  output=$("$@" 2>&1) || status=$?
  [ "$status" = "$expected" ] || fail "$what: exit status $status, expected $expected; output: $output"
}

# The RUNPATH of an ELF file, empty when it has none.
runpath() {
  readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p'
}

finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

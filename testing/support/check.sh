# Sourced by the shell tests (system_test.sh and the window tests' session.sh
# source it for them): the count of failed checks and the ways to add to it.
#
# fail <message>: says FAIL with the message on stderr and counts it.
# check <description> <command...>: runs the command; when it fails, fails
#   with the description.
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() {
  local what="$1"
  shift
  if ! "$@"; then fail "$what"; fi
}

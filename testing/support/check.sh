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
# scaled <n>: n times VOREL_TEST_TIME_SCALE, rounded up to a whole count, by
#   the one rule the C++ and Python tests read it by: a positive finite
#   number, fractions included ("1.5"); anything else is 1.
scaled() {
  LC_ALL=C awk -v n="$1" -v s="${VOREL_TEST_TIME_SCALE-}" 'BEGIN {
    if (s !~ /^([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$/ || s + 0 <= 0 || s + 0 > 1e300) s = 1
    v = n * s; r = int(v); if (r < v) r++; print r }'
}

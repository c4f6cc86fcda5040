# Sourced by the shell system tests: a work folder removed at exit, the
# processes killed at exit (append their pids to `pids`), and `fail`/`check`
# that count failures in `failures`.
# Usage: . system_test.sh <name>   (the work folder is /tmp/vorel-<name>-XXXXXX)

work="$(mktemp -d "/tmp/vorel-$1-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() { # check <description> <command...>
  local what="$1"
  shift
  if ! "$@"; then fail "$what"; fi
}

# Sourced by the shell system tests: a work folder removed at exit, the
# processes killed at exit (append their pids to `pids`), and `fail`/`check`
# that count failures in `failures`.
# Usage: . system_test.sh <name>   (the work folder is /tmp/vorel-<name>-XXXXXX)

. "$(dirname "${BASH_SOURCE[0]}")/answer.sh"
work="$(mktemp -d "/tmp/vorel-$1-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "${BASH_SOURCE[0]}")/check.sh"

# headless_core <out> <err> [NAME=VALUE...] <command...>: starts a headless
# Core (the command may begin with a tracer) in a session of its own, so its
# process group is its pid, with no display, the given environment, its
# handshake on <out> and its stderr appended to <err>; waits up to 30 s (times
# VOREL_TEST_TIME_SCALE) for the handshake line. Sets: pid (also added to
# pids), url, token.
headless_core() {
  local out="$1" err="$2"
  shift 2
  local envs=()
  while [ $# -gt 0 ] && [[ "$1" == [A-Za-z_]*=* ]]; do
    envs+=("$1")
    shift
  done
  env -u DISPLAY -u WAYLAND_DISPLAY "${envs[@]}" setsid "$@" >"$out" 2>>"$err" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 "$(scaled 600)"); do
    [ -s "$out" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  url="$(answer_value .url "$(head -n1 "$out")" 2>/dev/null)"
  token="$(answer_value .token "$(head -n1 "$out")" 2>/dev/null)"
}

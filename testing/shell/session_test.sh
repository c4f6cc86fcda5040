#!/usr/bin/env bash
# The window tests' own set-up (session.sh, window.sh), from outside: a
# window test run as a child script, then ended as its case says.
# Usage: session_test.sh <case>
#   teardown:  the child starts its display, session bus and accessibility
#              bus, then is killed as CTest kills a test at its time-out
#              (its process tree, found by parent, stopped then killed):
#              nothing it started outlives it.
#   stops:     open_test_window on a test build that never opens its
#              control socket ends the child at once, saying why, and the
#              build it started ends with it.
set -uo pipefail
case_name="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../support/system_test.sh" session

# carrying <mark>: the processes whose environment holds VOREL_SESSION_MARK=<mark>.
carrying() {
  local e
  for e in /proc/[0-9]*/environ; do
    tr '\0' '\n' 2>/dev/null <"$e" | grep -qx "VOREL_SESSION_MARK=$1" && { e="${e#/proc/}"; echo "${e%/environ}"; }
  done
  return 0
}
named() { # named <pid>: its command name
  cat "/proc/$1/comm" 2>/dev/null
}
alive() { # alive <pid>: not gone, not a zombie
  [ -d "/proc/$1" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]
}
end_test() {
  [ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
  echo "all checks passed"
  exit 0
}
# kill_tree <pid>: as CTest ends a test past its time-out: the process
# stopped, its children (by parent) the same way, then it killed.
kill_tree() {
  local child
  kill -STOP "$1" 2>/dev/null
  for child in $(ps -o pid= --ppid "$1"); do kill_tree "$child"; done
  kill -KILL "$1" 2>/dev/null
}

case "$case_name" in
teardown)
  mark="$RANDOM$RANDOM$$"
  cat >"$work/child.sh" <<CHILD
. "$here/session.sh"
start_display
# The accessibility bus, as a GTK or WebKit window starts it on demand.
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >"$work/a11y.out" 2>&1
echo ready >"$work/ready"
sleep infinity &
wait
CHILD
  VOREL_SESSION_MARK="$mark" bash "$work/child.sh" >"$work/child.out" 2>&1 &
  child=$!
  pids+=("$child")
  for _ in $(seq 1 "$(scaled 600)"); do
    [ -s "$work/ready" ] && break
    alive "$child" || break
    sleep 0.1
  done
  if [ ! -s "$work/ready" ]; then
    cat "$work/child.out" >&2
    fail "the child's session did not start"
    end_test
  fi
  before="$(for p in $(carrying "$mark"); do named "$p"; done | sort -u | tr '\n' ' ')"
  echo "started: $before" >&2
  check "the child runs a session bus" grep -q 'dbus-daemon' <<<"$before"
  check "and the accessibility bus" grep -q 'at-spi-bus-laun' <<<"$before"
  kill_tree "$child"
  wait "$child" 2>/dev/null
  left() { [ -n "$(carrying "$mark")" ]; }
  for _ in $(seq 1 "$(scaled 300)"); do
    left || break
    sleep 0.1
  done
  survivors="$(for p in $(carrying "$mark"); do echo "$p $(named "$p")"; done)"
  check "nothing the child started outlives it: ${survivors//$'\n'/, }" test -z "$survivors"
  for p in $(carrying "$mark"); do kill -KILL "$p" 2>/dev/null; done
  ;;

stops)
  # A test build that runs on without ever opening its control socket.
  cat >"$work/build.sh" <<'BUILD'
#!/bin/sh
echo $$ >"$STUB_PID_FILE"
exec sleep infinity
BUILD
  chmod +x "$work/build.sh"
  cat >"$work/child.sh" <<CHILD
. "$here/session.sh"
. "$here/window.sh"
test_build="$work/build.sh"
open_test_window "\$work/profile"
echo "went on past open_test_window"
CHILD
  # The child's waits shrink to a few polls: what is checked is what comes after.
  STUB_PID_FILE="$work/stub.pid" VOREL_TEST_TIME_SCALE=0.01 \
    bash "$work/child.sh" >"$work/child.out" 2>"$work/child.err"
  status=$?
  cat "$work/child.err" >&2
  check "open_test_window without a control socket fails the test" test "$status" = 1
  check "saying which step" grep -qx 'FAIL: open_test_window: a control socket' "$work/child.err"
  check "and nothing after it ran" bash -c "! grep -q 'went on' '$work/child.out'"
  stub="$(cat "$work/stub.pid" 2>/dev/null)"
  check "the test build had started" test -n "$stub"
  ended() { ! alive "$stub"; }
  for _ in $(seq 1 "$(scaled 100)"); do
    ended && break
    sleep 0.1
  done
  check "the test build ended with the test" ended
  [ -z "$stub" ] || kill -KILL "$stub" 2>/dev/null
  ;;
esac
end_test

#!/usr/bin/env bash
# Runs the built program headless on a temporary profile and checks it with
# real peers. Usage: host_system_test.sh <case> <vorel> <vorel_test_host>
set -uo pipefail

case_name="$1"
vorel="$2"
harness="$3"

# shellcheck source=../support/system_test.sh
. "$(dirname "$0")/../support/system_test.sh" host-system

# start <program> <profile> [extra args]: starts the program in a session of
# its own (so its process group is its pid) and waits for the handshake line.
# Sets: pid, url, token, out, err.
start() {
  local program="$1" profile="$2"
  shift 2
  out="$work/out.$RANDOM"
  err="$work/err.$RANDOM"
  headless_core "$out" "$err" "$program" --headless --profile-dir "$profile" "$@"
}

# stop_and_wait: SIGTERM, then the exit code in $rc.
stop_and_wait() {
  kill -TERM "$pid"
  wait "$pid"
  rc=$?
}

# Processes left in a process group, zombies aside (an orphaned zombie waits
# for a reaper and runs nothing).
live_in_group() {
  ps -e -o pgid=,stat= | awk -v g="$1" '$1 == g && $2 !~ /^Z/' | wc -l
}

running() { # running <pid>: alive and not yet a zombie
  local state
  state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)"
  [ -n "$state" ] && [ "$state" != Z ]
}

ipc() {  # ipc <verb, percent-encoded> <json args>
  curl -s --max-time 10 -X POST -H 'content-type: application/json' \
    -H "authorization: Bearer $token" --data "$2" "$url/v1/ipc/$1"
}

case_basics() {
  local profile="$work/profile"
  start "$vorel" "$profile"
  local line
  line="$(head -n1 "$out")"
  check "handshake is one JSON line with url, token and a null error" \
    answer '(.url | test("^http://127\\.0\\.0\\.1:[0-9]+$")) and (.token | test("^[0-9a-f]{64}$")) and .error == null' \
    "$line"
  check "stdout holds exactly the handshake line" test "$(wc -l <"$out")" -eq 1
  check "health answers 200" \
    test "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url/v1/health")" = 200

  local port="${url##*:}"
  local listening
  listening="$(ss -ltnpH | grep "pid=$pid,")"
  check "the Core listens on 127.0.0.1:$port" grep -q "127.0.0.1:$port " <<<"$listening"
  check "the Core listens on loopback only" \
    test -z "$(awk '{print $4}' <<<"$listening" | grep -v '^127\.0\.0\.1:')"

  local lock="$profile/Vorel/tauri-instance.lock"
  check "the lock file holds the holder's pid" test "$(cat "$lock")" = "$pid"
  check "flock -n on the lock file fails while the Core runs" \
    bash -c "! flock -n '$lock' true"

  # A second start on the same profile is refused and leaves the first alone.
  local second_err="$work/second.err"
  env -u DISPLAY -u WAYLAND_DISPLAY "$vorel" --headless --profile-dir "$profile" \
    >"$work/second.out" 2>"$second_err"
  local second_rc=$?
  check "a second start exits non-zero" test "$second_rc" -ne 0
  check "a second start names the instance lock" \
    grep -q "Vorel is already running on this profile ($profile/Vorel; $lock is open). Close it, then start again." "$second_err"
  check "a second start prints no handshake" test ! -s "$work/second.out"
  check "the holder's pid survives a refused start" test "$(cat "$lock")" = "$pid"
  check "the first Core still answers" \
    test "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url/v1/health")" = 200

  stop_and_wait
  check "SIGTERM ends the Core with exit code 0 (got $rc)" test "$rc" -eq 0
  check "no process is left in the Core's group" test "$(live_in_group "$pid")" -eq 0
  check "the exit steps ran in order" \
    bash -c "grep -A1 'exit: runtime.shutdown done' '$err' | grep -q 'exit: core.shutdown done'"
  check "flock -n succeeds once the Core is gone" flock -n "$lock" true

  local log="$profile/Vorel/logs/main.log"
  check "main.log exists" test -s "$log"
  local n=0
  while IFS= read -r l; do
    n=$((n + 1))
    answer 'type == "object"' "$l" || fail "main.log line $n is not JSON: $l"
  done <"$log"
  check "main.log does not carry the token" bash -c "test -s '$log' && ! grep -q '$token' '$log'"

  # A restart on the same profile takes the lock again.
  start "$vorel" "$profile"
  check "a restart after a clean stop serves again" \
    test "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url/v1/health")" = 200
  stop_and_wait
  check "the restart ends with 0" test "$rc" -eq 0
}

case_refusals() {
  local rc
  env -u DISPLAY -u WAYLAND_DISPLAY "$vorel" --profile-dir "$work/p" >"$work/o" 2>"$work/e"
  rc=$?
  check "no display and no --headless exits 2 (got $rc)" test "$rc" -eq 2
  check "no display is said on stderr" grep -q "no display" "$work/e"
  check "nothing is created without a start" test ! -e "$work/p"

  DISPLAY=:99 "$vorel" --profile-dir "$work/p" >"$work/o" 2>"$work/e"
  rc=$?
  check "a display without --headless is refused with 2 (got $rc)" test "$rc" -eq 2
  check "the refusal says why" grep -q "start with --headless" "$work/e"

  env -u DISPLAY VOREL_NONINTERACTIVE=1 "$vorel" --headless --profile-dir relative/p \
    >"$work/o" 2>"$work/e"
  rc=$?
  check "a relative profile exits 2 (got $rc)" test "$rc" -eq 2
  check "a relative profile is named" \
    grep -qx "vorel: --profile-dir must be an absolute path, got relative/p" "$work/e"

  env -u DISPLAY "$vorel" --headless --profile-dir >"$work/o" 2>"$work/e"
  rc=$?
  check "--profile-dir without a value exits 2" test "$rc" -eq 2
  check "--profile-dir without a value is named" \
    grep -qx "vorel: --profile-dir needs a directory" "$work/e"

  # Another program holding the profile's "lockfile" stops the start before
  # the instance lock is taken.
  mkdir -p "$work/q/Vorel"
  : >"$work/q/Vorel/lockfile"
  # flock runs the command once it holds the lock: "held" means it does.
  setsid flock -x "$work/q/Vorel/lockfile" sh -c 'echo held; exec sleep 30' >"$work/holder.out" 2>/dev/null &
  local holder=$! i
  for ((i = 0; i < 300; i++)); do
    grep -q held "$work/holder.out" && break
    sleep 0.05
  done
  env -u DISPLAY "$vorel" --headless --profile-dir "$work/q" >"$work/o" 2>"$work/e"
  rc=$?
  check "a held lockfile exits 2 (got $rc)" test "$rc" -eq 2
  check "a held lockfile is named" grep -qF "$work/q/Vorel; lockfile is open)" "$work/e"
  check "the instance lock was not created" test ! -e "$work/q/Vorel/tauri-instance.lock"
  kill -KILL -- "-$holder"
}

case_crash() {
  local profile="$work/profile"
  start "$harness" "$profile"
  local log="$profile/Vorel/logs/main.log"
  # The thrown message carries the token: the log must not.
  local reply
  reply="$(ipc 'test%3Athrow' "[\"boom with $token inside\"]")"
  check "a throwing verb is answered as not completed: $reply" \
    answer '.ok == false and .error == "handler for '"'"'test:throw'"'"' did not complete"' "$reply"
  reply="$(ipc 'test%3Athrow' '["second failure"]')"
  check "a second throw is answered too" answer '.ok == false' "$reply"
  reply="$(ipc 'test%3Aecho' '[1,"two"]')"
  check "the Core goes on answering verbs: $reply" answer '.ok == true and .data == [1,"two"]' "$reply"
  check "health still answers" \
    test "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url/v1/health")" = 200
  check "exactly one uncaught panic line" test "$(grep -c '"uncaught panic"' "$log")" -eq 1
  check "the panic line is an error with the redacted payload" \
    answer -s 'map(select(.msg == "uncaught panic")) | length == 1 and .[0].level == "error" and (.[0].error | startswith("boom with <redacted> inside at "))' \
    "$(<"$log")"
  check "the token is in no log line" bash -c "test -s '$log' && ! grep -q '$token' '$log'"
  check "the process is alive" kill -0 "$pid"
  stop_and_wait
  check "the Core still stops with 0 (got $rc)" test "$rc" -eq 0
}

# SIGTERM while an events client ignores the close frame and a request body
# stalls halfway: the server's stop grace closes both, so every exit step
# finishes within its limit.
case_stalled_exit() {
  start "$vorel" "$work/profile"
  local port="${url##*:}" ready="$work/stalled.ready"
  /usr/bin/python3 - "$port" "$token" "$ready" <<'PY' &
import base64, os, socket, sys, time
port, token, ready = int(sys.argv[1]), sys.argv[2], sys.argv[3]
host = "Host: 127.0.0.1:%d\r\n" % port
ws = socket.create_connection(("127.0.0.1", port))
ws.sendall(("GET /v1/events HTTP/1.1\r\n" + host + "Connection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n"
            "Sec-WebSocket-Protocol: vorel.bearer.%s\r\n\r\n"
            % (base64.b64encode(os.urandom(16)).decode(), token)).encode())
head = b""
while b"\r\n\r\n" not in head:
    head += ws.recv(4096)
body = socket.create_connection(("127.0.0.1", port))
body.sendall(("POST /v1/ipc/app%%3Aversion HTTP/1.1\r\n" + host + "Authorization: Bearer %s\r\n"
              "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n[" % token).encode())
# Health from a third connection: the first two have been taken in.
h = socket.create_connection(("127.0.0.1", port))
h.sendall(("GET /v1/health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n").encode())
while h.recv(4096):
    pass
open(ready, "w").close()
time.sleep(120)  # never reads: the close frame goes unanswered
PY
  local client=$!
  pids+=("$client")
  for _ in $(seq 1 400); do
    [ -e "$ready" ] && break
    sleep 0.05
  done
  check "the stalled clients are in place" test -e "$ready"
  local t0 t1
  t0=$(date +%s%N)
  stop_and_wait
  t1=$(date +%s%N)
  echo "exit took $(((t1 - t0) / 1000000)) ms"
  { kill -KILL "$client" && wait "$client"; } 2>/dev/null
  check "SIGTERM ends the Core with exit code 0 (got $rc)" test "$rc" -eq 0
  check "no exit step timed out" bash -c "test -s '$err' && ! grep -q 'timed out' '$err'"
  check "the exit steps ran in order" \
    bash -c "grep -A1 'exit: runtime.shutdown done' '$err' | grep -q 'exit: core.shutdown done'"
}

# Node runtime lookup and version, with the program copied beside a
# resource folder that holds a fake runtime.
case_node_version() {
  local app="$work/app"
  mkdir -p "$app/node"
  cp "$vorel" "$app/vorel"
  local node="$app/node/node" marker="$work/started"
  fake() {  # fake <script body>
    rm -f "$node" "$app/node/STAMP" "$marker"
    printf '#!/bin/sh\ntouch %s\n%s\n' "$marker" "$1" >"$node"
    chmod +x "$node"
  }
  node_event() {  # the "node runtime" event of the latest run's log
    jq -c 'select(.msg == "node runtime")' "$1/Vorel/logs/main.log" | tail -n1
  }

  fake 'echo v1.0.0'
  printf 'v20.11.1\n' >"$app/node/STAMP"
  start "$app/vorel" "$work/p1"
  check "STAMP run starts" test -n "$url"
  stop_and_wait
  check "the STAMP version is used" \
    answer '.version == "Some(\"20.11.1\")" and .source == "Bundled"' "$(node_event "$work/p1")"
  check "no process was started when STAMP holds a version" test ! -e "$marker"

  fake 'exit 1'
  start "$app/vorel" "$work/p2"
  stop_and_wait
  check "a runtime that exits 1 gives no version" \
    answer '.version == "None"' "$(node_event "$work/p2")"
  check "that runtime was probed" test -e "$marker"

  fake "echo 'v22.3.0 (LTS)'"
  start "$app/vorel" "$work/p3"
  stop_and_wait
  check "an odd version text gives no version" \
    answer '.version == "None"' "$(node_event "$work/p3")"

  # The runtime never answers: the Core starts only because the probe's time
  # limit ends it (the probe's length is checked in the unit tests).
  fake 'exec sleep 86399'
  start "$app/vorel" "$work/p4"
  check "a hanging runtime still lets the Core start" test -n "$url"
  check "that runtime was probed" test -e "$marker"
  check "no fake runtime outlives the probe" bash -c "! pgrep -f '^sleep 86399$' -P 1 >/dev/null || ! pgrep -f 'sleep 86399' -g $pid >/dev/null"
  check "the Core's group holds only the Core" test "$(live_in_group "$pid")" -eq 1
  stop_and_wait
  check "a hanging runtime gives no version" \
    answer '.version == "None"' "$(node_event "$work/p4")"

  rm -f "$node" "$app/node/STAMP"
  ln -s /usr/bin/node "$node"
  start "$app/vorel" "$work/p5"
  stop_and_wait
  local want
  want="$(/usr/bin/node --version)"
  check "the real runtime's version is read" \
    answer --arg v "Some(\"${want#v}\")" '.version == $v' "$(node_event "$work/p5")"

  # No runtime in the resource folder: a node on PATH is not consulted.
  rm -f "$node" "$marker"
  mkdir -p "$work/path"
  printf '#!/bin/sh\ntouch %s\necho v20.0.0\n' "$marker" >"$work/path/node"
  chmod +x "$work/path/node"
  PATH="$work/path:$PATH" start "$app/vorel" "$work/p6"
  stop_and_wait
  check "a node on PATH is never started" test ! -e "$marker"
  check "without a runtime the Core warns and starts" \
    answer -s 'map(select(.msg == "no node runtime: Node-script sidecars are refused")) | length == 1 and .[0].reason == "no bundled Node runtime; Node-script sidecars are refused"' \
    "$(<"$work/p6/Vorel/logs/main.log")"
}

# The window program started headless on a fresh profile, SIGTERM the moment
# its handshake line is read: WebKitGTK's libraries start a thread while they
# load, before the program's main runs, and the signal must still reach the
# main thread's wait, giving the ordered exit. VOREL_WINDOW_SIGTERM_STARTS
# sets the count (20 by default; 50 is the full run).
case_window_sigterm() {
  local window starts="${VOREL_WINDOW_SIGTERM_STARTS:-20}" i j rc line profile fifo err log
  local clean=0
  window="$(dirname "$vorel")/vorel-window"
  for ((i = 0; i < starts; i++)); do
    profile="$work/w$i"
    fifo="$work/w$i.out"
    err="$work/w$i.err"
    mkfifo "$fifo"
    env -u DISPLAY -u WAYLAND_DISPLAY "$window" --headless --profile-dir "$profile" >"$fifo" 2>"$err" &
    pid=$!
    pids+=("$pid")
    exec 7<"$fifo"
    line=""
    read -r -t "$(scaled 60)" line <&7
    kill -TERM "$pid"
    # A start that hangs on SIGTERM is ended and fails below.
    for j in $(seq 1 "$(scaled 300)"); do
      running "$pid" || break
      sleep 0.1
    done
    running "$pid" && kill -KILL "$pid"
    wait "$pid"
    rc=$?
    exec 7<&-
    log="$profile/Vorel/logs/main.log"
    if [ -n "$line" ] && [ "$rc" -eq 0 ] &&
      answer -s '[.[] | .step // empty] | index("runtime.shutdown done") != null and
                index("core.shutdown done") > index("runtime.shutdown done")' "$(cat "$log" 2>/dev/null)" 2>/dev/null &&
      grep -A1 'exit: runtime.shutdown done' "$err" | grep -q 'exit: core.shutdown done'; then
      clean=$((clean + 1))
    else
      fail "start $i: exit status $rc, handshake '${line:0:80}', stderr: $(tail -c 400 "$err")"
    fi
    rm -rf "$profile" "$fifo" "$err"
  done
  echo "$clean of $starts starts ended cleanly"
  check "every start ended with 0 and its exit steps" test "$clean" -eq "$starts"
}

"case_$case_name"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed in $case_name" >&2
  exit 1
fi
echo "ok: $case_name"

# Shared set-up for the window tests, sourced by each test script: a private
# X server with a window manager, a session bus, a silent sound device, and
# nginx on loopback. Every helper records what it starts in `pids`; the
# EXIT trap ends them.

session_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# A UTF-8 locale whatever the login gave: GTK gives a title that does not
# fit the locale no WM_NAME, and xclip and the page's texts carry UTF-8.
export LC_ALL=C.UTF-8
. "$session_dir/../support/answer.sh"
work="$(mktemp -d /tmp/vorel-shell-test-XXXXXX)"
chmod 755 "$work"
pids=()
. "$session_dir/../support/check.sh"
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

finish_test() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

# The programs a test drives (drive <pid> [<stderr file>]): once one of them
# has ended without the test ending it (undrive <pid> first), every wait
# stops at once and the test fails with the program's last words, instead
# of each wait running out its count while nothing is left to answer it.
driven=()
declare -A driven_err=()
drive() {
  driven+=("$1")
  driven_err[$1]="${2:-}"
}
undrive() {
  local p kept=()
  for p in "${driven[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  driven=("${kept[@]}")
}
# end_program <pid>: SIGTERM, then waits until it has gone (a hang is
# killed); the status it ended with is in ended_status.
end_program() {
  undrive "$1"
  kill -TERM "$1" 2>/dev/null
  local i
  for i in $(seq 1 "$(scaled 600)"); do
    running "$1" || break
    sleep 0.1
  done
  running "$1" && kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  ended_status=$?
}
# Fails the test at once when a driven program has ended.
check_driven() {
  local p
  for p in "${driven[@]}"; do
    running "$p" && continue
    wait "$p" 2>/dev/null
    local status=$?
    echo "FAIL: the program under test (pid $p) ended with status $status while the test waited" >&2
    if [ -n "${driven_err[$p]:-}" ] && [ -f "${driven_err[$p]}" ]; then
      echo "--- the last lines of its standard error:" >&2
      tail -n 40 "${driven_err[$p]}" >&2
    fi
    exit 1
  done
}

# wait_for <count of 0.1 s polls> <command...>: polls until the command holds,
# failing the test at once should a driven program end first.
# The count grows by VOREL_TEST_TIME_SCALE (set for the sanitizer build).
wait_for() {
  local n=$(scaled "$1")
  shift
  local i
  for ((i = 0; i < n; i++)); do
    "$@" && return 0
    check_driven
    sleep 0.1
  done
  return 1
}

# windows_titled <ERE> [<xdotool search option>...] (say --pid P,
# --onlyvisible): the windows whose title matches. GTK names a window in
# WM_NAME, which `xdotool search --name` reads, only when its title fits the
# locale's character set; WM_CLASS, _NET_WM_PID and the UTF-8 _NET_WM_NAME
# (which getwindowname reads first) it sets on every window it shows.
windows_titled() {
  local ere="$1" w name
  shift
  for w in $(xdotool search --all "$@" --class . 2>/dev/null); do
    name="$(xdotool getwindowname "$w" 2>/dev/null)" || continue
    [[ "$name" =~ $ere ]] && echo "$w"
  done
  return 0
}
# has_window_named <ERE>: a window of that title exists; sets found_win to
# it. A wait on it keeps the window it saw: a second search after the wait
# can come back empty, since xdotool exits on the X error it gets when any
# window of the display goes away during its walk.
has_window_named() {
  found_win="$(windows_titled "$1" | head -n1)"
  [ -n "$found_win" ]
}

# keys_to <window> <key...>: activates the window and sends the keys only
# once the X input focus is on it. `windowactivate --sync` returns when the
# window manager names it active, which on a loaded machine can come before
# the focus moves: a first key would then reach the window below.
keys_to() {
  local win="$1"
  shift
  xdotool windowactivate --sync "$win" 2>/dev/null
  wait_for 100 bash -c "[ \"\$(xdotool getwindowfocus 2>/dev/null)\" = '$win' ]"
  xdotool key "$@"
}

# paste_to <window> <text> <key...>: the keys (say slash ctrl+a ctrl+v: a
# typed "/" leaves Recent for the location entry, whose text the paste then
# replaces) reach the window once it has the focus, with <text> on the
# clipboard. A path typed key by key into GTK's file chooser races its inline
# completion, which under load swallows letters ("/tmp/x" became "/mp/x"); a
# paste lands whole.
paste_to() {
  local win="$1" text="$2"
  shift 2
  printf '%s' "$text" | xclip -selection clipboard
  keys_to "$win" "$@"
}

# choose_in_dialog <title> <out file> <expected ERE> <keys> <path> <js>:
# runs <js> through the test control socket into <out file>, and in the GTK
# chooser titled <title> pastes <path> after <keys> and accepts it. Should
# the answer miss <expected> (a key lost to a busy window), the chooser is
# dismissed and the whole choice made again, three times at most.
choose_in_dialog() {
  local title="$1" out="$2" expected="$3" keys="$4" path="$5" js="$6" attempt dlg
  for ((attempt = 0; attempt < 3; attempt++)); do
    rm -f "$out"
    /usr/bin/python3 "$session_dir/control.py" "$work/ctl" "js $js" >"$out" &
    found_win=""
    wait_for 300 has_window_named "^$title\$"
    dlg="$found_win"
    # shellcheck disable=SC2086
    paste_to "$dlg" "$path" $keys
    xdotool key Return
    # Return in the location entry may first open the folder; then Select.
    dialog_gone() { ! has_window_named "^$title\$" || { xdotool windowactivate --sync "$dlg" key Return; false; }; }
    wait_for 100 dialog_gone
    if has_window_named "^$title\$"; then
      keys_to "$dlg" Escape
    fi
    wait_for 300 test -s "$out"
    grep -Eq "$expected" "$out" && return 0
    echo "choose_in_dialog: attempt $((attempt + 1)) gave $(cat "$out")" >&2
  done
  return 1
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
running() { # running <pid>: alive and not yet a zombie
  local state
  state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)"
  [ -n "$state" ] && [ "$state" != Z ]
}
wm_ready_or_gone() { wm_ready || ! running "$wm_pid"; }

# start_display: Xvfb on a display it picks itself, openbox on it, a session
# bus, and an ALSA configuration whose default device is the null device (no
# sound card under Xvfb). Exports DISPLAY, DBUS_SESSION_BUS_ADDRESS, ALSA_CONFIG_PATH.
start_display() {
  exec 5<> <(:)
  Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  local display=""
  read -r -t 30 display <&5 || true
  exec 5<&-
  [ -n "$display" ] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$display"
  unset WAYLAND_DISPLAY
  # The bus stays a child of this shell (no --fork): a test killed at its
  # time-out has its whole tree killed, which a daemon that forked away
  # from it, and the accessibility bus it starts, would outlive.
  exec 6<> <(:)
  dbus-daemon --session --nofork --print-address=6 --nopidfile >"$work/bus.log" 2>&1 &
  pids+=($!)
  local address=""
  read -r -t 30 address <&6 || true
  exec 6<&-
  [ -n "$address" ] || { echo "dbus-daemon did not start" >&2; cat "$work/bus.log" >&2; exit 1; }
  export DBUS_SESSION_BUS_ADDRESS="$address"
  # Ready once openbox has named its check window (xprop exits 0 whether or
  # not the property is set): keys and activations sent before that are lost.
  # On a loaded machine openbox once failed to open the display Xvfb had just
  # announced and exited: it is started again then, three times at most.
  local attempt
  for ((attempt = 0; attempt < 3; attempt++)); do
    openbox --sm-disable >"$work/openbox.log" 2>&1 &
    wm_pid=$!
    pids+=("$wm_pid")
    wait_for 1200 wm_ready_or_gone
    wm_ready && break
  done
  wm_ready || { echo "openbox did not start" >&2; cat "$work/openbox.log" >&2; exit 1; }
  cat >"$work/asound.conf" <<'ASOUND'
pcm.!default { type null }
ctl.!default { type hw card 0 }
ASOUND
  export ALSA_CONFIG_PATH="$work/asound.conf"
  export GST_AUDIO_SINK=fakesink
  export NO_AT_BRIDGE=1
}

# must <what> <command...>: runs the command; when it fails, the test ends
# at once with FAIL and <what>: a step the rest of the test stands on.
must() {
  local what="$1"
  shift
  "$@" && return 0
  echo "FAIL: $what" >&2
  exit 1
}

# skip <reason>: ends the test as skipped (status 77), saying why; a check
# that failed before it still fails the test.
skip() {
  [ "$failures" -eq 0 ] || finish_test
  echo "SKIP: $*"
  exit 77
}

# start_nginx <root>: plain HTTP on a loopback port; sets nginx_url. Runs the
# nginx the build found when it was configured (CTest hands it over as
# VOREL_NGINX), or skips the test where there is none.
start_nginx() {
  local root="$1" port
  [ -n "${VOREL_NGINX:-}" ] ||
    skip "nginx was not found when the build was configured (on PATH, /usr/sbin or /sbin); scripts/install-deps installs it"
  port="$(free_port)"
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<NGINX
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $root;
    location / { add_header Access-Control-Allow-Origin * always; }
  }
}
NGINX
  "$VOREL_NGINX" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  pids+=($!)
  nginx_url="http://127.0.0.1:$port"
  # Ready once it answers at all: the root has no index, so "/" answers 403.
  wait_for 150 curl -s -o /dev/null "$nginx_url/"
}

# start_headless_core <program> <profile>: sets core_url, core_token.
start_headless_core() {
  local program="$1" profile="$2" out="$work/core.$RANDOM"
  env -u DISPLAY "$program" --headless --profile-dir "$profile" >"$out" 2>"$out.err" &
  pids+=($!)
  wait_for 300 test -s "$out"
  core_url="$(answer_value .url "$(head -n1 "$out")")"
  core_token="$(answer_value .token "$(head -n1 "$out")")"
}
# first_track_id: waits until the headless Core's library lists a track (its
# start-up import) and prints the first one's id; fails when none comes.
first_track_id() {
  local listed=""
  track_listed() {
    listed="$(curl -s -X POST -H "Authorization: Bearer $core_token" \
      -H 'Content-Type: application/json' --data '[]' "$core_url/v1/ipc/library:list" |
      jq -r '.data[0].id // empty' 2>/dev/null)"
    [ -n "$listed" ]
  }
  wait_for 600 track_listed || return 1
  echo "$listed"
}

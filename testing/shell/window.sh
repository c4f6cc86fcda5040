# The test build's window, driven through its control socket: sourced after
# session.sh by the window tests and the window's benchmarks. Expects
# `test_build` (the test program) and, for the page, VOREL_TEST_CONTROL set
# to "$work/ctl".

C="$session_dir/control.py"
# launch <program> <name> [args...]: starts it and drives it (a wait stops
# once it has ended); sets pid_<name>.
launch() {
  local program="$1" name="$2"
  shift 2
  "$program" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local p=$!
  pids+=("$p")
  drive "$p" "$work/$name.err"
  eval "pid_$name=$p"
}
# has_main_window <pid>: true once found; sets found_win to the window seen, so
# the caller keeps that answer (a second search can come back empty while
# another window of the program is created or destroyed under it).
has_main_window() { found_win="$(main_window_of "$1")"; [ -n "$found_win" ]; }
main_window_of() { # pid -> X window id of its titled window
  windows_titled '^Vorel ' --pid "$1" | head -n1
}
ctl() { /usr/bin/python3 "$C" "$work/ctl" "$@"; }
js() { ctl "js $1"; }
wait_js() { # wait_js <polls> <body that returns true when ready>
  /usr/bin/python3 "$C" --until-true "$(scaled "$1")" "$work/ctl" "js $2" \
    "${driven[@]}" 2>/dev/null && return 0
  check_driven
  return 1
}
# open_test_window <profile dir>: starts the test build (pid_t) on that
# profile, waits for its control socket, its page and its main window, sets
# win to that window and moves it to 20,20. Ends the test, saying which,
# when one of them does not come: nothing after it can stand without them.
open_test_window() {
  launch "$test_build" t --profile-dir "$1"
  must "open_test_window: a control socket" wait_for 600 test -S "$work/ctl"
  must "open_test_window: the page started" \
    wait_js 1800 'return !!window.vorel && !!document.querySelector("nav")'
  must "open_test_window: the main window" wait_for 1800 has_main_window "$pid_t"
  win="$found_win"
  xdotool windowmove --sync "$win" 20 20
}

#!/usr/bin/env bash
# The pairing question of the window program under Xvfb: the stand-in
# sibling asks twice at once; one dialog at a time, titled "Vorel", over the
# main window, the application's name and program shown as plain text;
# xdotool answers "Allow" (200 with a token) and then Return on the second
# (403 pair_denied, nothing stored for it).
# Usage: desktop_prompt_test.sh <vorel_desktop_test>
set -uo pipefail
test_build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../shell/session.sh"
start_display
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
export VOREL_TAQEN_HOME="$work/taqen" VOREL_TEST_CONTROL="$work/ctl"
sib="$here/../standins/sibling_app.py"

"$test_build" --profile-dir "$work/prof" >"$work/app.out" 2>"$work/app.err" &
pid=$!
pids+=("$pid")
drive "$pid" "$work/app.err"
advert="$VOREL_TAQEN_HOME/runs/com.taqentaqen.vorel.json"
advert_is_ours() { answer --argjson p "$pid" '.pid == $p' "$(cat "$advert" 2>/dev/null)" 2>/dev/null; }
wait_for 600 advert_is_ours || {
  cat "$work/app.err" >&2
  fail "the window program wrote no advert"
  finish_test
}
wait_for 300 test -S "$work/ctl"
# Each wait keeps the window it saw: GTK counts a dialog shown before the
# window manager has mapped it, so a look-up after a wait on GTK's list can
# still come back empty.
has_main_window() { found_win="$(windows_titled '^Vorel ' --onlyvisible --pid "$pid" | head -n1)"; [ -n "$found_win" ]; }
found_win=""
check "the main window" wait_for 300 has_main_window
main="$found_win"
dialogs() { /usr/bin/python3 "$here/../shell/control.py" "$work/ctl" dialogs; }
has_dialog_window() { # has_dialog_window [<a window that does not count>]
  found_win="$(windows_titled '^Vorel$' --onlyvisible --pid "$pid" | grep -vx "${1:-none}" | head -n1)"
  [ -n "$found_win" ]
}
one_dialog_with() { answer --arg n "$1" 'length == 1 and (.[0].secondary | contains($n))' "$(dialogs)" 2>/dev/null; }

/usr/bin/python3 "$sib" pair com.example.marked '<b>Analyzer</b>' >"$work/first.json" 2>&1 &
first=$!
pids+=("$first")
check "the first request shows a dialog" wait_for 300 one_dialog_with "Name: <b>Analyzer</b>"
/usr/bin/python3 "$sib" pair com.example.second Second >"$work/second.json" 2>&1 &
second=$!
pids+=("$second")
sleep 1
shown="$(dialogs)"
check "one dialog at a time" answer 'length == 1' "$shown"
check "titled Vorel" answer '.[0].title == "Vorel"' "$shown"
check "plain text, never markup" answer '.[0].markup == false' "$shown"
check "what the application says of itself" answer '.[0].secondary ==
  "It says of itself:\nName: <b>Analyzer</b>\nId: com.example.marked\nVersion: 2.3.0\nProgram: /opt/analyzer/analyzer\nWould send: analysis.result"' "$shown"
found_win=""
wait_for 300 has_dialog_window
d="$found_win"
check "the dialog is a window of its own" test -n "$d"
check "over the main window" bash -c "xprop -id '$d' WM_TRANSIENT_FOR | grep -qi \"window id # $(printf '0x%x' "${main:-0}")\$\""
check "dialog drawn" wait_for 100 bash -c "import -window $d '$work/prompt.png' 2>/dev/null"

# "Allow" by its access key.
xdotool windowactivate --sync "$d" key alt+a
wait "$first"
check "Allow: 200 with a token" answer '.ok == true and (.data.token | test("^[0-9a-f]{64}$"))' "$(<"$work/first.json")"

# The second request had to wait its turn; Return takes the default answer.
check "then the second dialog" wait_for 300 one_dialog_with "Name: Second"
found_win=""
wait_for 300 has_dialog_window "$d"
d="$found_win"
xdotool windowactivate --sync "$d" key Return
wait "$second"
check "Return: 403 pair_denied" answer '.ok == false and .code == "pair_denied"' "$(<"$work/second.json")"
check "no dialog left" wait_for 100 bash -c "[ \"\$(/usr/bin/python3 '$here/../shell/control.py' '$work/ctl' dialogs)\" = '[]' ]"
pairs="$work/prof/Vorel/taqen/pairs.json"
check "only the allowed application is paired" answer '[.pairs[].callerId] == ["com.example.marked"]' "$(<"$pairs")"

undrive "$pid"
kill -TERM "$pid"
check "SIGTERM ends it" wait_for 300 bash -c "! kill -0 $pid 2>/dev/null"
finish_test

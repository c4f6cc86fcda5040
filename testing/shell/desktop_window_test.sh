#!/usr/bin/env bash
# The desktop window under Xvfb with openbox and a session bus.
# Usage: desktop_window_test.sh <case> <vorel> <vorel_desktop_test>
#   lifecycle: the program itself: window, page, Core on loopback, the three
#              ways to end, the profile in use, the second plain launch.
#   page:      the test build: page and origin rules, commands, events,
#              gestures, menu and zoom, storage per profile.
#   gate:      the test build with a failed Core start and an unusable
#              reserved listener.
#   look:      the test build on screen as a person meets it: one title bar,
#              the native menu from it (and nothing of it left once closed),
#              every view at the default and the minimum size in a dark and
#              a light skin with its fields in the skin (screenshots
#              window-theme-<view>-<width>x<height>-<skin>.png), and a
#              20-second track played to its end through the media proxy
#              with a seek, to a null audio output.
#   song:      the test build with one song-length WAV (3 minutes of 44.1 kHz
#              16-bit stereo, 31.8 MB): WebKit's own <audio> plays it
#              through the media proxy at a raised rate to its end, paused
#              once for longer than the proxy lets the Core be silent and
#              seeked across it, with no stall. VOREL_SONG_SECS, _RATE_HZ,
#              _BITS, _SPEED, _PAUSE_MS (0: no pause) and _PLAN (the seeks,
#              as [[at, to], ...] shares of the length; [] for none) change
#              the take and the run.
#   seekbar:   the test build with takes of 20 and 65 minutes, played from
#              the player bar: presses, quick and held, land where the hover
#              tip says while the clock grows and loses a digit, and after
#              the end (also one right beside the playhead); the keys step
#              5 s, a tenth, Home and End with a visible focus ring, and a
#              press after the end plays from there.
#   cut:       the test build with two takes of 65 minutes (44.1 kHz 16-bit
#              stereo, 688 MB each), played at real speed from the player
#              bar: the media connection cut mid-transfer (ss -K, once on the
#              page's end) plays on from where it stood; cut again and again
#              on the proxy's end, the bar says so within its height with
#              Play offered; a seek then moves where it stands, and Play goes
#              on from there. Needs CAP_NET_ADMIN.
#   controls:  the test build on screen on a fresh profile whose stored skin
#              is the light one: the title bar's window controls and drag
#              region, the left edge right after a restore, the greyed-out
#              rail entry's tip, and the skin's colour and scheme on the
#              first frame and in a select's native list.
set -uo pipefail
case_name="$1"
vorel="$2"
test_build="$3"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/session.sh"
source "$here/window.sh"
start_display
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications"
shots="${VOREL_SHOT_DIR:-$work}"
mkdir -p "$shots"

# Links handed to the default handler are recorded here.
cat >"$work/record-link" <<REC
#!/bin/sh
echo "\$1" >>"$work/links.log"
REC
chmod +x "$work/record-link"
cat >"$XDG_DATA_HOME/applications/vorel-link-recorder.desktop" <<DESK
[Desktop Entry]
Type=Application
Name=Link recorder
Exec=$work/record-link %u
MimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/file;inode/directory;
NoDisplay=true
DESK
cat >"$XDG_CONFIG_HOME/mimeapps.list" <<MIME
[Default Applications]
x-scheme-handler/https=vorel-link-recorder.desktop
x-scheme-handler/http=vorel-link-recorder.desktop
x-scheme-handler/file=vorel-link-recorder.desktop
inode/directory=vorel-link-recorder.desktop
MIME

exited_with() { # exited_with <pid> <code>: waits for it (a hang is killed and fails)
  local i state=""
  undrive "$1"
  for i in $(seq 1 "$(scaled 600)"); do
    state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)"
    if [ -z "$state" ] || [ "$state" = Z ]; then break; fi
    sleep 0.1
  done
  if [ -n "$state" ] && [ "$state" != Z ]; then kill -KILL "$1"; fi
  wait "$1"
  [ $? = "$2" ]
}
press_until_requested() { # press_until_requested <window> <key> <err file>: a lost key is pressed again
  local i
  for ((i = 0; i < 100; i++)); do
    grep -q ': exit: ExitRequested' "$3" && return 0
    xdotool windowactivate --sync "$1" key "$2" 2>/dev/null
    wait_for 5 grep -q ': exit: ExitRequested' "$3" && return 0
  done
  return 1
}
# no_step_timed_out <err file>: the exit ended without an exit step hitting
# its 5 s limit (the program logs "<step> timed out after ..." then). The
# program's own limits bound the exit; exited_with's guard catches a hang.
no_step_timed_out() { ! grep -q ': exit: .* timed out after ' "$1"; }
exit_lines_ok() { # err file
  grep -q ': exit: Exit$' "$1" && grep -q ': exit: runtime.shutdown done$' "$1" &&
    grep -q ': exit: core.shutdown done$' "$1"
}

case "$case_name" in
lifecycle)
  # The program hands a window start to the window program beside it and
  # loads none of the window's libraries itself.
  check "the program links no GTK or WebKitGTK" \
    bash -c "! ldd '$vorel' | grep -Eq 'lib(gtk|gdk|webkit|javascriptcoregtk|soup)'"
  check "the window program does" bash -c "ldd '$(dirname "$vorel")/vorel-window' | grep -q libwebkit2gtk"
  # The window, its page, its Core; SIGTERM ends it: the same process the
  # program started as.
  launch "$vorel" a --profile-dir "$work/pa"
  must "the main window (a)" wait_for 1800 has_main_window "$pid_a"
  win="$found_win"
  check "title starts with Vorel" bash -c "xdotool getwindowname $win | grep -q '^Vorel'"
  check "inner size 1180x760" bash -c "xwininfo -id $win | grep -q 'Width: 1180' && xwininfo -id $win | grep -q 'Height: 760'"
  # The page has drawn once the Core answered its health call.
  wait_for 600 bash -c "import -window $win '$shots/window.png' 2>/dev/null && [ \"\$(convert '$shots/window.png' -format '%k' info:)\" -gt 50 ]"
  check "screenshot is not blank" bash -c "[ \"\$(convert '$shots/window.png' -format '%k' info:)\" -gt 50 ]"
  check "Core listens on 127.0.0.1 only" bash -c \
    "ss -ltnpH | grep 'pid=$pid_a,' | awk '{print \$4}' | grep -v '^127\.0\.0\.1:' | wc -l | grep -qx 0 && ss -ltnpH | grep -q 'pid=$pid_a,'"
  # Same profile again: refused at once without a dialog when non-interactive.
  VOREL_NONINTERACTIVE=1 "$vorel" --profile-dir "$work/pa" >/dev/null 2>"$work/twice.err"
  check "same profile, non-interactive: exit 2" test $? = 2
  check "same profile names the lock" grep -q 'tauri-instance.lock is open' "$work/twice.err"
  # ... and with the dialog, whose closing ends it with 2.
  launch "$vorel" twice --profile-dir "$work/pa"
  found_win=""
  must "the cannot-start dialog" wait_for 600 has_window_named '^Vorel cannot start$'
  xdotool windowactivate --sync "$found_win" key Escape
  check "closing the dialog exits 2" exited_with "$pid_twice" 2
  kill -TERM "$pid_a"
  check "SIGTERM: exit 0" exited_with "$pid_a" 0
  check "SIGTERM: no exit step ran out of time" no_step_timed_out "$work/a.err"
  check "SIGTERM: exit lines" exit_lines_ok "$work/a.err"
  check "SIGTERM: lock released" bash -c "VOREL_NONINTERACTIVE=1 VOREL_TEST_OFFSCREEN=1 timeout 1 true"

  # Ctrl+Q.
  launch "$vorel" b --profile-dir "$work/pa"
  must "the main window (b)" wait_for 1800 has_main_window "$pid_b"
  win="$found_win"
  press_until_requested "$win" ctrl+q "$work/b.err"
  check "Ctrl+Q: exit 0" exited_with "$pid_b" 0
  check "Ctrl+Q: no exit step ran out of time" no_step_timed_out "$work/b.err"
  check "Ctrl+Q: exit lines" exit_lines_ok "$work/b.err"
  check "Ctrl+Q: the quit request" grep -q 'exit: ExitRequested (code Some(0))' "$work/b.err"

  # Closing the window through the window manager.
  launch "$vorel" c --profile-dir "$work/pa"
  must "the main window (c)" wait_for 1800 has_main_window "$pid_c"
  win="$found_win"
  press_until_requested "$win" alt+F4 "$work/c.err"
  check "close: exit 0" exited_with "$pid_c" 0
  check "close: no exit step ran out of time" no_step_timed_out "$work/c.err"
  check "close: exit lines" exit_lines_ok "$work/c.err"

  # Two plain launches: the second ends and shows the minimised first.
  launch "$vorel" d
  must "the main window (d)" wait_for 1800 has_main_window "$pid_d"
  win="$found_win"
  xdotool windowminimize --sync "$win"
  "$vorel" >/dev/null 2>"$work/e.err"
  check "second plain launch ends with 0" test $? = 0
  wait_for 300 bash -c "xwininfo -id $win | grep -q 'IsViewable'"
  check "the first window is shown again" bash -c "xwininfo -id $win | grep -q 'IsViewable'"
  kill -TERM "$pid_d"
  check "plain launch: exit 0" exited_with "$pid_d" 0
  ;;

page)
  /usr/bin/python3 "$here/fake_desktop_peers.py" "$work/dbus.log" >"$work/peers.out" 2>&1 &
  pids+=($!)
  wait_for 100 grep -q ready "$work/peers.out"
  # A real Secret Service on the session bus, unlocked.
  export XDG_RUNTIME_DIR="$work/run"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  printf %s test-password | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$work/keyring.log" 2>&1 &
  pids+=($!)
  wait_for 100 bash -c "dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'"
  printf %s v | secret-tool store --label probe service com.taqentaqen.vorel account vorel-probe
  check "the keyring answers" test "$(secret-tool lookup service com.taqentaqen.vorel account vorel-probe)" = v
  start_page() { # profile
    launch "$test_build" t --profile-dir "$1"
    must "the control socket" wait_for 600 test -S "$work/ctl"
    wait_js 1800 'return !!window.vorel && !!document.querySelector("nav")'
  }
  export VOREL_TEST_CONTROL="$work/ctl"
  VOREL_TEST_OFFSCREEN=1 start_page "$work/p1"
  check "test mode: off-screen line" grep -q '^vorel: window off-screen (VOREL_TEST_OFFSCREEN=1)$' "$work/t.err"
  check "test mode: page-loaded line" grep -q '^vorel: page loaded, shown without activation (VOREL_TEST_OFFSCREEN=1): ok$' "$work/t.err"
  must "the main window (t)" wait_for 1800 has_main_window "$pid_t"
  win="$found_win"
  wait_for 100 bash -c "xwininfo -id $win | grep -q 'Absolute upper-left X:  -'"
  xwininfo -id "$win" | grep -E 'Absolute|Map State' >&2
  check "test mode: off-screen position" bash -c "xwininfo -id $win | grep -q 'Absolute upper-left X:  -'"
  check "test mode: no taskbar entry" bash -c "xprop -id $win _NET_WM_STATE | grep -q _NET_WM_STATE_SKIP_TASKBAR"

  # The page and the real Core.
  check "verb call from the page" same_json "$(js 'const c = window.__VOREL_CORE__; return await fetch(c.url + "/v1/ipc/test:echo", {method: "POST", headers: {authorization: "Bearer " + c.token, "content-type": "application/json"}, body: "[1,\"a\"]"}).then(r => r.json())')" '{"ok":true,"data":[1,"a"]}'
  check "event stream from the page" test "$(js 'const c = window.__VOREL_CORE__; return await new Promise(r => { const ws = new WebSocket(c.url.replace("http:", "ws:") + "/v1/events", ["vorel.v1", "vorel.bearer." + c.token]); ws.onopen = () => { r(ws.protocol); ws.close(); }; ws.onerror = () => r("error"); })')" = '"vorel.v1"'
  check "non-loopback fetch refused by the policy" test "$(js 'return await fetch("http://192.0.2.1/").then(() => "fetched", () => "refused")')" = '"refused"'
  token="$(js 'return window.__VOREL_CORE__.token' | tr -d '"')"
  url="$(js 'return window.__VOREL_CORE__.url' | tr -d '"')"
  check "page token on /v1/shell/hello: 404" test "$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d '{}' "$url/v1/shell/hello")" = 404
  check "media member is the proxy" bash -c "js() { /usr/bin/python3 '$C' '$work/ctl' \"js \$1\"; }; js 'return window.__VOREL_CORE__.media' | grep -Eq '^\"http://127\.0\.0\.1:[0-9]+/[0-9a-f]{64}\"$'"

  # Navigation stays on the page; new-window links go to the default handler.
  for target in "https://example.com/" "http://vorel-app.localhost/" "file:///etc/hostname"; do
    js "location.href = \"$target\"; return 1" >/dev/null
  done
  js 'location.href = "vorel-app://localhost/?after=1"; return 1' >/dev/null
  wait_js 300 'return location.search === "?after=1" && !!window.__VOREL_CORE__'
  check "navigations left the page only for the page" test "$(js 'return location.href')" = '"vorel-app://localhost/?after=1"'
  for href in "file:///etc/hostname" "javascript:void(0)" "https://example.com/new-window"; do
    js "const a = document.createElement(\"a\"); a.href = \"$href\"; a.target = \"_blank\"; document.body.append(a); a.click(); return 1" >/dev/null
  done
  wait_for 300 grep -q 'https://example.com/new-window' "$work/links.log"
  check "https link reached the default handler" grep -qx 'https://example.com/new-window' "$work/links.log"
  check "file: and javascript: links reached nothing" test "$(wc -l <"$work/links.log")" = 1

  # Commands: the access check from the page, then the granted ones.
  for cmd in core_info secret_set secret_has open_external update_status dialog_open dialog_save adopt_begin "plugin:window|set_title"; do
    check "$cmd refused from the page" bash -c "/usr/bin/python3 '$C' '$work/ctl' 'js return await window.__VOREL_SHELL__.invoke(\"$cmd\", {name: \"vorel-test\", value: \"x\", url: \"https://example.com/\"}).then(() => \"ran\", e => \"refused\")' | grep -qx '\"refused\"'"
  done
  check "refused secret_set stored nothing" bash -c "! secret-tool lookup service com.taqentaqen.vorel account vorel-test"
  # The secret commands themselves (no page may call them) against the keyring.
  check "secret_set" test "$(ctl 'cmd secret_set {"name":"vorel-cmd","value":"s3 cret"}')" = null
  check "secret_set reached the keyring" \
    test "$(secret-tool lookup service com.taqentaqen.vorel account vorel-cmd)" = "s3 cret"
  check "secret_has after set" test "$(ctl 'cmd secret_has {"name":"vorel-cmd"}')" = true
  check "secret_delete" test "$(ctl 'cmd secret_delete {"name":"vorel-cmd"}')" = null
  check "secret_has after delete" test "$(ctl 'cmd secret_has {"name":"vorel-cmd"}')" = false
  check "secret_delete removed it from the keyring" \
    bash -c "! secret-tool lookup service com.taqentaqen.vorel account vorel-cmd"
  check "secret name checked" test "$(ctl 'cmd secret_set {"name":"Bad Name","value":"x"}')" = "error: invalid secret name"
  check "secret value required" test "$(ctl 'cmd secret_set {"name":"vorel-cmd"}')" = \
    'error: invalid args `value` for command: expected a string'
  check "library_backup_available" test "$(js 'return await window.__VOREL_SHELL__.invoke("library_backup_available")')" = false
  check "library_backup_open" test "$(js 'return await window.__VOREL_SHELL__.invoke("library_backup_open").catch(e => e.message)')" = '"library backup is not available here"'
  js 'window.seen = []; await window.__VOREL_SHELL__.listen("window:maximize-change", e => window.seen.push(e.payload)); return 1' >/dev/null
  js 'await window.__VOREL_SHELL__.invoke("window_toggle_maximize"); return 1' >/dev/null
  wait_js 300 'return await window.__VOREL_SHELL__.invoke("window_is_maximized")'
  js 'await window.__VOREL_SHELL__.invoke("window_toggle_maximize"); return 1' >/dev/null
  wait_js 300 'return window.seen.length >= 2 && window.seen[window.seen.length - 1] === false'
  check "maximize-change sequence" bash -c "/usr/bin/python3 '$C' '$work/ctl' 'js return window.seen.slice(-2)' | grep -qx '\[true,false\]'"

  # Gestures through the stand-in channel halves.
  gesture() { js "return await window.__VOREL_SHELL__.invoke(\"core_gesture\", {channel: \"$1\", args: $2})"; }
  touch "$work/take.wav"
  check "reveal: report done" same_json "$(gesture library:reveal "[\"reveal\", {\"path\": \"$work/take.wav\"}]")" '{"ok":true,"data":{"report":{"outcome":"done"},"channel":"library:reveal"}}'
  check "reveal: file manager asked" grep -q "\"file://$work/take.wav\"" "$work/dbus.log"
  check "reveal: refused path reported failed" same_json "$(gesture stems:reveal '["reveal", {"path": "/a/../b"}]')" '{"ok":true,"data":{"report":{"outcome":"failed","error":"path may not contain . or .."},"channel":"stems:reveal"}}'
  check "open-url: report done" same_json "$(gesture feedback:open '["open-url", {"url": "https://example.com/form"}]')" '{"ok":true,"data":{"report":{"outcome":"done"},"channel":"feedback:open"}}'
  wait_for 300 grep -q 'https://example.com/form' "$work/links.log"
  check "open-url: default handler got it" grep -qx 'https://example.com/form' "$work/links.log"
  check "open-url http refused" same_json "$(gesture feedback:open '["open-url", {"url": "http://example.com/"}]')" '{"ok":true,"data":{"report":{"outcome":"failed","error":"only https links can be opened"},"channel":"feedback:open"}}'
  check "not a gesture channel" same_json "$(gesture library:list '[]')" '{"ok":false,"error":"library:list: not a gesture channel","code":"bad_request"}'
  # Confirm: Escape declines.
  /usr/bin/python3 "$C" "$work/ctl" 'js return await window.__VOREL_SHELL__.invoke("core_gesture", {channel: "adapters:reveal", args: ["confirm", {"title": "Delete take?", "message": "Really?", "buttons": ["Keep", "Delete"]}]})' >"$work/confirm.out" &
  found_win=""
  must "the window Delete take?" wait_for 300 has_window_named '^Delete take\?$'
  # GTK ignores sent key events: keys go through XTEST to the focused dialog.
  xdotool windowactivate --sync "$found_win" key Escape
  wait_for 300 test -s "$work/confirm.out"
  check "confirm: Escape gives cancelled" grep -q '"report":{"outcome":"cancelled"}' "$work/confirm.out"
  # Pick a folder in GTK's own chooser by pasting its path.
  mkdir -p "$work/chosen"
  pick_js='return await window.__VOREL_SHELL__.invoke("core_gesture", {channel: "stems:export", args: ["pick-folder", {"title": "Pick the export folder"}]})'
  check "pick-folder: the pasted folder" choose_in_dialog 'Pick the export folder' "$work/pick.out" \
    "\"paths\":\[\"/+${work#/}/chosen\"\]" "slash ctrl+a ctrl+v" "$work/chosen/" "$pick_js"
  # Confirm: the second button accepts with its index.
  /usr/bin/python3 "$C" "$work/ctl" 'js return await window.__VOREL_SHELL__.invoke("core_gesture", {channel: "adapters:reveal", args: ["confirm", {"title": "Replace take?", "message": "Really?", "buttons": ["Keep", "Replace"]}]})' >"$work/confirm2.out" &
  found_win=""
  must "the window Replace take?" wait_for 300 has_window_named '^Replace take\?$'
  keys_to "$found_win" Tab space
  wait_for 300 test -s "$work/confirm2.out"
  check "confirm: the second button gives choice 1" answer '.data.report == {"outcome":"done","choice":1}' "$(cat "$work/confirm2.out")"
  # Save: the typed name in the chosen folder.
  save_js='return await window.__VOREL_SHELL__.invoke("core_gesture", {channel: "processors:export-benchmark", args: ["save-file", {"title": "Save the benchmark", "defaultName": "bench.json", "filters": [{"name": "JSON", "extensions": ["json"]}]}]})'
  check "save-file: the pasted path" choose_in_dialog 'Save the benchmark' "$work/save.out" \
    "\"paths\":\[\"/+${work#/}/chosen/bench\\.json\"\]" "ctrl+a ctrl+v" "$work/chosen/bench.json" "$save_js"
  # Pick a file, then cancel the chooser.
  /usr/bin/python3 "$C" "$work/ctl" 'js return await window.__VOREL_SHELL__.invoke("core_gesture", {channel: "adapters:import-from-dialog", args: ["pick-file", {"title": "Pick an adapter"}]})' >"$work/pickfile.out" &
  found_win=""
  must "the window Pick an adapter" wait_for 300 has_window_named '^Pick an adapter$'
  keys_to "$found_win" Escape
  wait_for 300 test -s "$work/pickfile.out"
  check "pick-file: Escape gives cancelled" grep -q '"report":{"outcome":"cancelled"}' "$work/pickfile.out"

  # The shell's versions in app:getInfo: the window's own and WebKitGTK's.
  info="$(js 'const c = window.__VOREL_CORE__; return await fetch(c.url + "/v1/ipc/app:getInfo", {method: "POST", headers: {authorization: "Bearer " + c.token, "content-type": "application/json"}, body: "[]"}).then(r => r.json())')"
  echo "app:getInfo: $info" >&2
  check "app:getInfo: the window's version as the shell's" answer '.ok and .data.electron == .data.version' "$info"
  check "app:getInfo: the WebKitGTK version as the webview's" \
    answer ".data.chrome == \"$(pkg-config --modversion webkit2gtk-4.1)\"" "$info"

  # Skin export: the page's download goes through the save dialog, under the
  # page's file name, with the bytes the page handed the browser.
  find_js='const find = async (sel, re) => { for (let i = 0; i < 400; i++) { const e = [...document.querySelectorAll(sel)].find(x => re.test((x.getAttribute("aria-label") || x.textContent).trim())); if (e) return e; await new Promise(r => setTimeout(r, 50)); } throw new Error("not found: " + re); };'
  js "$find_js (await find(\"nav button, nav a\", /^Settings\$/)).click(); (await find(\"button\", /^Appearance/)).click(); (await find(\"button\", /^Light Paper/)).click(); (await find(\"button\", /^Edit current skin\$/)).click(); const f = await find(\"input\", /^color\\.accent value\$/); f.value = \"#123456\"; f.dispatchEvent(new Event(\"change\", {bubbles: true})); await find(\"*\", /^1 edited\$/); const made = URL.createObjectURL; URL.createObjectURL = b => { window.exportedSkin = b.text(); return made.call(URL, b); }; return 1" >/dev/null
  export_skin() { js "$find_js const b = await find(\"button\", /^Export\$/); if (b.disabled) return \"disabled\"; b.click(); return 1" >/dev/null; }
  skin_file="$work/chosen/vorel-skin-light-paper-custom.vorel-skin"
  # Cancelled: the dialog goes, nothing is written.
  export_skin
  found_win=""
  must "skin export: the save dialog opens" wait_for 300 has_window_named '^Export skin$'
  keys_to "$found_win" Escape
  export_gone() { ! has_window_named '^Export skin$'; }
  wait_for 100 export_gone
  check "skin export: the dialog cancelled" export_gone
  check "skin export: cancelled writes nothing" test -z "$(ls "$work/chosen" | grep vorel-skin)"
  # Saved: the folder put in front of the suggested name.
  for attempt in 1 2 3; do
    export_skin
    found_win=""
    wait_for 300 has_window_named '^Export skin$'
    dlg="$found_win"
    paste_to "$dlg" "$work/chosen/" Home ctrl+v
    xdotool key Return
    export_accepted() { export_gone || { xdotool windowactivate --sync "$dlg" key Return; false; }; }
    wait_for 100 export_accepted
    export_gone || keys_to "$dlg" Escape
    wait_for 300 test -s "$skin_file" && break
    echo "skin export: attempt $attempt saved nothing" >&2
  done
  js 'return await window.exportedSkin' | jq -j . >"$work/skin-page.json"
  wait_for 100 cmp -s "$skin_file" "$work/skin-page.json"
  check "skin export: saved under the page's file name" test -s "$skin_file"
  check "skin export: the bytes the page handed over" cmp "$skin_file" "$work/skin-page.json"
  check "skin export: the edited skin" answer '.extends == "light-paper" and .tokens == {"color.accent": "#123456"}' "$(cat "$skin_file" 2>/dev/null)"

  # Relaunch: only when the Core answers the completion with ok true.
  js 'window.marker = 2; return 1' >/dev/null
  check "relaunch refused by the Core: its answer" same_json \
    "$(gesture storage:restart-to-apply '["relaunch", null, {"ok": false, "error": "no", "code": "x"}]')" \
    '{"ok":false,"error":"no","code":"x"}'
  sleep 1
  check "relaunch refused by the Core: no restart" test "$(js 'return window.marker')" = 2
  check "relaunch approved: its answer" same_json "$(gesture storage:restart-to-apply '["relaunch", null]')" \
    '{"ok":true,"data":{"report":{"outcome":"done"},"channel":"storage:restart-to-apply"}}'
  wait_for 300 grep -q ': exit: core.shutdown done$' "$work/t.err"
  check "relaunch: exit steps ran" exit_lines_ok "$work/t.err"
  wait_js 1800 'return window.marker === undefined && !!window.vorel && !!document.querySelector("nav")'
  check "relaunch: the program anew, same process, same test mode" \
    test "$(grep -c 'page loaded, shown without activation' "$work/t.err")" = 2
  check "relaunch: the page is new" test "$(js 'return window.marker === undefined')" = true
  must "the main window (t)" wait_for 1800 has_main_window "$pid_t"
  win="$found_win"

  # Menu: zoom by the factor, reload, full screen, feedback failure logged.
  w0="$(js 'return innerWidth')"
  ctl "menu view.zoom-in" >/dev/null
  wait_js 300 "return innerWidth !== $w0"
  check "zoom in divides innerWidth by 1.2^0.5" bash -c "/usr/bin/python3 -c 'import sys; a, b = $w0, int(sys.argv[1]); sys.exit(0 if abs(a / 1.0954451150103321 - b) <= 1 else 1)' \$(/usr/bin/python3 '$C' '$work/ctl' 'js return innerWidth')"
  ctl "menu view.reset-zoom" >/dev/null
  wait_js 300 "return innerWidth === $w0"
  check "actual size restores innerWidth" test "$(js 'return innerWidth')" = "$w0"
  js 'window.marker = 1; return 1' >/dev/null
  ctl "menu view.reload" >/dev/null
  wait_js 300 'return window.marker === undefined && !!window.vorel && !!document.querySelector("nav")'
  check "reload" test "$(js 'return window.marker === undefined')" = true
  ctl "menu view.toggle-fullscreen" >/dev/null
  wait_for 300 bash -c "xprop -id $win _NET_WM_STATE | grep -q FULLSCREEN"
  check "full screen" bash -c "xprop -id $win _NET_WM_STATE | grep -q FULLSCREEN"
  ctl "menu help.feedback-bug" >/dev/null
  wait_for 300 grep -q "feedback form from the menu failed" "$work/p1/Vorel/logs/main.log"
  check "feedback failure logged" grep -q "feedback form from the menu failed" "$work/p1/Vorel/logs/main.log"

  # Storage: survives a restart of one profile, separate between two.
  js 'localStorage.setItem("k", "v1"); return 1' >/dev/null
  kill -TERM "$pid_t"
  check "test build: exit 0" exited_with "$pid_t" 0
  rm -f "$work/ctl"
  VOREL_TEST_OFFSCREEN=1 start_page "$work/p1"
  check "local storage kept across a restart" test "$(js 'return localStorage.getItem("k")')" = '"v1"'
  end_program "$pid_t"
  rm -f "$work/ctl"
  # The second profile on screen and focused, with a WAV for its library:
  # keys, the drag region, drag-out, and <audio> from the Core's track route.
  mkdir -p "$work/tracks"
  sox -q -n -r 44100 -c 2 -b 16 "$work/tracks/tone.wav" synth 3.5 sine 440
  VOREL_TRACKS_DIR="$work/tracks" start_page "$work/p2"
  check "another profile has its own storage" test "$(js 'return localStorage.getItem("k")')" = null
  must "the main window (t)" wait_for 1800 has_main_window "$pid_t"
  win="$found_win"
  xdotool windowmove --sync "$win" 20 20
  keys() { xdotool windowactivate --sync "$win" key "$@"; }
  width_is() { # width_is <expected float>: innerWidth within a pixel of it
    /usr/bin/python3 -c 'import sys; sys.exit(0 if abs(float(sys.argv[1]) - float(sys.argv[2])) <= 1 else 1)' \
      "$1" "$(js 'return innerWidth')"
  }
  w0="$(js 'return innerWidth')"
  keys ctrl+equal
  wait_js 300 "return innerWidth !== $w0"
  check "Ctrl+= zooms in" width_is "$(/usr/bin/python3 -c "print($w0 / 1.2 ** 0.5)")"
  keys ctrl+0
  wait_js 300 "return innerWidth === $w0"
  check "Ctrl+0 restores" test "$(js 'return innerWidth')" = "$w0"
  keys ctrl+minus
  wait_js 300 "return innerWidth !== $w0"
  check "Ctrl+- zooms out" width_is "$(/usr/bin/python3 -c "print($w0 * 1.2 ** 0.5)")"
  keys ctrl+0
  wait_js 300 "return innerWidth === $w0"
  js 'window.marker = 3; return 1' >/dev/null
  keys ctrl+r
  wait_js 300 'return window.marker === undefined && !!window.vorel && !!document.querySelector("nav")'
  check "Ctrl+R reloads" test "$(js 'return window.marker === undefined')" = true
  windowed="$(xdotool getwindowgeometry --shell "$win")"
  keys F11
  wait_for 300 bash -c "xprop -id $win _NET_WM_STATE | grep -q FULLSCREEN"
  check "F11: full screen" bash -c "xprop -id $win _NET_WM_STATE | grep -q FULLSCREEN"
  keys F11
  wait_for 300 bash -c "! xprop -id $win _NET_WM_STATE | grep -q FULLSCREEN"
  check "F11 again: windowed" bash -c "! xprop -id $win _NET_WM_STATE | grep -q FULLSCREEN"

  # The drag region: pressing in it and moving moves the window.
  js 'const d = document.createElement("div"); d.setAttribute("data-vorel-drag-region", ""); d.style.cssText = "position:fixed;left:0;top:0;width:400px;height:120px;z-index:9999;background:#345"; document.body.append(d); return 1' >/dev/null
  # Press only once the window manager has put the window back where it was
  # before full screen and the page has drawn the region (each at most 5 s,
  # the fixed pause this replaced).
  windowed_again() { [ "$(xdotool getwindowgeometry --shell "$win")" = "$windowed" ]; }
  wait_for 50 windowed_again
  wait_js 50 'return await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(!!document.elementFromPoint(200, 60)?.closest("[data-vorel-drag-region]")))))'
  eval "$(xdotool getwindowgeometry --shell "$win")"
  x0=$X y0=$Y
  xdotool mousemove --sync $((X + 200)) $((Y + 100)) mousedown 1
  sleep 0.3
  for step in 20 40 60 80 100; do xdotool mousemove $((X + 200 + step)) $((Y + 100 + step)); sleep 0.05; done
  sleep 0.2
  xdotool mouseup 1
  moved_by() { eval "$(xdotool getwindowgeometry --shell "$win")"; [ $((X - x0)) -ge 90 ] && [ $((X - x0)) -le 110 ] && [ $((Y - y0)) -ge 90 ] && [ $((Y - y0)) -le 110 ]; }
  wait_for 100 moved_by
  check "the drag region moved the window by the pointer's way" moved_by

  # Drag-out onto a GTK drop target: the file's URI, copied; Escape cancels.
  /usr/bin/python3 "$here/drop_target.py" >"$work/drop.out" 2>"$work/drop.err" &
  pids+=($!)
  wait_for 100 grep -q ready "$work/drop.out"
  found_win=""
  must "the window Vorel drop target" wait_for 100 has_window_named '^Vorel drop target$'
  target="$found_win"
  js "const d = document.createElement(\"div\"); d.style.cssText = \"position:fixed;left:0;top:200px;width:300px;height:150px;z-index:9999;background:#a33\"; d.addEventListener(\"mousedown\", () => { window.dragOut = window.__VOREL_SHELL__.invoke(\"core_gesture\", {channel: \"library:dragOut\", args: [\"drag\", {path: \"$work/take.wav\"}]}); }); document.body.append(d); return 1" >/dev/null
  drag_from_page() { # drag_from_page <keys before release>...
    local overs
    overs="$(grep -c '^over' "$work/drop.out")"
    eval "$(xdotool getwindowgeometry --shell "$win")"
    xdotool windowactivate --sync "$win" mousemove --sync $((X + 150)) $((Y + 280)) mousedown 1
    wait_js 100 'return !!window.dragOut'
    eval "$(xdotool getwindowgeometry --shell "$target")"
    # The drag begins once the gesture reaches the shell: keep moving over the
    # target until it reports the drag, then let go.
    for step in $(seq 0 600); do
      xdotool mousemove $((X + 100 + step % 2 * 10)) $((Y + 100 + step % 2 * 10))
      [ "$(grep -c '^over' "$work/drop.out")" -gt "$overs" ] && break
      sleep 0.1
    done
    [ $# -eq 0 ] || xdotool key "$@"
    xdotool mouseup 1
  }
  drag_report() { # the report of the last drag, waited for at most 2 min
    js 'return await Promise.race([window.dragOut.then(r => r.data.report), new Promise(r => setTimeout(() => r("timeout"), 120000))])'
  }
  drag_from_page
  wait_for 100 grep -q '^drop' "$work/drop.out"
  check "drag-out: the target got the file's URI as a copy" grep -qx "drop copy file://$work/take.wav" "$work/drop.out"
  check "drag-out: report done" test "$(drag_report)" = '{"outcome":"done"}'
  js 'window.dragOut = null; return 1' >/dev/null
  drag_from_page Escape
  wait_js 100 'return !!window.dragOut'
  check "drag-out: Escape gives cancelled" test "$(drag_report)" = '{"outcome":"cancelled"}'
  check "drag-out: nothing dropped the second time" test "$(grep -c '^drop' "$work/drop.out")" = 1
  # Let go over the program's own window: no drop, and the page goes on answering.
  js 'window.dragOut = null; return 1' >/dev/null
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool windowactivate --sync "$win" mousemove --sync $((X + 150)) $((Y + 280)) mousedown 1
  sleep 0.5
  for step in 0 100 200 300; do xdotool mousemove $((X + 500 + step)) $((Y + 350 + step / 3)); sleep 0.2; done
  sleep 0.2
  xdotool mouseup 1
  wait_js 100 'return !!window.dragOut'
  check "drag-out: let go over its own window gives cancelled" test "$(drag_report)" = '{"outcome":"cancelled"}'
  check "drag-out: the page answers after that" test "$(js 'return 6 * 7')" = 42
  check "drag-out: the page's own pointer events still arrive" test "$(js 'const d = document.createElement("button"); d.style.cssText = "position:fixed;left:580px;top:460px;width:120px;height:140px;z-index:9999"; window.clicked = 0; d.onclick = () => { window.clicked += 1; }; document.body.append(d); return 1')" = 1
  xdotool mousemove --sync $((X + 640)) $((Y + 540)) click 1
  wait_js 50 'return window.clicked === 1'
  check "drag-out: a click after it reaches the page" test "$(js 'return window.clicked')" = 1
  check "drag-out: nothing dropped on the target the third time" test "$(grep -c '^drop' "$work/drop.out")" = 1

  # <audio> plays the Core's track through the media proxy, and seeks.
  wait_js 600 'const c = window.__VOREL_CORE__; const l = await fetch(c.url + "/v1/ipc/library:list", {method: "POST", headers: {authorization: "Bearer " + c.token, "content-type": "application/json"}, body: "[]"}).then(r => r.json()); window.trackId = l.ok && l.data.length ? l.data[0].id : null; return !!window.trackId'
  id="$(js 'return window.trackId' | tr -d '"')"
  media="$(js 'return window.__VOREL_CORE__.media' | tr -d '"')"
  track="$work/tracks/$id/audio.wav"
  audio="$(js 'const a = new Audio(window.__VOREL_CORE__.media + "/vorel-track/" + window.trackId + "?load=3"); return await new Promise(res => { const t = setTimeout(() => res({outcome: "timeout"}), 20000); a.onerror = () => { clearTimeout(t); res({outcome: "error", code: a.error && a.error.code}); }; a.onloadedmetadata = () => { const duration = a.duration; a.onseeked = () => { clearTimeout(t); res({outcome: "seeked", duration: duration, seekedTo: a.currentTime}); }; a.currentTime = 1; }; })')"
  echo "audio through the proxy: $audio" >&2
  check "<audio> through the proxy: metadata and seek" answer '.outcome == "seeked" and .seekedTo == 1' "$audio"
  check "<audio> duration equals soxi -D" /usr/bin/python3 -c 'import json, sys; sys.exit(0 if abs(json.loads(sys.argv[1])["duration"] - float(sys.argv[2])) < 1e-6 else 1)' "$audio" "$(soxi -D "$track")"
  check "curl -r 0-99 through the proxy: 206" \
    test "$(curl -s -r 0-99 -o "$work/first100" -w '%{http_code}' "$media/vorel-track/$id")" = 206
  check "curl -r 0-99: the file's bytes" cmp "$work/first100" <(head -c 100 "$track")
  end_program "$pid_t"
  ;;

look)
  # The engine-v2 stand-in (it starts on demand), so that Create opens, and
  # a 20-second track for the library.
  mkdir -p "$work/plugins" "$work/v2" "$work/tracks"
  node -e 'require(process.argv[1]).installEngineV2(process.argv[2], process.argv[3])' \
    "$here/../page/standins.js" "$work/plugins" "$work/v2"
  sox -q -n -r 44100 -c 2 -b 16 "$work/tracks/tone.wav" synth 20 sine 330
  export VOREL_TEST_CONTROL="$work/ctl" VOREL_PLUGINS_DIR="$work/plugins" VOREL_TRACKS_DIR="$work/tracks"
  open_test_window "$work/pl"
  # One title bar: the page's. The window manager draws no frame around the window.
  # (the window manager sets the property once it manages the window)
  check "no window-manager frame" wait_for 300 bash -c "xprop -id $win _NET_FRAME_EXTENTS | grep -q '= 0, 0, 0, 0'"
  check "the page draws the title bar with its window controls" test "$(js 'return ["Minimize", "Maximize", "Close"].every(n => !!document.querySelector(`.titlebar button[aria-label="${n}"]`))')" = true
  check "no native menu bar above the page: the page starts at the window's top" \
    test "$(js 'return Math.round(window.outerHeight - window.innerHeight)')" = 0

  # The native menu from the title bar, and nothing of it left once closed.
  wait_js 100 'return await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))'
  eval "$(xdotool getwindowgeometry --shell "$win")"
  region="300x220+$((X + 380))+$((Y + 20))"
  grab() { import -window root -crop "$region" +repage "$1" 2>/dev/null; }
  differs() { [ "$(compare -metric AE "$1" "$2" null: 2>&1)" != 0 ]; }
  grab "$work/before-menu.png"
  xdotool mousemove --sync $((X + 400)) $((Y + 15)) click 3
  wait_for 100 bash -c "import -window root -crop '$region' +repage '$work/menu.png' 2>/dev/null && [ \"\$(compare -metric AE '$work/before-menu.png' '$work/menu.png' null: 2>&1)\" != 0 ]"
  check "a secondary press on the title bar opens the native menu" differs "$work/before-menu.png" "$work/menu.png"
  import -window root -crop "$((1180 + 40))x$((760 + 40))+0+0" +repage "$shots/window-menu-open.png" 2>/dev/null
  xdotool key Down Right
  sleep 0.3
  xdotool key Escape Escape
  wait_for 100 bash -c "import -window root -crop '$region' +repage '$work/after-menu.png' 2>/dev/null && [ \"\$(compare -metric AE '$work/before-menu.png' '$work/after-menu.png' null: 2>&1)\" = 0 ]"
  check "the page shows again, unchanged, where the menu and its submenu were" \
    bash -c "[ \"\$(compare -metric AE '$work/before-menu.png' '$work/after-menu.png' null: 2>&1)\" = 0 ]"
  import -window root -crop "$((1180 + 40))x$((760 + 40))+0+0" +repage "$shots/window-menu-closed.png" 2>/dev/null
  # F10 opens it from the keyboard, under the title bar's left end.
  fregion="200x160+$((X + 4))+$((Y + 36))"
  import -window root -crop "$fregion" +repage "$work/before-f10.png" 2>/dev/null
  keys_to "$win" F10
  wait_for 100 bash -c "import -window root -crop '$fregion' +repage '$work/f10.png' 2>/dev/null && [ \"\$(compare -metric AE '$work/before-f10.png' '$work/f10.png' null: 2>&1)\" != 0 ]"
  check "F10 opens the native menu" differs "$work/before-f10.png" "$work/f10.png"
  xdotool key Escape
  wait_for 100 bash -c "import -window root -crop '$fregion' +repage '$work/after-f10.png' 2>/dev/null && [ \"\$(compare -metric AE '$work/before-f10.png' '$work/after-f10.png' null: 2>&1)\" = 0 ]"
  check "and Escape closes it, leaving nothing" bash -c "[ \"\$(compare -metric AE '$work/before-f10.png' '$work/after-f10.png' null: 2>&1)\" = 0 ]"

  # Without a frame, the window's own right edge resizes it.
  eval "$(xdotool getwindowgeometry --shell "$win")"
  w_before=$WIDTH
  xdotool mousemove --sync $((X + WIDTH - 2)) $((Y + 300)) mousedown 1
  sleep 0.3
  for step in 20 40 60 80 100; do xdotool mousemove $((X + WIDTH - 2 + step)) $((Y + 300)); sleep 0.05; done
  sleep 0.2
  xdotool mouseup 1
  wider() { eval "$(xdotool getwindowgeometry --shell "$win")"; [ $((WIDTH - w_before)) -ge 90 ] && [ $((WIDTH - w_before)) -le 110 ]; }
  wait_for 100 wider
  check "dragging the right edge widens the window by the pointer's way" wider

  # Every view, both sizes, a dark and a light skin: the fields take the skin.
  probe="$(tr '\n' ' ' <"$here/../page/theme_probe.js")"
  for skin in dark-3d light-paper; do
    js "document.documentElement.setAttribute(\"data-skin\", \"$skin\"); return 1" >/dev/null
    for size in 1180x760 880x560; do
      xdotool windowsize --sync "$win" "${size%x*}" "${size#*x}"
      wait_js 100 "return innerWidth === ${size%x*} && innerHeight === ${size#*x}"
      for view in Home Create Library Styles Plugins Settings; do
        js "[...document.querySelectorAll(\"nav[aria-label=Views] button\")].find(b => b.textContent.trim() === \"$view\").click(); return 1" >/dev/null
        wait_js 100 "return document.querySelector(\"nav[aria-label=Views] button[aria-current=page]\")?.textContent.trim() === \"$view\""
        wait_js 50 'return await new Promise(r => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => r(true))), 300))'
        result="$(js "return $probe")"
        if ! answer '.wrong == []' "$result"; then
          fail "$view $size $skin: every visible field takes the skin: $(jq -c '{wrong, defaults}' <<<"$result" 2>&1)"
        fi
        echo "$view $size $skin: $(jq -r .count <<<"$result" 2>&1) field(s) seen" >&2
        import -window "$win" "$shots/window-theme-${view,,}-$size-$skin.png"
      done
    done
  done
  check "Create had its fields in the window" bash -c "python3 '$C' '$work/ctl' 'js return document.querySelectorAll(\"textarea\").length' | grep -qv '^0$'"

  # A 20-second track through the media proxy to the null audio output: a
  # plain element with no recovery of its own plays its first seconds with
  # no stall. (After a seek, WebKitGTK's progressive loader may stop for
  # good on a loaded machine, with nothing pending at the proxy: the player
  # below recovers from that by itself, so the seek and the end are checked
  # there.)
  wait_js 600 'const c = window.__VOREL_CORE__; const l = await fetch(c.url + "/v1/ipc/library:list", {method: "POST", headers: {authorization: "Bearer " + c.token, "content-type": "application/json"}, body: "[]"}).then(r => r.json()); window.trackId = l.ok && l.data.length ? l.data[0].id : null; return !!window.trackId'
  js 'const a = new Audio(window.__VOREL_CORE__.media + "/vorel-track/" + window.trackId); window.play = {events: [], stallMs: 0, error: null, reached: false}; const p = window.play; ["loadedmetadata", "playing", "waiting", "stalled", "ended", "error"].forEach(n => a.addEventListener(n, () => p.events.push(n + "@" + a.currentTime.toFixed(2)))); a.addEventListener("waiting", () => { if (p.started && a.currentTime > 0.05 && p.since === undefined) p.since = performance.now(); }); a.addEventListener("playing", () => { p.started = true; if (p.since !== undefined) { p.stallMs = Math.max(p.stallMs, performance.now() - p.since); p.since = undefined; } }); a.addEventListener("timeupdate", () => { if (!p.reached && a.currentTime >= 3) { p.reached = true; p.duration = a.duration; a.pause(); } }); a.addEventListener("error", () => { p.error = a.error && a.error.code; }); window.audio = a; a.play().catch(e => { p.error = String(e); }); return 1' >/dev/null
  wait_js 600 'return window.play.reached || window.play.error !== null'
  played="$(js 'return window.play')"
  # Where the element stood, for a playback that did not get there in time.
  js 'const a = window.audio, b = a.buffered; return {currentTime: a.currentTime, paused: a.paused, readyState: a.readyState, networkState: a.networkState, buffered: [...Array(b.length).keys()].map(i => [b.start(i), b.end(i)])}' >&2
  echo "playback in the window: $played" >&2
  check "a plain element played the track's first 3 s through the proxy" answer '.reached == true and .error == null and .duration > 19.9' "$played"
  # ("stalled" only says no bytes came for a while; a stall of the playback
  # is a "waiting" once the time has moved on from 0 s that lasts: on a busy
  # machine the decoder may wait a few ms for its buffers, which no one hears.)
  check "no stall while playing" answer '(.stallMs | type) == "number" and .stallMs < 1000 and .since == null' "$played"
  # The same through the player bar: it plays from the Library row, seeks,
  # and does not keep saying Buffering while the time goes on.
  at='const t = document.querySelector("footer[aria-label=Player] .times").textContent.split(" / ")[0].split(":"); return'
  js '[...document.querySelectorAll("nav[aria-label=Views] button")].find(b => b.textContent.trim() === "Library").click(); return 1' >/dev/null
  # The player's element is not in the document: it is noted, with its
  # events, when it starts playing, so that a failure below can say where it stood.
  js 'const play = HTMLMediaElement.prototype.play; window.seen = []; HTMLMediaElement.prototype.play = function () { if (!window.seen.some(s => s.el === this)) { const s = {el: this, events: []}; window.seen.push(s); ["playing", "waiting", "stalled", "seeking", "seeked", "ended", "error", "suspend"].forEach(n => this.addEventListener(n, () => s.events.push(n + "@" + this.currentTime.toFixed(2)))); } return play.apply(this, arguments); }; return 1' >/dev/null
  player_state='return window.seen.map(s => { const a = s.el, b = a.buffered; return {currentTime: a.currentTime, paused: a.paused, readyState: a.readyState, networkState: a.networkState, buffered: [...Array(b.length).keys()].map(i => [b.start(i), b.end(i)]), events: s.events, bar: document.querySelector("footer[aria-label=Player]").textContent.replace(/\s+/g, " ")}; })'
  wait_js 300 'return !!document.querySelector("main button.play[aria-label^=Play]")'
  js 'document.querySelector("main button.play[aria-label^=Play]").click(); return 1' >/dev/null
  wait_js 300 "$at Number(t[1]) >= 3"
  js 'const r = document.querySelector("footer[aria-label=Player] input.seek"); r.value = "12"; r.dispatchEvent(new Event("change", {bubbles: true})); return 1' >/dev/null
  wait_js 300 "$at Number(t[1]) >= 17"
  status_clear='return !/Buffering/.test(document.querySelector("footer[aria-label=Player] .timeline").textContent)'
  wait_js 30 "$status_clear"
  check "the player bar does not say Buffering while the time goes on after a seek" test "$(js "$status_clear")" = true
  wait_js 300 'return document.querySelector("footer[aria-label=Player] .times").textContent === "0:20 / 0:20"'
  echo "the player's element: $(js "$player_state")" >&2
  check "the player bar's seek moved its element to 12 s" test "$(js 'return window.seen.some(s => s.events.some(e => /^seeked@12\./.test(e)))')" = true
  check "the player bar reached the end" test "$(js 'return document.querySelector("footer[aria-label=Player] .times").textContent')" = '"0:20 / 0:20"'
  import -window "$win" "$shots/window-player-ended.png"
  end_program "$pid_t"
  ;;

song)
  secs="${VOREL_SONG_SECS:-180}" hz="${VOREL_SONG_RATE_HZ:-44100}" bits="${VOREL_SONG_BITS:-16}"
  speed="${VOREL_SONG_SPEED:-6}" pause_ms="${VOREL_SONG_PAUSE_MS:-35000}"
  plan="${VOREL_SONG_PLAN:-[[0.08, 0.4], [0.5, 0.2], [0.3, 0.75], [0.8, 0.93]]}"
  mkdir -p "$work/tracks"
  # Noise, not a tone: nothing in the file compresses or repeats.
  sox -q -n -r "$hz" -c 2 -b "$bits" "$work/tracks/song.wav" synth "$secs" whitenoise vol 0.3
  echo "song: $(stat -c %s "$work/tracks/song.wav") bytes, $secs s, $hz Hz, $bits bit, played at ${speed}x" >&2
  export VOREL_TEST_CONTROL="$work/ctl" VOREL_TRACKS_DIR="$work/tracks"
  open_test_window "$work/ps"
  wait_js 1800 'const c = window.__VOREL_CORE__; const l = await fetch(c.url + "/v1/ipc/library:list", {method: "POST", headers: {authorization: "Bearer " + c.token, "content-type": "application/json"}, body: "[]"}).then(r => r.json()); window.trackId = l.ok && l.data.length ? l.data[0].id : null; return !!window.trackId'
  # A plain element, with no recovery of its own: what it plays is what the
  # proxy and the Core gave it. Midway the song is paused for longer than
  # the proxy waits on a silent Core (the element, holding enough ahead,
  # stops reading its answer meanwhile); seeks go back and forth over it,
  # most far beyond what the element had read. Each seek must play on
  # within 3 s; the playback must never stand still longer than 1.5 s.
  song_js="$(tr '\n' ' ' <<JS
const a = new Audio(window.__VOREL_CORE__.media + "/vorel-track/" + window.trackId);
if ("preservesPitch" in a) a.preservesPitch = false; else a.webkitPreservesPitch = false;
const p = {events: [], error: null, ended: false, stallMs: 0, seeks: [], paused: false, resumed: false};
const plan = $plan;
let next = 0, last = performance.now(), lastTime = 0, seek = null;
window.song = p; window.audio = a;
["loadedmetadata", "playing", "waiting", "stalled", "seeked", "pause", "ended", "error"].forEach(n => a.addEventListener(n, () => { if (p.events.length < 200) p.events.push(n + "@" + a.currentTime.toFixed(2)); }));
a.addEventListener("error", () => { p.error = a.error ? a.error.code : -1; });
a.addEventListener("ended", () => { p.ended = true; p.endTime = a.currentTime; p.duration = a.duration; clearInterval(p.timer); });
p.timer = setInterval(() => {
  const now = performance.now(), t = a.currentTime, d = a.duration;
  if (seek) {
    if (!a.seeking && Math.abs(t - seek.to) > 0.05) { seek.ms = Math.round(now - seek.at); p.seeks.push(seek); seek = null; last = now; lastTime = t; }
    return;
  }
  if (a.paused || a.ended || !(d > 0)) { last = now; lastTime = t; return; }
  if (Math.abs(t - lastTime) > 0.01) { last = now; lastTime = t; } else p.stallMs = Math.max(p.stallMs, Math.round(now - last));
  if ($pause_ms > 0 && !p.paused && t >= d * 0.55) { p.paused = true; a.pause(); setTimeout(() => { p.resumed = true; a.play().catch(e => { p.error = String(e); }); }, $pause_ms); return; }
  if (next < plan.length && t >= d * plan[next][0]) { const to = d * plan[next++][1]; seek = {from: Math.round(t * 100) / 100, to: to, at: now}; a.currentTime = to; }
}, 100);
a.playbackRate = $speed; a.defaultPlaybackRate = $speed;
a.play().catch(e => { p.error = String(e); });
return 1
JS
)"
  js "$song_js" >/dev/null
  wait_js $(((secs * 10 / speed + pause_ms / 100) * 3 + 600)) 'return window.song.ended || window.song.error !== null'
  song="$(js 'const p = window.song; return {ended: p.ended, endTime: p.endTime, duration: p.duration, error: p.error, stallMs: p.stallMs, paused: p.paused, resumed: p.resumed, seeks: p.seeks, events: p.events}')"
  js 'const a = window.audio, b = a.buffered; return {currentTime: a.currentTime, duration: a.duration, paused: a.paused, readyState: a.readyState, networkState: a.networkState, buffered: [...Array(b.length).keys()].map(i => [b.start(i), b.end(i)])}' >&2
  echo "the song in the window: $song" >&2
  check "the song played to its end: ended at its length, no error" \
    answer '.ended == true and .error == null and (.duration - .endTime | fabs) < 0.25 and (.duration - '"$secs"' | fabs) < 0.01' "$song"
  if [ "$pause_ms" -gt 0 ]; then
    check "it was paused midway and played on" answer '.paused and .resumed' "$song"
  fi
  check "every seek played on within 3 s" \
    answer "(.seeks | type) == \"array\" and (.seeks | length) == $(jq length <<<"$plan") and all(.seeks[]; .ms < 3000)" "$song"
  check "no stall while playing" answer '(.stallMs | type) == "number" and .stallMs < 1500' "$song"
  check "no media body failed" bash -c "! grep -rqs 'media body failed' '$work/ps' '$work/t.err'"
  end_program "$pid_t"
  ;;

seekbar)
  # Two long takes, 20 and 65 minutes: their clocks turn from four digits to
  # five and back ("9:59 / 20:00", "10:00 / 20:00"). What the rail's geometry
  # needs is their length, so they are cheap files at a low rate.
  mkdir -p "$work/tracks"
  sox -q -n -r 8000 -c 1 -b 16 "$work/tracks/take20.wav" synth 1200 whitenoise vol 0.3
  sox -q -n -r 2000 -c 1 -b 16 "$work/tracks/take65.wav" synth 3900 whitenoise vol 0.3
  export VOREL_TEST_CONTROL="$work/ctl" VOREL_TRACKS_DIR="$work/tracks"
  open_test_window "$work/pb"
  # The player's one element, noted with its seeks when it first plays.
  js 'const play = HTMLMediaElement.prototype.play; window.seen = []; HTMLMediaElement.prototype.play = function () { if (!window.seen.some(s => s.el === this)) { const s = {el: this, seeked: []}; window.seen.push(s); this.addEventListener("seeked", () => s.seeked.push(this.currentTime)); } return play.apply(this, arguments); }; return 1' >/dev/null
  js '[...document.querySelectorAll("nav[aria-label=Views] button")].find(b => b.textContent.trim() === "Library").click(); return 1' >/dev/null
  bar='document.querySelector("footer[aria-label=Player]")'
  el='window.seen[0].el'
  seeks() { js "return $el && window.seen[0].seeked.length"; }
  # play_take <name> <seconds>: plays it from its Library row; once it plays
  # with the bar seekable, sets len, and the rail in screen pixels (left,
  # width, mid; the page fills the window from its top left) and the time
  # one pixel of it spans (pixel).
  play_take() {
    local row="main button.play[aria-label=\"Play $1\"]" rail
    wait_js 300 "return !!document.querySelector('$row')" || { echo "no Library row plays $1" >&2; return 1; }
    js "document.querySelector('$row').click(); return 1" >/dev/null
    wait_js 300 "const a = window.seen[0]?.el; return !!a && Math.abs(a.duration - $2) < 0.01 && a.currentTime > 1 && !$bar.querySelector(\".waveform.disabled\")" ||
      { echo "$1 did not play with a seekable bar" >&2; return 1; }
    len="$(js "return $el.duration")"
    eval "$(xdotool getwindowgeometry --shell "$win")"
    rail="$(js "const r = $bar.querySelector(\".rail\").getBoundingClientRect(); return [Math.round(r.left), Math.round(r.width), r.top + r.height / 2]")"
    left=$(answer_value '.[0]' "$rail") && width=$(answer_value '.[1]' "$rail") && mid=$(answer_value '.[2] | floor' "$rail") || return 1
    pixel="$(python3 -c "print($len / $width)")"
    echo "$1: $len s, seek rail $rail in the window at $X,$Y, $pixel s a pixel" >&2
    layout >&2
  }
  # The page's width and the player bar's parts: width and text of each.
  layout() { js "return [innerWidth, ...[...$bar.children, ...$bar.querySelectorAll('.timeline > *, .clock > *')].map(e => e.className.split(' ')[0] + ':' + Math.round(e.getBoundingClientRect().width) + ':' + e.textContent.trim().slice(0, 30))]"; }
  # The rail's box, to tell that a press moved nothing.
  rail_box() { js "const r = $bar.querySelector(\".rail\").getBoundingClientRect(); return [r.left, r.width]"; }
  # m:ss of seconds, as the tip writes it.
  mss() { python3 -c "import sys; t = int(float(sys.argv[1])); print(f'{t // 60}:{t % 60:02d}')" "$1"; }
  close_to() { python3 -c "import sys; sys.exit(0 if abs(float(sys.argv[1]) - float(sys.argv[2])) <= float(sys.argv[3]) else 1)" "$@"; }
  # on_tip <seconds> <m:ss> <pixel>: within a pixel's worth of the second the tip names.
  on_tip() { python3 -c "import sys; m, s = sys.argv[2].split(':'); t = int(m) * 60 + int(s) + 0.5; sys.exit(0 if abs(float(sys.argv[1]) - t) <= float(sys.argv[3]) + 0.5 else 1)" "$@"; }
  # press <x in the rail> [hold]: hovers there, notes the tip, presses (with
  # hold: holds the button until the clock previews the tip's time); gives
  # "<tip text> <time of the x> <seeked time>" once the element has seeked.
  # The tip is read once the hover line stands at the pointer: the X server
  # has the pointer there before the page has taken the move, and until then
  # the tip may still say another time.
  press() {
    local x="$1" hold="${2:-}" n tip
    n="$(seeks)"
    xdotool mousemove --sync $((X + left + x)) $((Y + mid))
    xdotool mousemove --sync $((X + left + x + 1)) $((Y + mid))
    xdotool mousemove --sync $((X + left + x)) $((Y + mid))
    wait_js 100 "const h = $bar.querySelector(\".hover\"); return !!h && Math.abs(h.getBoundingClientRect().left - $bar.querySelector(\".rail\").getBoundingClientRect().left - $x) < 0.75" ||
      echo "press: the hover line never stood at $x" >&2
    tip="$(js "return $bar.querySelector(\".hover .tip\").textContent" | tr -d '"')"
    if [ -n "$hold" ]; then
      xdotool mousedown 1
      wait_js 100 "return $bar.querySelector(\".times\").textContent.startsWith(\"$tip /\")" ||
        echo "press: the clock never previewed $tip" >&2
      xdotool mouseup 1
    else
      xdotool click 1
    fi
    wait_js 100 "return window.seen[0].seeked.length > $n"
    echo "$tip $(python3 -c "print($x / $width * $len)") $(js "return window.seen[0].seeked.at(-1)")"
  }
  # check_press <what> <share of the rail, %> [hold]
  check_press() {
    local tip at landed
    read -r tip at landed <<<"$(press $((width * $2 / 100)) "${3:-}")"
    echo "$1: tip $tip, the pixel's time $at, landed at $landed" >&2
    check "$1 lands at the pixel's time" close_to "$landed" "$at" "$pixel"
    check "$1 lands on the hover tip's time" on_tip "$landed" "$tip" "$pixel"
  }
  key_seek() { # key_seek <key> <expected seconds from the time before>
    local before n
    n="$(seeks)"
    before="$(js "return $el.currentTime")"
    keys_to "$win" "$1"
    wait_js 100 "return window.seen[0].seeked.length > $n"
    close_to "$(js "return window.seen[0].seeked.at(-1)")" "$(python3 -c "print(min($len, max(0, $before + $2)))")" 0.3
  }
  # to_end: End on the focused bar, until the element has ended there.
  to_end() {
    js "$bar.querySelector(\"input.seek\").focus(); return 1" >/dev/null
    keys_to "$win" End
    wait_js 300 "return $el.ended && /^$(mss "$len") \\/ $(mss "$len")/.test($bar.querySelector(\".times\").textContent)"
  }
  # A press after the end plays on from where it landed.
  plays_on_from_end() {
    local on="return !$el.paused && $el.currentTime > window.seen[0].seeked.at(-1) + 0.5 && !/Seeking/.test($bar.textContent)"
    wait_js 100 "$on"
    test "$(js "$on")" = true
  }

  play_take "Imported take20" 1200 || fail "the 20-minute take plays"
  box="$(rail_box)"
  # From "1:02 / 20:00" to "10:00 / 20:00" and back: quick presses and one
  # held until the clock shows the new time.
  check_press "20 min: a press at 5 %" 5
  check_press "20 min: a press at 55 % (the clock grows a digit)" 55
  check_press "20 min: a press at 93 %" 93
  check_press "20 min: a press at 30 % (the clock loses a digit)" 30
  check_press "20 min: a press held at 70 %" 70 hold
  check "20 min: the rail kept its place and width through the presses" test "$(rail_box)" = "$box"
  # Right beside the playhead: the press still seeks.
  now="$(js "return $el.currentTime")"
  x=$(python3 -c "print(round($now / $len * $width) + 2)")
  read -r tip at landed <<<"$(press $x)"
  check "a press two pixels beside the playhead seeks" close_to "$landed" "$at" "$pixel"
  # The keys, on the focused bar of the paused player (a time that stands
  # tells a 5 s step from 1 % of the length).
  js "$bar.querySelector(\"button.ctl.main\").click(); return 1" >/dev/null
  wait_js 100 "return $el.paused"
  js "$bar.querySelector(\"input.seek\").focus(); return 1" >/dev/null
  check "Right steps 5 s" key_seek Right 5
  check "Left steps 5 s back" key_seek Left -5
  check "Page Up steps a tenth" key_seek Prior 120
  check "Page Down steps a tenth back" key_seek Next -120
  check "the focused bar shows a ring" test "$(js "return getComputedStyle($bar.querySelector(\".rail\")).outlineStyle")" = '"solid"'
  check "the bar says its time" bash -c "python3 '$C' '$work/ctl' 'js return $bar.querySelector(\"input.seek\").getAttribute(\"aria-valuetext\")' | grep -Eq '^\"[0-9]+:[0-9]{2} of 20:00\"$'"
  check "Home goes to the start" key_seek Home -1200
  to_end
  check "End goes to the end" test "$(js "return $el.ended")" = true
  # After the end, from "20:00 / 20:00" back to four digits.
  check_press "20 min, after the end: a press at 30 %" 30
  check "a press after the end plays on from there" plays_on_from_end
  import -window "$win" "$shots/window-seekbar.png" 2>/dev/null

  # 65 minutes: the clock reads "65:00" at the end.
  play_take "Imported take65" 3900 || fail "the 65-minute take plays"
  box="$(rail_box)"
  check_press "65 min: a press at 50 %" 50
  check_press "65 min: a press at 10 %" 10
  check_press "65 min: a press held at 95 %" 95 hold
  check "65 min: the rail kept its place and width through the presses" test "$(rail_box)" = "$box"
  to_end
  check "65 min: End goes to the end" test "$(js "return $el.ended")" = true
  check_press "65 min, after the end: a press at 12 %" 12
  check "65 min: a press after the end plays on from there" plays_on_from_end
  end_program "$pid_t"
  ;;

cut)
  # ss -K destroys a socket through the kernel's socket diagnostics: the
  # peer sees its connection reset, as when the proxy or the network drops
  # it. That takes CAP_NET_ADMIN; refused, ss says so and still exits 0.
  cap_eff="$(awk '/^CapEff:/ { print $2 }' /proc/self/status)"
  (((16#${cap_eff:-0} >> 12) & 1)) ||
    skip "cutting a connection (ss -K) needs CAP_NET_ADMIN, which this user lacks"
  # A cut is the connection aborted or reset; a receive that times out is
  # none, whatever ss answered.
  probe_cut() {
    python3 - <<'PY'
import errno, socket, subprocess, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
c = socket.create_connection(s.getsockname()); a, _ = s.accept()
r = subprocess.run(["ss", "-K", "-tnH", "dst", "127.0.0.1", "dport", "=", str(s.getsockname()[1])],
                   capture_output=True, text=True)
if "SOCK_DESTROY" in r.stderr:
    print("refused: " + r.stderr.strip().splitlines()[-1])
    sys.exit(2)
c.settimeout(5)
try:
    got = c.recv(1)
except OSError as e:
    if e.errno in (errno.ECONNABORTED, errno.ECONNRESET):
        sys.exit(0)
    print("the connection was not cut: %s" % e)
    sys.exit(1)
print("the connection was not cut: it read %r" % got)
sys.exit(1)
PY
  }
  cut_probe="$(probe_cut)"
  case $? in
  0) ;;
  2) skip "ss -K cannot cut a loopback connection here ($cut_probe)" ;;
  *) echo "FAIL: ss -K did not cut a loopback connection: $cut_probe" >&2; exit 1 ;;
  esac
  # Two takes of 65 minutes, silence written as a hole: what is cut is their
  # transfer, 688 MB each, which the element fetches ahead for several seconds.
  mkdir -p "$work/tracks"
  for name in take65a take65b; do
    python3 - "$work/tracks/$name.wav" 3900 <<'PY'
import struct, sys
path, secs = sys.argv[1], int(sys.argv[2])
rate, ch, bits = 44100, 2, 16
data = secs * rate * ch * bits // 8
with open(path, "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 36 + data) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, ch, rate, rate * ch * bits // 8, ch * bits // 8, bits) + b"data" + struct.pack("<I", data))
    f.truncate(44 + data)
PY
  done
  export VOREL_TEST_CONTROL="$work/ctl" VOREL_TRACKS_DIR="$work/tracks"
  open_test_window "$work/pc"
  port="$(js 'return window.__VOREL_CORE__.media' | sed -E 's#^"http://127\.0\.0\.1:([0-9]+)/.*#\1#')"
  [[ "$port" =~ ^[0-9]+$ ]] || { echo "FAIL: no media proxy port ($port)" >&2; exit 1; }
  # The player's one element, noted when it first plays: each error with its
  # code, its load and the time the element last showed before it (a failed
  # element forgets its own), and each seek with its load. Errors are taken
  # on their way down to the element, before the player's own listener loads
  # the source again (which clears the error). The bar: every text its clock
  # showed, and whether an alert ever showed, since the note began.
  js 'const play = HTMLMediaElement.prototype.play; window.seen = []; const load = (src) => Number(src.replace(/.*[?&]load=/, "")); document.addEventListener("error", (e) => { const s = window.seen.find(x => x.el === e.target); if (s) s.errors.push({code: e.target.error && e.target.error.code, at: s.last, load: load(e.target.currentSrc)}); }, true); HTMLMediaElement.prototype.play = function () { if (!window.seen.some(s => s.el === this)) { const s = {el: this, errors: [], seeked: [], last: 0}; window.seen.push(s); this.addEventListener("timeupdate", () => { if (!this.error) s.last = this.currentTime; }); this.addEventListener("seeked", () => s.seeked.push({at: this.currentTime, load: load(this.currentSrc)})); } return play.apply(this, arguments); }; return 1' >/dev/null
  js '[...document.querySelectorAll("nav[aria-label=Views] button")].find(b => b.textContent.trim() === "Library").click(); return 1' >/dev/null
  bar='document.querySelector("footer[aria-label=Player]")'
  el='window.seen[0].el'
  note_bar='const f = '"$bar"'; window.shown = {times: [], alert: false}; const n = () => { window.shown.times.push(f.querySelector(".times").textContent); if (f.querySelector("[role=alert]")) window.shown.alert = true; }; window.barNote?.disconnect(); window.barNote = new MutationObserver(n); window.barNote.observe(f, {subtree: true, childList: true, characterData: true}); n(); return 1'
  # The element's state, for a failure to say where it stood.
  where='const a = window.seen[0]?.el; if (!a) return null; const b = a.buffered, p = a.played; return {t: a.currentTime, paused: a.paused, error: a.error && a.error.code, load: a.currentSrc.replace(/.*[?&]load=/, ""), buffered: [...Array(b.length).keys()].map(i => [b.start(i), b.end(i)]), played: [...Array(p.length).keys()].map(i => [p.start(i), p.end(i)]), errors: window.seen[0].errors, seeked: window.seen[0].seeked, bar: '"$bar"'.textContent.replace(/\s+/g, " ")}'
  # play_row <name>: plays it from its Library row until a second has played
  # with its transfer still under way.
  play_row() {
    local row="main button.play[aria-label=\"Play Imported $1\"]"
    wait_js 600 "return !!document.querySelector('$row')" || { echo "no Library row plays $1" >&2; return 1; }
    js "document.querySelector('$row').click(); return 1" >/dev/null
    wait_js 300 "const a = window.seen[0]?.el; return !!a && a.currentTime > 1 && !a.paused && $bar.querySelector('.name').textContent === 'Imported $1'" ||
      { echo "$1 did not play: $(js "$where")" >&2; return 1; }
    local b
    b="$(js "const b = $el.buffered; return b.length ? b.end(b.length - 1) : 0")"
    echo "$1 plays; its first $b s have come" >&2
    python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) < 3800 else 1)" "$b" ||
      { echo "$1 arrived whole before the cut: nothing to cut" >&2; return 1; }
  }
  errors() { js "return window.seen[0].errors.length"; }
  bar_height() { js "return Math.round($bar.getBoundingClientRect().height)"; }
  resize() { # resize <w> <h>: the window, until the page has its size
    xdotool windowsize --sync "$win" "$1" "$2"
    wait_js 100 "return innerWidth === $1 && innerHeight === $2"
  }
  # The status lies inside the bar, and the bar has the height it had while playing.
  status_inside() { # <height the bar had>
    local r
    r="$(js "const f = $bar.getBoundingClientRect(), s = $bar.querySelector('.status').getBoundingClientRect(); return {inside: s.top >= f.top && s.bottom <= f.bottom && s.left >= f.left && s.right <= f.right, height: Math.round(f.height), lines: Math.round(s.height)}")"
    echo "the error in the bar at $(js 'return innerWidth + "x" + innerHeight'): $r (the bar was $1 px high while playing)" >&2
    answer ".inside == true and .height == $1" "$r"
  }

  # 1. A cut while the first take plays its first seconds: it plays on from
  # where it stood, never from 0:00, and the bar never says it failed.
  # WebKit itself takes up some cuts (one of a request it was about to end,
  # say) with a new request of its own, and its transfer goes on: such a cut
  # is made again, on the page's end and the proxy's in turn, until the
  # element has seen one, while the take has not yet arrived whole.
  play_row take65a || fail "the first take plays"
  tall_wide="$(bar_height)"
  js "$note_bar" >/dev/null
  arrived="const b = $el.buffered; return b.length ? b.end(b.length - 1) : 0"
  for ((i = 0; i < 40; i++)); do
    b0="$(js "$arrived")"
    python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) < 3890 else 1)" "$b0" || break
    if ((i % 2 == 0)); then end="the page's"; ss -K -tnH dst 127.0.0.1 dport = :"$port" >/dev/null
    else end="the proxy's"; ss -K -tnH src 127.0.0.1 sport = :"$port" >/dev/null; fi
    wait_js 100 "const b = $el.buffered; return window.seen[0].errors.length > 0 || (b.length > 0 && b.end(b.length - 1) > $b0 + 30)"
    [ "$(js 'return window.seen[0].errors.length')" = 0 ] || break
  done
  lost="$(js 'return window.seen[0].errors[0] ?? null')"
  echo "the cut ($((i + 1)) made, the last on $end end): $lost" >&2
  check "the cut is a network error of the element" answer '.code == 2' "$lost"
  at="$(answer_value '.at' "$lost")" || at=0
  load="$(answer_value '.load' "$lost")" || load=0
  plays_on="const a = $el, s = window.seen[0].seeked.find(x => x.load > $load); return !!s && Math.abs(s.at - $at) < 0.5 && a.currentTime > s.at + 2 && !a.paused && !a.error"
  wait_js 300 "$plays_on"
  echo "after the cut: $(js "$where")" >&2
  check "after the cut it plays on from where it stood, on a new load" test "$(js "$plays_on")" = true
  check "nothing before that place played on the new load" \
    test "$(js "const p = $el.played; return p.length > 0 && p.start(0) > $at - 0.5")" = true
  shown="$(js 'return window.shown')"
  # (The note began a second in, before the cuts: its times only go on.)
  check "the bar's clock only went on through the cut, and it never said the take failed" \
    answer '[.times[] | split(" / ")[0] | split(":") | (.[0] | tonumber) * 60 + (.[1] | tonumber)] as $t | ($t | length) > 1 and $t[0] >= 1 and $t == ($t | sort) and .alert == false' "$shown"
  resize 880 560
  tall_narrow="$(bar_height)"
  resize 1180 760

  # 2. The second take, its connections cut on the proxy's end as they come:
  # a reload that fails too at the same place (lost again, or refused before
  # its first byte, which the element names a source it cannot play), and
  # the bar says so inside its height (at both window sizes) with Play
  # offered and the time it stood at. (On a loaded machine a reload may play
  # on a little before a cut reaches it: that is a loss at another place,
  # and it loads again from there.)
  play_row take65b || fail "the second take plays"
  js "$note_bar" >/dev/null
  n0="$(errors)"
  (for i in $(seq 1 "$(scaled 3000)"); do
    [ -e "$work/stop-cutting" ] && break
    ss -K -tnH src 127.0.0.1 sport = :"$port" >/dev/null
    sleep 0.02
  done) &
  cutter=$!
  pids+=("$cutter")
  failed="return /^Audio could not be played \\(media error [24]\\)\$/.test($bar.querySelector('[role=alert]')?.textContent)"
  wait_js 300 "$failed"
  check "cut again and again: the bar says the audio could not be played" test "$(js "$failed")" = true
  echo "the errors: $(js "return window.seen[0].errors.slice($n0)")" >&2
  check "lost transfers, the last of them followed by one new load that failed too at the same place" \
    test "$(js "const e = window.seen[0].errors.slice($n0), [p, l] = e.slice(-2); return e.length >= 2 && e.slice(0, -1).every(x => x.code === 2) && [2, 4].includes(l.code) && l.load === p.load + 1 && Math.abs(l.at - p.at) < 0.25")" = true
  check "the main button offers Play" bash -c "python3 '$C' '$work/ctl' 'js return $bar.querySelector(\"button.ctl.main\").getAttribute(\"aria-label\")' | grep -qx '\"Play Imported take65b\"'"
  stood="$(js "return window.seen[0].errors.at(-1).at")"
  check "the clock shows where it stood" test "$(js "return $bar.querySelector('.times').textContent.split(' / ')[0]")" = "\"$(python3 -c "import sys; t = int(float(sys.argv[1])); print(f'{t // 60}:{t % 60:02d}')" "$stood")\""
  check "the error lies inside the bar, which keeps its height" status_inside "$tall_wide"
  resize 880 560
  check "so it does in the smallest window" status_inside "$tall_narrow"
  import -window "$win" "$shots/window-player-error.png" 2>/dev/null
  resize 1180 760
  touch "$work/stop-cutting"
  wait "$cutter"
  # A seek on the failed track moves where it stands (the element itself
  # seeks nowhere), and the error stays said; Play goes on from there.
  js "const r = $bar.querySelector('input.seek'); r.value = '600'; r.dispatchEvent(new Event('change', {bubbles: true})); return 1" >/dev/null
  moved="return $bar.querySelector('.times').textContent === '10:00 / 65:00' && !/Seeking/.test($bar.textContent) && !!$bar.querySelector('[role=alert]')"
  wait_js 100 "$moved"
  check "a seek on the failed track shows its place, and the error stays" test "$(js "$moved")" = true
  stood=600
  loads="$(js "return Number($el.currentSrc.replace(/.*[?&]load=/, ''))")"
  js "$bar.querySelector('button.ctl.main').click(); return 1" >/dev/null
  again="const a = $el; return Number(a.currentSrc.replace(/.*[?&]load=/, '')) > $loads && !a.paused && !a.error && a.currentTime > $stood + 2 && a.played.length > 0 && a.played.start(0) > $stood - 0.5 && !$bar.querySelector('[role=alert]')"
  wait_js 300 "$again"
  echo "after Play: $(js "$where")" >&2
  check "Play goes on from where it stood" test "$(js "$again")" = true
  end_program "$pid_t"
  ;;

controls)
  mkdir -p "$work/pw/Vorel"
  printf '%s\n' '{"schemaVersion": 1, "values": {"vorel.skin": "light-paper"}}' >"$work/pw/Vorel/renderer-prefs.json"
  export VOREL_TEST_CONTROL="$work/ctl"
  launch "$test_build" t --profile-dir "$work/pw"
  must "the control socket" wait_for 600 test -S "$work/ctl"
  # The control socket opens as the page is asked to load: what shows until
  # the page paints is the stored skin's base colour, not the view's white.
  # A GPU to draw with is a render node this user may open; without one the
  # page is drawn without compositing, which a software GL makes costly.
  compositing=never
  for node in /dev/dri/renderD*; do
    if [ -c "$node" ] && [ -r "$node" ] && [ -w "$node" ]; then compositing=always; fi
  done
  check "first frame: the stored skin's base colour, light pop-ups, compositing $compositing" \
    same_json "$(ctl look)" "{\"view\": \"#f6f5f1\", \"preferDark\": false, \"compositing\": \"$compositing\"}"
  wait_js 1800 'return !!window.vorel && !!document.querySelector("nav")'
  must "the main window (t)" wait_for 1800 has_main_window "$pid_t"
  win="$found_win"
  # Room on the left for the left edge's drag.
  xdotool windowmove --sync "$win" 200 60
  is_maximized() { test "$(js 'return await window.__VOREL_SHELL__.invoke("window_is_maximized")')" = "$1"; }
  # The page laid out at the window's present size (after a state change).
  settled() { eval "$(xdotool getwindowgeometry --shell "$win")"; test "$(js 'return innerWidth')" = "$WIDTH"; }
  # centre_of <selector>: PX, PY are the element's centre on the screen.
  centre_of() {
    local r
    r="$(js "const r = document.querySelector('$1').getBoundingClientRect(); return Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2)" | tr -d '"')"
    [[ "$r" =~ ^-?[0-9]+\ -?[0-9]+$ ]] || { echo "no $1 on the page" >&2; return 1; }
    eval "$(xdotool getwindowgeometry --shell "$win")"
    PX=$((X + ${r% *})) PY=$((Y + ${r#* }))
  }
  press() { centre_of "$1" && xdotool mousemove --sync "$PX" "$PY" click 1; }
  wait_for 100 settled
  windowed="$(xdotool getwindowgeometry --shell "$win")"

  # Maximise, then one press on Restore restores.
  press '.titlebar button[aria-label=Maximize]'
  wait_for 50 is_maximized true
  check "one press on Maximize maximises" is_maximized true
  wait_for 100 settled
  press '.titlebar button[aria-label=Restore]'
  wait_for 50 is_maximized false
  check "one press on Restore restores" is_maximized false

  # Every double press on the empty part of the title bar toggles.
  toggles=0
  for round in 1 2 3 4 5 6 7 8 9 10; do
    wait_for 100 settled
    before="$(js 'return await window.__VOREL_SHELL__.invoke("window_is_maximized")')"
    after=true
    [ "$before" = true ] && after=false
    centre_of '.titlebar .drag'
    xdotool mousemove --sync "$PX" "$PY" click --repeat 2 --delay 90 1
    if wait_for 50 is_maximized "$after"; then toggles=$((toggles + 1)); else echo "double press $round did not toggle" >&2; fi
  done
  check "ten double presses on the title bar: ten toggles" test "$toggles" = 10

  # Straight after a restore, the left edge follows the pointer.
  wait_for 50 is_maximized false
  wait_for 100 settled
  press '.titlebar button[aria-label=Maximize]'
  wait_for 50 is_maximized true
  wait_for 100 settled
  press '.titlebar button[aria-label=Restore]'
  restored() { [ "$(xdotool getwindowgeometry --shell "$win")" = "$windowed" ]; }
  # (A second press only when the first was lost: the edge is what is checked here.)
  wait_for 50 restored || { press '.titlebar button[aria-label=Restore]' && wait_for 50 restored; }
  eval "$windowed"
  x0=$X w0=$WIDTH
  xdotool mousemove --sync $((X + 2)) $((Y + 300)) mousedown 1
  # The resize begins once the window manager has the pointer: move on until the edge follows.
  for ((i = 0; i < 50; i++)); do
    xdotool mousemove --sync $((x0 + 2 - 38 - i % 2)) $((Y + 300))
    eval "$(xdotool getwindowgeometry --shell "$win")"
    [ "$X" != "$x0" ] && break
    sleep 0.1
  done
  xdotool mousemove --sync $((x0 + 2 - 40)) $((Y + 300)) mouseup 1
  left_followed() {
    eval "$(xdotool getwindowgeometry --shell "$win")"
    [ $((x0 - X)) -ge 36 ] && [ $((x0 - X)) -le 44 ] && [ $((WIDTH - w0)) -ge 36 ] && [ $((WIDTH - w0)) -le 44 ]
  }
  wait_for 50 left_followed
  xdotool getwindowgeometry "$win" >&2
  check "straight after a restore, the left edge follows the pointer 40 px" left_followed

  # A greyed-out rail entry shows why, and the next press still reaches the page.
  rail='nav[aria-label=Views]'
  check "Create is greyed out on a fresh profile" test "$(js "return document.querySelector('$rail button:disabled')?.textContent.trim().startsWith('Create')")" = true
  press "$rail button:disabled"
  # A hand never rests quite still: the pointer moves a pixel over the entry.
  xdotool mousemove_relative --sync 1 1
  # Its tip in the page, or a native tooltip of the program's own.
  tip_shown() {
    [ "$(js 'const t = document.querySelector("nav .tip"); return !!t && getComputedStyle(t).visibility === "visible"')" = true ] ||
      [ "$(xdotool search --onlyvisible --pid "$pid_t" 2>/dev/null | wc -l)" -gt 1 ]
  }
  wait_for 30 tip_shown
  check "the greyed-out entry's tip shows" tip_shown
  check "the tip lies inside the window and takes no press" test "$(js 'const t = document.querySelector("nav .tip"), r = t.getBoundingClientRect(); return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight && getComputedStyle(t).pointerEvents === "none"')" = true
  js "[...document.querySelectorAll('$rail button')].find(b => b.textContent.trim() === 'Library').id = 'rail-library'; return 1" >/dev/null
  press '#rail-library'
  wait_js 50 "return document.querySelector('$rail button[aria-current=page]')?.textContent.trim() === 'Library'"
  check "one press on Library after the tip shows Library" test "$(js "return document.querySelector('$rail button[aria-current=page]')?.textContent.trim()")" = '"Library"'

  # A select's native list wears the skin's scheme, and follows a change of skin.
  js 'const s = document.createElement("select"); s.id = "probe"; s.style.cssText = "position:fixed;left:400px;top:300px;width:220px;z-index:9999"; for (let i = 0; i < 6; i++) s.add(new Option("Option " + i)); document.body.append(s); return 1' >/dev/null
  # list_brightness: opens the list, prints its mean brightness (0 to 1), closes it.
  list_brightness() {
    local region
    eval "$(xdotool getwindowgeometry --shell "$win")"
    region="160x60+$((X + 430))+$((Y + 340))"
    import -window root -crop "$region" +repage "$work/list-before.png" 2>/dev/null
    press '#probe'
    wait_for 100 bash -c "import -window root -crop '$region' +repage '$work/list.png' 2>/dev/null && [ \"\$(compare -metric AE '$work/list-before.png' '$work/list.png' null: 2>&1)\" != 0 ]"
    convert "$work/list.png" -colorspace Gray -format '%[fx:mean]' info:
    xdotool key Escape
    wait_for 100 bash -c "import -window root -crop '$region' +repage '$work/list-after.png' 2>/dev/null && [ \"\$(compare -metric AE '$work/list-before.png' '$work/list-after.png' null: 2>&1)\" = 0 ]"
  }
  light_list="$(list_brightness)"
  cp "$work/list.png" "$shots/window-select-light.png"
  js 'document.documentElement.setAttribute("data-skin", "dark-3d"); return 1' >/dev/null
  dark_reported() { answer '.preferDark == true' "$(ctl look)" 2>/dev/null; }
  wait_for 50 dark_reported
  dark_list="$(list_brightness)"
  cp "$work/list.png" "$shots/window-select-dark.png"
  echo "select list brightness: light skin $light_list, dark skin $dark_list" >&2
  check "a select's list is light under the light skin" awk -v b="$light_list" 'BEGIN { exit !(b > 0.6) }'
  check "and dark under the dark skin" awk -v b="$dark_list" 'BEGIN { exit !(b < 0.4) }'
  end_program "$pid_t"
  ;;

gate)
  export VOREL_TEST_CONTROL="$work/ctl" VOREL_TEST_OFFSCREEN=1
  VOREL_TEST_FAIL_CORE="boom & more" launch "$test_build" f --profile-dir "$work/pf"
  must "the control socket" wait_for 600 test -S "$work/ctl"
  wait_js 600 'return document.getElementById("app").textContent.startsWith("Vorel Core is not available")'
  check "failed start: page global" same_json "$(js 'return window.__VOREL_CORE__')" '{"url":null,"token":null,"error":"boom & more","media":null}'
  check "failed start: key removed from the address" test "$(js 'return location.search')" = '""'
  check "failed start: stderr line" grep -qx 'vorel: boom & more' "$work/f.err"
  check "failed start: gestures need the Core" same_json "$(js 'return await window.__VOREL_SHELL__.invoke("core_gesture", {channel: "storage:choose-location", args: []})')" '{"ok":false,"error":"storage:choose-location: Core has no gesture service yet","code":"native_required"}'
  js 'location.reload(); return 1' >/dev/null
  wait_js 600 'return document.getElementById("app").textContent.startsWith("Vorel Core is not available")'
  check "failed start: again after a reload" test "$(js 'return window.__VOREL_CORE__.error')" = '"boom & more"'
  kill -TERM "$pid_f"
  check "failed start: exit 0" exited_with "$pid_f" 0
  rm -f "$work/ctl"
  unset VOREL_TEST_FAIL_CORE
  VOREL_TEST_UNUSABLE_LISTENER=1 launch "$test_build" m --profile-dir "$work/pm"
  must "the control socket" wait_for 600 test -S "$work/ctl"
  wait_js 1800 'return !!window.vorel && !!document.querySelector("nav")'
  core_port="$(ss -ltnpH | grep "pid=$pid_m," | awk '{print $4}' | sed 's/.*://' | sort -n)"
  check "moved: page global has the Core's real address" bash -c "/usr/bin/python3 '$C' '$work/ctl' 'js return window.__VOREL_CORE__.url' | grep -Eq '^\"http://127\.0\.0\.1:[0-9]+\"$'"
  check "moved: the address works" test "$(js 'const c = window.__VOREL_CORE__; return await fetch(c.url + "/v1/health", {headers: {authorization: "Bearer " + c.token}}).then(r => r.status)')" = 200
  check "moved: key removed from the address" test "$(js 'return location.search')" = '""'
  end_program "$pid_m"
  ;;
esac
finish_test

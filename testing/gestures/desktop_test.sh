#!/usr/bin/env bash
# The gesture channels' Core halves behind the desktop window's own gesture
# runner: the test build with its channel stand-in off, under Xvfb with a
# session bus, a recording file manager (FileManager1) and a recording
# default link handler.
# Usage: desktop_test.sh <vorel_desktop_test>
set -uo pipefail
test_build="$1"
shell_dir="$(cd "$(dirname "$0")/../shell" && pwd)"
source "$shell_dir/session.sh"
start_display
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications"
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
MimeType=x-scheme-handler/https;x-scheme-handler/http;
NoDisplay=true
DESK
cat >"$XDG_CONFIG_HOME/mimeapps.list" <<MIME
[Default Applications]
x-scheme-handler/https=vorel-link-recorder.desktop
x-scheme-handler/http=vorel-link-recorder.desktop
MIME
/usr/bin/python3 "$shell_dir/fake_desktop_peers.py" "$work/dbus.log" >"$work/peers.out" 2>&1 &
pids+=($!)
wait_for 600 grep -q ready "$work/peers.out"

source "$shell_dir/window.sh"
gesture() { js "return await window.__VOREL_SHELL__.invoke(\"core_gesture\", {channel: \"$1\", args: $2})"; }
verb() { js "const c = window.__VOREL_CORE__; return await fetch(c.url + \"/v1/ipc/$1\", {method: \"POST\", headers: {authorization: \"Bearer \" + c.token, \"content-type\": \"application/json\"}, body: \"[]\"}).then(r => r.json())"; }
# link_ok <link>: the official feedback page, keys in order, build source, os linux.
link_ok() {
  /usr/bin/python3 - "$1" <<'PY'
import sys, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
q = urllib.parse.parse_qsl(u.query)
keys = [k for k, _ in q]
ok = (u.scheme, u.netloc, u.path) == ("https", "vorel.invalid", "/feedback") and \
    keys in (["type", "version", "build", "os", "sys"], ["type", "build", "os", "sys"]) and \
    dict(q)["build"] == "source" and dict(q)["os"] == "linux"
sys.exit(0 if ok else 1)
PY
}

# One track with sox-made audio.
tracks="$work/tracks"
id=01hf7yat00abcdefghjkmnpqrs
mkdir -p "$tracks/$id"
sox -n -r 44100 -c 2 -b 16 "$tracks/$id/audio.wav" synth 1 sine 440
/usr/bin/python3 - "$tracks" "$id" <<'PY'
import json, os, sys
tracks, tid = sys.argv[1:]
t = {"id": tid, "createdAt": 1700000000000, "updatedAt": 1700000000000, "name": "One",
     "prompt": "p", "lyrics": None, "requestedDurationSec": 1, "durationSec": 1,
     "filePath": os.path.join(tracks, tid, "audio.wav"), "format": "wav", "preset": None,
     "enginePluginId": "ace-step", "enginePluginVersion": "1.2.3", "generationJobId": "j",
     "seed": 1, "config": {}, "rating": 0, "tags": [], "coverPath": None}
json.dump({"version": 1, "tracks": [t], "folders": [], "prompts": []},
          open(os.path.join(tracks, "library.json"), "w"))
PY

export VOREL_TEST_CONTROL="$work/ctl" VOREL_TEST_OFFSCREEN=1 VOREL_TEST_REAL_GESTURES=1
export VOREL_TRACKS_DIR="$tracks"
unset VOREL_DATA_DIR VOREL_OFFICIAL_BUILD
"$test_build" --profile-dir "$work/p" >"$work/t.out" 2>"$work/t.err" &
pid=$!
pids+=("$pid")
drive "$pid" "$work/t.err"
wait_for 600 test -S "$work/ctl"
wait_js 1800 'return !!window.vorel && !!window.__VOREL_CORE__'
settings="$work/p/Vorel/storage-location.json"

# The storage choice through GTK's own folder chooser.
mkdir -p "$work/fresh"
choose_js='return await window.__VOREL_SHELL__.invoke("core_gesture", {channel: "storage:choose-location", args: []})'
check "choice: the chooser gave the folder" choose_in_dialog 'Choose the folder for Vorel data' "$work/choose.out" \
  "\"pendingDataPath\":\"$work/fresh\"" "slash ctrl+a ctrl+v" "$work/fresh/" "$choose_js"
check "choice: the view names the folder" answer --arg f "$work/fresh" '.ok and .data.pendingDataPath == $f' "$(<"$work/choose.out")"
check "choice: recorded in storage-location.json" answer --arg f "$work/fresh" '.pendingDataPath == $f' "$(<"$settings")"
cp "$settings" "$work/settings.before"
/usr/bin/python3 "$C" "$work/ctl" 'js return await window.__VOREL_SHELL__.invoke("core_gesture", {channel: "storage:choose-location", args: []})' >"$work/cancel.out" &
found_win=""
must "the folder chooser" wait_for 300 has_window_named '^Choose the folder for Vorel data$'
keys_to "$found_win" Escape
wait_for 300 test -s "$work/cancel.out"
check "cancelled choice: the same view" answer --arg f "$work/fresh" '.ok and .data.pendingDataPath == $f' "$(<"$work/cancel.out")"
check "cancelled choice: document unchanged" cmp -s "$settings" "$work/settings.before"

# Reveal: the file manager gets the track's audio.
answer="$(gesture library:reveal "[\"$id\"]")"
check "reveal answers ok: $answer" same_json "$answer" '{"ok":true,"data":null}'
wait_for 300 grep -q "audio.wav" "$work/dbus.log"
check "reveal: ShowItems got the audio's URI" grep -qF "\"file://$(realpath "$tracks/$id/audio.wav")\"" "$work/dbus.log"

# Feedback: the gesture and the Help menu's bug item open the official link.
answer="$(gesture feedback:open '["bug", false]')"
check "feedback answers the flag: $answer" same_json "$answer" '{"ok":true,"data":{"diagAttached":false}}'
wait_for 300 test -s "$work/links.log"
check "feedback link from the gesture" link_ok "$(sed -n 1p "$work/links.log")"
ctl "menu help.feedback-bug" >/dev/null
wait_for 300 bash -c "[ \$(wc -l <'$work/links.log') -ge 2 ]"
check "feedback link from the menu" link_ok "$(sed -n 2p "$work/links.log")"

# Relaunch: the program restarts on the same profile; the pending folder stays.
js 'window.marker = 1; return 1' >/dev/null
answer="$(gesture storage:restart-to-apply '[]')"
check "restart-to-apply answers ok: $answer" same_json "$answer" '{"ok":true,"data":null}'
wait_js 1800 'return window.marker === undefined && !!window.vorel && !!window.__VOREL_CORE__'
check "relaunched: a new page" test "$(js 'return window.marker === undefined')" = true
check "relaunched: the pending folder is still shown" \
  answer --arg f "$work/fresh" '.data.pendingDataPath == $f' "$(verb storage:location)"
end_program "$pid"
finish_test

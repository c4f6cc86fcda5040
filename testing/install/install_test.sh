#!/usr/bin/env bash
# The program installed as a person installs it: `cmake --install` into a
# prefix of its own (and into a DESTDIR), then run from there on a home of
# its own, nothing from the checkout: headless to its handshake, and with a
# window started from the installed desktop entry's Exec line under Xvfb,
# whose window carries the icon and the class the entry names.
# Usage: install_test.sh <build dir> <source dir>
set -uo pipefail
build="$(cd "$1" && pwd)"
source_dir="$(cd "$2" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../shell/session.sh"
source "$here/tree.sh"

# The layout's modes are checked; the folders an install creates follow the
# installing user's umask.
umask 022
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" --strip >"$work/install.log" 2>&1
check "cmake --install into a prefix" test $? = 0
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr --strip >"$work/stage.log" 2>&1
check "cmake --install with DESTDIR" test $? = 0
[ -x "$prefix/bin/vorel" ] || { cat "$work/install.log" >&2; fail "no installed program"; finish_test; }

check "the prefix holds the program, its entry, icons and documents, and nothing else" \
  diff <(expected_listing) <(tree_listing "$prefix")
check "a DESTDIR install lays out the same files under DESTDIR/prefix" \
  diff <(tree_listing "$prefix") <(tree_listing "$work/stage/usr")
check "every icon is as large as its folder" icon_sizes_match "$prefix/share/icons/hicolor"
check "the scalable icon is the tree's SVG" \
  cmp "$prefix/share/icons/hicolor/scalable/apps/com.taqentaqen.vorel.svg" \
      "$source_dir/packaging/com.taqentaqen.vorel.svg"
# The page is embedded in the window program: the page build's own asset
# names, not the placeholder's.
page_dir="$build/renderer/assets"
check "the page build is there" compgen -G "$page_dir/index-*.js" >/dev/null
for asset in "$page_dir"/*.js "$page_dir"/*.css; do
  check "the window program serves $(basename "$asset")" \
    grep -aqF "/assets/$(basename "$asset")" "$prefix/lib/vorel/vorel-window"
done
check "the window program carries no placeholder page" \
  bash -c "test -s '$prefix/lib/vorel/vorel-window' && ! grep -aqF '/assets/index.js' '$prefix/lib/vorel/vorel-window'"

# A home of its own and a plain environment: nothing on PATH or in the
# environment points into the checkout (nor the test harness's own folders).
home="$work/home"
mkdir -p "$home"
user_env=(env -i HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
  PATH="$prefix/bin:/usr/bin:/bin" LANG=C.UTF-8)
cd "$work"

# Headless, traced: the handshake line, a health answer, SIGTERM ends it.
"${user_env[@]}" strace -f -qq -e trace=%file -o "$work/headless.trace" \
  vorel --headless >"$work/headless.out" 2>"$work/headless.err" &
tracer=$!
pids+=("$tracer")
wait_for 1200 test -s "$work/headless.out"
headless="$(pgrep -P "$tracer" | head -n1)"
url="$(answer_value .url "$(head -n1 "$work/headless.out")")"
token="$(answer_value .token "$(head -n1 "$work/headless.out")")"
check "headless handshake: a loopback url" bash -c "[[ '$url' =~ ^http://127\.0\.0\.1:[0-9]+$ ]]"
check "headless handshake: a token" test -n "$token" -a "$token" != null
health="$(curl -sf --max-time 10 "$url/v1/health")"
check "headless: the Core answers its health" answer '.ok == true and .data.name == "vorel-core"' "$health"
check "headless: the profile is the home's own" test -d "$home/.config/Vorel-Tauri-Dev/Vorel"
kill -TERM "$headless"
wait "$tracer"
check "headless: SIGTERM ends it with 0" test $? = 0
# A negative check on a trace holds only where the trace is there.
trace_clean() { test -s "$work/headless.trace" && ! grep -F -e "$build" -e "$source_dir" "$work/headless.trace"; }
check "headless: nothing read from the build tree or the checkout" trace_clean
check "headless: it ran from the prefix" grep -qF "execve(\"$prefix/bin/vorel\"" "$work/headless.trace"

# The window, from the installed entry.
start_display
entry="$prefix/share/applications/com.taqentaqen.vorel.desktop"
entry_value() { sed -n "s/^$1=//p" "$entry" | head -n1; }
wm_class="$(entry_value StartupWMClass)"
icon_name="$(entry_value Icon)"
check "the entry names its class and icon" test -n "$wm_class" -a -n "$icon_name"
check "the entry's Exec is the installed program" \
  test "$(PATH="$prefix/bin:/usr/bin:/bin" && command -v "$(entry_value Exec | awk '{print $1}')")" = "$prefix/bin/vorel"
# The entry's icon resolves to the installed files in GTK's icon theme (the
# system's hicolor index names the theme's folders).
icon_file="$(XDG_DATA_DIRS="$prefix/share:/usr/share" HOME="$home" /usr/bin/python3 -c '
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
info = Gtk.IconTheme.new().lookup_icon(sys.argv[1], 128, 0)
print(info.get_filename() if info else "")' "$icon_name" 2>/dev/null)"
check "the icon theme finds the entry's icon in the prefix ($icon_file)" \
  test "$icon_file" = "$prefix/share/icons/hicolor/128x128/apps/$icon_name.png"

# gio launches the entry as a desktop does.
"${user_env[@]}" DISPLAY="$DISPLAY" DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" \
  ALSA_CONFIG_PATH="$ALSA_CONFIG_PATH" GST_AUDIO_SINK="$GST_AUDIO_SINK" NO_AT_BRIDGE=1 \
  gio launch "$entry" >"$work/window.out" 2>"$work/window.err"
check "gio launch" test $? = 0
# The launched program is no child of this script: it is found by the file
# it runs from, and its main window by that process.
installed_window_pid() {
  local p
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/exe" 2>/dev/null)" = "$prefix/lib/vorel/vorel-window" ]; then
      echo "${p#/proc/}"
      return 0
    fi
  done
  return 1
}
has_window() {
  win_pid="$(installed_window_pid)" &&
    found_win="$(windows_titled '^Vorel ' --onlyvisible --pid "$win_pid" | head -n1)" &&
    [ -n "$found_win" ]
}
wait_for 1800 has_window
win="$found_win"
[ -z "${win_pid:-}" ] || pids+=("$win_pid")
check "the installed window program shows its main window" test -n "$win"
if [ -n "$win" ]; then
  check "WM_CLASS is the entry's StartupWMClass" \
    bash -c "xprop -id $win WM_CLASS | grep -qxF 'WM_CLASS(STRING) = \"$wm_class\", \"$wm_class\"'"
  check "the application id is the entry's name" \
    bash -c "xprop -id $win _GTK_APPLICATION_ID | grep -qxF '_GTK_APPLICATION_ID(UTF8_STRING) = \"com.taqentaqen.vorel\"'"
  # (xprop reads at most 64 KiB of a property unless told.)
  xprop -len 1000000 -id "$win" _NET_WM_ICON >"$work/icon.prop" 2>&1
  for size in 32 128 256; do
    check "_NET_WM_ICON has the $size px image" grep -qF "Icon ($size x $size):" "$work/icon.prop"
  done
  # The page has drawn (the Core answered its first call): more than a
  # blank window's colours.
  colours() { import -window "$win" "$work/window.png" 2>/dev/null && convert "$work/window.png" -format '%k' info:; }
  drawn() { [ "$(colours)" -gt 50 ] 2>/dev/null; }
  wait_for 600 drawn
  check "the page has drawn in the window" drawn
  # The maps of a program that has gone read empty: they count only when
  # they show the program itself.
  maps_clean() {
    local maps
    maps="$(cat "/proc/$win_pid/maps" 2>/dev/null)"
    grep -qF "$prefix/lib/vorel/vorel-window" <<<"$maps" && ! grep -F -e "$build" -e "$source_dir" <<<"$maps"
  }
  check "the window program maps nothing from the build tree or the checkout" maps_clean
  check "the window's profile is the home's own" test -d "$home/.config/Vorel-Tauri-Dev/webview"
  kill -TERM "$win_pid"
  gone() { ! running "$win_pid"; }
  wait_for 600 gone
  check "SIGTERM ends the window program" gone
  check "it went through its exit steps" grep -q ': exit: core.shutdown done$' "$work/window.err"
fi

finish_test

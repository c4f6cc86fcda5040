#!/usr/bin/env bash
# Runs the built program headless and asks it about the computer through its
# verbs, with a fake nvidia-smi first on PATH and the real vulkaninfo.
# Usage: hardware_system_test.sh <case> <vorel>
set -uo pipefail

case_name="$1"
vorel="$2"

# shellcheck source=../support/system_test.sh
. "$(dirname "$0")/../support/system_test.sh" hardware-system

# start <profile>: starts the program and waits for the handshake line.
start() {
  local profile="$1"
  out="$work/out.$RANDOM"
  err="$work/err.$RANDOM"
  headless_core "$out" "$err" PATH="$work/bin:$PATH" "$vorel" --headless --profile-dir "$profile"
}

ipc() {  # ipc <verb> <json args>
  curl -s --max-time 30 -X POST -H 'content-type: application/json' \
    -H "authorization: Bearer $token" --data "$2" "$url/v1/ipc/$1"
}

mkdir -p "$work/bin"
cat >"$work/bin/nvidia-smi" <<'TOOL'
#!/bin/sh
printf 'NVIDIA GeForce RTX 3060, 12288\n\nNVIDIA GeForce RTX 3060, 12288\nTesla T4, [N/A]\n'
TOOL
chmod 755 "$work/bin/nvidia-smi"

case_planner() {
  start "$work/profile"
  local answer
  answer="$(ipc planner%3Acapabilities '[]')"
  check "planner:capabilities answers" answer '.ok == true' "$answer"
  check "facts: linux" answer '.data.facts.os == "linux"' "$answer"
  if [ "$(uname -m)" = x86_64 ]; then
    check "facts: x64" answer '.data.facts.arch == "x64"' "$answer"
  fi
  check "facts: the three cards of the fake tool, and no software renderer" answer '
    [.data.facts.gpus[] | [.name, .vendor, .memoryMb, .apis]] ==
    [["NVIDIA GeForce RTX 3060", "nvidia", 12288, ["cuda"]],
     ["NVIDIA GeForce RTX 3060", "nvidia", 12288, ["cuda"]],
     ["Tesla T4", "nvidia", null, ["cuda"]]]' "$answer"
  check "facts: free disk measured, installed packs looked at" \
    answer '(.data.facts.freeDiskMb | type) == "number" and .data.facts.installed == [] and
           .data.plan.diskChecked and .data.plan.installedChecked' "$answer"
  # The full engine runs here, or on a small disk is skipped for its disk
  # space: never for the platform.
  check "song: the full engine, or its disk sentence" answer '
    .data.plan.jobs[0] as $song |
    ($song.recipe.id == "song.acestep-full.cuda") or
    ([$song.skipped[] | select(.recipeId == "song.acestep-full.cuda") | .reason |
      test("free disk space") and (test("available for") | not)] == [true])' "$answer"
  check "six job kinds in order" answer '[.data.plan.jobs[].kind] ==
    ["song", "stems", "sfx_loop", "image", "sprite_sheet", "video_shot"]' "$answer"
  [ "$failures" -eq 0 ] || echo "answer: $answer" >&2
}

case_perf() {
  local profile="$work/profile"
  start "$profile"
  local data lock
  lock="$(find "$profile" -name tauri-instance.lock | head -n1)"
  # (No lock, no data folder: the damaged document is not written elsewhere.)
  [ -n "$lock" ] || { fail "the data folder was found"; return; }
  data="$(dirname "$lock")"
  printf '{"profile": "max", ' >"$data/perf-settings.json"  # damaged
  local answer
  answer="$(ipc perf%3Ainfo '[]')"
  check "a damaged document reads as balanced" \
    answer '.ok and .data.settings == {"profile": "balanced", "customThreads": 0} and
           .data.logicalCores >= 1' "$answer"
  answer="$(ipc perf%3Aset '[{"profile": "turbo"}]')"
  check "an unknown profile is refused" \
    answer '.ok == false and .error == "unknown performance profile: turbo"' "$answer"
  check "and the document is left as it was" \
    test "$(cat "$data/perf-settings.json")" = '{"profile": "max", '
  answer="$(ipc perf%3Aset '[{"profile": "custom", "customThreads": 2.7}]')"
  check "a known profile is saved" \
    answer '.ok and .data.settings == {"profile": "custom", "customThreads": 2}' "$answer"
  check "as one compact object" \
    test "$(cat "$data/perf-settings.json")" = '{"profile":"custom","customThreads":2}'
  [ "$failures" -eq 0 ] || echo "answer: $answer" >&2
}

"case_$case_name"
kill -TERM "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit $((failures > 0))

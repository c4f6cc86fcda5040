#!/usr/bin/env bash
# `answer` and `answer_value`, the way every shell check reads JSON: the
# texts they must refuse, and a headless Core killed with SIGKILL whose verb
# call then gives nothing, which a bare `jq -e` takes for a pass.
# Usage: answer_test.sh <vorel>
set -uo pipefail
vorel="$1"
. "$(dirname "$0")/system_test.sh" answer-test

# The verb call of the system tests.
ipc() { # ipc <verb> <json args>
  curl -s --max-time 60 -X POST -H 'content-type: application/json' \
    -H "authorization: Bearer $token" --data "$2" "$url/v1/ipc/$1"
}

# refuses <command...>: the command fails (its stderr and output dropped).
refuses() { ! "$@" >/dev/null 2>&1; }

# Refused: <what>~<filter>~<text> (\n in the text is a newline).
while IFS='~' read -r what filter text; do
  text="$(printf '%b' "$text")"
  check "answer refuses $what" refuses answer "$filter" "$text"
  check "answer_value refuses $what" refuses answer_value "$filter" "$text"
  check "answer_value prints nothing for $what" test -z "$(answer_value "$filter" "$text" 2>/dev/null)"
done <<'TABLE'
empty text~.ok~
blank text~.ok~  \n\t \n
text that is not JSON~.ok~Bad Gateway
JSON cut short~.ok~{"ok": tr
null~.~null
false~.~false
a false result~.ok == true~{"ok": false}
an absent member~.data.id~{"ok": true, "data": {}}
a null member~.data~{"ok": true, "data": null}
a filter with no output~.data[] | select(. > 5)~{"data": [1, 2]}
a last value that is false~.~true\nfalse
a filter jq cannot run~.ok |~{"ok": true}
TABLE
check "answer refuses a file that is not there" refuses answer . "$(cat "$work/none.json" 2>/dev/null)"
: >"$work/empty.json"
check "answer refuses an empty file" refuses answer . "$(<"$work/empty.json")"
check "answer says why it refuses" grep -q "no answer" <<<"$(answer .ok "" 2>&1)"

# Taken: the rule lets true, numbers, strings, empty lists and objects hold.
check "answer takes a true result" answer '.ok == true' '{"ok": true}'
check "answer takes jq options" answer -s --arg n 2 --argjson m 3 'length == 2 and .[1] == ($n | tonumber) + $m' $'1\n5'
check "answer takes an empty object as a value" answer '.data' '{"data": {}}'
check "answer_value prints strings raw" test "$(answer_value .data.id '{"data": {"id": "t-1"}}')" = t-1
check "answer_value prints 0" test "$(answer_value .n '{"n": 0}')" = 0
check "answer_value takes options" test "$(answer_value -c --arg k a '.[$k]' '{"a": {"b": [1]}}')" = '{"b":[1]}'

# same_json: <what>~<actual>~<expected>, refused, then taken.
while IFS='~' read -r what actual expected; do
  check "same_json refuses $what" refuses same_json "$(printf '%b' "$actual")" "$expected"
done <<'TABLE'
an empty answer~~{"ok":true}
a blank answer~ \n ~{"ok":true}
text that is not JSON~Bad Gateway~{"ok":true}
JSON cut short~{"ok": tr~{"ok":true}
another value~{"ok":false}~{"ok":true}
a number for a string~{"data":1}~{"data":"1"}
a member more~{"ok":true,"data":null}~{"ok":true}
two values for one~{"ok":true}\n{"ok":true}~{"ok":true}
TABLE
check "same_json takes another key order" same_json '{"data":{"b":[1,2],"a":null},"ok":true}' '{"ok":true,"data":{"a":null,"b":[1,2]}}'
check "same_json takes other white space" same_json $' {\n "ok" : true }\n' '{"ok":true}'
check "same_json says why it refuses" grep -q "no answer" <<<"$(same_json "" '{"ok":true}' 2>&1)"

# A Core that has died answers nothing.
headless_core "$work/out" "$work/err" "$vorel" --headless --profile-dir "$work/profile"
check "the Core started" test -n "$url"
live="$(ipc app:getInfo '[]')"
check "a live Core's answer holds" answer '.ok == true' "$live"
kill -KILL "$pid"
wait "$pid" 2>/dev/null
dead="$(ipc app:getInfo '[]')"
check "the killed Core gave no answer" test -z "$dead"
check "answer fails on the killed Core's reply" refuses answer '.ok == true' "$dead"
check "answer_value fails on it too" refuses answer_value .data.version "$dead"
check "same_json fails on it too" refuses same_json "$dead" "$live"
# What answer guards: jq 1.6 passes the same check on the same reply.
bare_jq() { jq -e "$1" <<<"$2" >/dev/null; }
check "a bare jq -e passes on no answer ($(jq --version))" bare_jq '.ok == true' "$dead"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"

# Sourced by the shell tests: the one way a check reads a JSON answer.
#
# jq 1.6 exits 0 under -e when its input is empty, so `jq -e F <<<"$x"` passes
# when the program under test died or said nothing. `answer` fails then.
#
# answer [jq options...] <filter> <text>: succeeds only when <text> holds
#   JSON and the last value <filter> gives is neither false nor null (a
#   filter that gives nothing fails too); says on stderr why not. The
#   options are jq's own (-s, --arg name value, --argjson name json...).
# answer_value [jq options...] <filter> <text>: prints what <filter> gives
#   (raw), and fails under the same rule, so
#   `v="$(answer_value .x "$a")" || fail ...` never takes a missing answer
#   for a value.
# A file is read as its text: `answer .ok "$(<"$file")"` fails when the
# file is missing or empty.
# What both share: the usage, the guard against no answer, then jq under -e
# (which fails on false, null, no output and what is not JSON); prints the
# value (raw) when the rule holds.
_answer_read() {
  local name="$1"
  shift
  if [ $# -lt 2 ]; then
    echo "$name: usage: $name [jq options...] <filter> <text>" >&2
    return 2
  fi
  local text="${!#}" filter="${@: -2:1}"
  # The guard comes first: jq 1.6 exits 0 under -e on empty input.
  if [[ ! "$text" =~ [^[:space:]] ]]; then
    echo "$name: no answer to read for $filter" >&2
    return 1
  fi
  local value status=0
  value="$(jq -er "${@:1:$#-1}" 2>/dev/null <<<"$text")" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$name: $filter does not hold (jq $status) for: ${text:0:300}" >&2
    return 1
  fi
  printf '%s\n' "$value"
}
answer() { _answer_read answer "$@" >/dev/null; }
answer_value() { _answer_read answer_value "$@"; }

# same_json <actual> <expected>: succeeds only when <actual> holds JSON with
#   the same values as <expected>, whatever the order of the keys; says on
#   stderr why not (no answer, not JSON, another value).
same_json() {
  if [ $# -ne 2 ]; then
    echo "same_json: usage: same_json <actual> <expected>" >&2
    return 2
  fi
  if [[ ! "$1" =~ [^[:space:]] ]]; then
    echo "same_json: no answer to compare with $2" >&2
    return 1
  fi
  local got want
  if ! got="$(jq -cS . 2>/dev/null <<<"$1")"; then
    echo "same_json: not JSON: ${1:0:300}" >&2
    return 1
  fi
  if ! want="$(jq -cS . 2>/dev/null <<<"$2")"; then
    echo "same_json: the expected text is not JSON: $2" >&2
    return 2
  fi
  if [ "$got" != "$want" ]; then
    echo "same_json: ${got:0:300} is not $want" >&2
    return 1
  fi
}

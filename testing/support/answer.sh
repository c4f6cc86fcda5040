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
answer() {
  if [ $# -lt 2 ]; then
    echo "answer: usage: answer [jq options...] <filter> <text>" >&2
    return 2
  fi
  local text="${!#}" filter="${@: -2:1}"
  if [[ ! "$text" =~ [^[:space:]] ]]; then
    echo "answer: no answer to read for $filter" >&2
    return 1
  fi
  local status=0
  jq -e "${@:1:$#-1}" >/dev/null 2>&1 <<<"$text" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "answer: $filter does not hold (jq $status) for: ${text:0:300}" >&2
    return 1
  fi
}
answer_value() {
  if [ $# -lt 2 ]; then
    echo "answer_value: usage: answer_value [jq options...] <filter> <text>" >&2
    return 2
  fi
  local text="${!#}" filter="${@: -2:1}"
  if [[ ! "$text" =~ [^[:space:]] ]]; then
    echo "answer_value: no answer to read for $filter" >&2
    return 1
  fi
  local value
  if ! value="$(jq -er "${@:1:$#-1}" 2>/dev/null <<<"$text")"; then
    echo "answer_value: no value for $filter in: ${text:0:300}" >&2
    return 1
  fi
  printf '%s\n' "$value"
}

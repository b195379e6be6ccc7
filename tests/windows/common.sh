# shellcheck shell=bash disable=SC2154
# Sourced by the Wine tests: the steps they share. api and post talk to the engine on the
# caller's $port.

api() { curl -s -m 10 "$@"; }
post() { api -X POST -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$port$1"; }
# A value of the JSON on standard input: the Python expression $1 over it as d.
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }

# Evaluates the condition every 0.2 s until it holds. On time-out it says what it waited for
# (with the task $id's status, when there is one) and returns 1.
wait_for() { # condition-command, what, seconds
  local until=$((SECONDS + $3))
  while ((SECONDS < until)); do
    if eval "$1" 2>/dev/null; then return 0; fi
    sleep 0.2
  done
  echo "$(basename "$0" .sh): timed out waiting for $2" >&2
  [ -n "${id:-}" ] && api "http://127.0.0.1:$port/download/status?id=$id" >&2
  return 1
}

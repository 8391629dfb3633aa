#!/usr/bin/env bash
# Runs the api-fetch end-to-end suite: starts the loopback API server, points the environment catalogue of the
# test build at it, and runs the suite in the real web view.
#   run_api_fetch_e2e.sh <kestrin-e2e program> <run_e2e.sh>
set -uo pipefail
program=$1 runner=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
node "$here/api_server.js" > "$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -1 "$work/port")
[ -n "$port" ] || { echo "api server did not start"; exit 1; }
api="http://127.0.0.1:$port/kestrin-api/"
record="{\"apiBaseUrl\":\"$api\",\"serverUrl\":\"$api\",\"identityUrl\":\"https://id.kestrin.invalid\",\"webOrigin\":\"https://app.kestrin.invalid\",\"settingsUrl\":\"https://app.kestrin.invalid/settings\",\"dashboardUrl\":\"https://app.kestrin.invalid/dashboard\"}"
printf '{"production":%s,"preproduction":%s,"staging":%s}\n' "$record" "$record" "$record" > "$work/environments.json"
KESTRIN_E2E_ENVIRONMENTS="$work/environments.json" "$runner" "$program" api-fetch

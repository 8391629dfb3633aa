#!/usr/bin/env bash
# Runs the page-gone end-to-end suite: starts its loopback API server, points every environment of the test
# build at it (so an environment switch keeps the same API), and runs the suite in the real web view.
#   run_page_gone_e2e.sh <kestrin-e2e program>
set -uo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
node "$here/page_gone_server.js" > "$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -1 "$work/port")
[ -n "$port" ] || { echo "api server did not start"; exit 1; }
api="http://127.0.0.1:$port/kestrin-api/"
record="{\"apiBaseUrl\":\"$api\",\"serverUrl\":\"$api\",\"identityUrl\":\"https://id.kestrin.invalid\",\"webOrigin\":\"https://app.kestrin.invalid\",\"settingsUrl\":\"https://app.kestrin.invalid/settings\",\"dashboardUrl\":\"https://app.kestrin.invalid/dashboard\"}"
printf '{"production":%s,"preproduction":%s,"staging":%s}\n' "$record" "$record" "$record" > "$work/environments.json"
KESTRIN_E2E_ENVIRONMENTS="$work/environments.json" "$here/run_e2e.sh" "$program" page-gone

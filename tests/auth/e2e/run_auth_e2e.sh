#!/usr/bin/env bash
# Runs the auth end-to-end suite in the real web view: the OpenID provider of ../peer on loopback as every
# environment's identity URL, and browser.sh started by the test build's URL opener to play the browser.
#   run_auth_e2e.sh <kestrin-e2e program> <run_e2e.sh> [suite, "auth" by default]
set -uo pipefail
program=$1 runner=$2 suite=${3:-auth}
here=$(cd "$(dirname "$0")" && pwd)
peer=$(cd "$here/../peer" && pwd)
work=$(mktemp -d)
provider_pid=
cleanup() {
  [ -n "$provider_pid" ] && kill "$provider_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# The provider ends when its input ends; a FIFO held open here keeps it running until the cleanup.
mkfifo "$work/in"
exec 3<>"$work/in"
node "$peer/provider.js" < "$work/in" > "$work/provider.out" 2>"$work/provider.err" &
provider_pid=$!
for _ in $(seq 200); do grep -q '^PORT ' "$work/provider.out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/^PORT //p' "$work/provider.out" | head -1)
[ -n "$port" ] || { echo "OpenID provider did not start (npm ci --prefix tests/auth/peer?)"; cat "$work/provider.err"; exit 1; }
issuer="http://127.0.0.1:$port"
record="{\"apiBaseUrl\":\"https://api.kestrin.invalid/kestrin-api/\",\"serverUrl\":\"https://api.kestrin.invalid/\",\"identityUrl\":\"$issuer\",\"webOrigin\":\"https://app.kestrin.invalid\",\"settingsUrl\":\"https://app.kestrin.invalid/settings\",\"dashboardUrl\":\"https://app.kestrin.invalid/dashboard\"}"
printf '{"production":%s,"preproduction":%s,"staging":%s}\n' "$record" "$record" "$record" > "$work/environments.json"
KESTRIN_E2E_ENVIRONMENTS="$work/environments.json" KESTRIN_E2E_BROWSER="$here/browser.sh" "$runner" "$program" "$suite"

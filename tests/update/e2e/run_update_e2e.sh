#!/usr/bin/env bash
# Runs the workbench's update suite in the real web view: a loopback release server offers a signed 0.2.0 for
# an installation folder of this run; the new version's program prints the suite's ok line, so the line
# appears only when the page's button installed the release and the program restarted into it.
#   run_update_e2e.sh <kestrin-e2e-workbench program> <kestrin-e2e-release-server> <run_e2e.sh>
set -uo pipefail
program=$1 server=$2 runner=$3
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# The server ends when its input ends; a FIFO held open here keeps it running until the cleanup.
mkfifo "$work/in"
exec 3<>"$work/in"
"$server" "$work/installation" "KESTRIN_E2E ok workbench-update restarted into 0.2.0" \
  < "$work/in" > "$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 400); do grep -q '^CA ' "$work/server.out" 2>/dev/null && break; sleep 0.05; done
value() { sed -n "s/^$1 //p" "$work/server.out" | head -1; }
[ -n "$(value CA)" ] || { echo "release server did not start"; cat "$work/server.err"; exit 1; }
KESTRIN_E2E_UPDATE_ENDPOINT=$(value ENDPOINT) KESTRIN_E2E_UPDATE_KEY=$(value KEY) KESTRIN_E2E_UPDATE_CA=$(value CA) \
  KESTRIN_E2E_UPDATE_ROOT="$work/installation" "$runner" "$program" workbench-update 0 \
  "^KESTRIN_E2E ok workbench-update restarted into 0.2.0$" || exit 1
# The installation now holds the new version.
[ "$(cat "$work/installation/share/version")" = "0.2.0" ] || { echo "the installation was not updated"; exit 1; }

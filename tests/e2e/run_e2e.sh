#!/usr/bin/env bash
# Runs one end-to-end suite in the real web view under a virtual display, with its own temporary home.
#   run_e2e.sh <program> <suite> [expected exit status] [expected output pattern] [seed command]
# The seed command runs first with HOME and the XDG folders pointing at the temporary home, so it can
# prepare files (approved folders, sessions) the host reads at start-up.
set -uo pipefail
program=$1 suite=$2 want_status=${3:-0} want_pattern=${4:-"KESTRIN_E2E ok $2"} seed=${5:-}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_STATE_HOME=$home/.local/state
export XDG_CACHE_HOME=$home/.cache KESTRIN_E2E_SUITE=$suite
if [ -n "$seed" ]; then
  bash -c "$seed" || { echo "seed command failed"; exit 1; }
fi
output=$(xvfb-run -a -s "-screen 0 1600x1000x24" timeout "${KESTRIN_E2E_TIMEOUT:-150}" "$program" --smoke-test 2>&1)
status=$?
printf '%s\n' "$output" | grep -v '^\[' | tail -20
if [ "$status" != "$want_status" ]; then
  echo "exit status $status, expected $want_status"
  exit 1
fi
if ! printf '%s\n' "$output" | grep -Eq -- "$want_pattern"; then
  echo "output does not match: $want_pattern"
  exit 1
fi
echo "e2e $suite passed"

#!/usr/bin/env bash
# Measures the page bridge in the real web view: command round trip and channel throughput, beside the raw
# web-view figures (script-message reply round trip, evaluate_javascript push) of the same run.
#   bench-bridge.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
lock=(flock /tmp/kestrin-build.lock)
[ "${KESTRIN_BUILD_LOCK_HELD:-}" = 1 ] && lock=()
"${lock[@]}" cmake --build "$build" -j2 --target kestrin-bridge-bench >/dev/null
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# An approved folder with 64 MiB of text for the terminal throughput run (the shell is /bin/sh).
mkdir -p "$home/work" "$home/share/com.tarnwell.kestrin"
printf '["%s"]' "$home/work" > "$home/share/com.tarnwell.kestrin/local-folders.json"
head -c $((64 << 20)) < <(yes "$(printf "%01023d" 0)") > "$home/work/terminal-bench.txt"
SHELL=/bin/sh HOME=$home XDG_DATA_HOME=$home/share XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state \
  xvfb-run -a -s "-screen 0 1600x1000x24" "$build/bin/kestrin-bridge-bench" --smoke-test 2>&1 | grep '^KESTRIN_E2E'

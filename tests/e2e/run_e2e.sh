#!/usr/bin/env bash
# Runs one end-to-end suite in the real web view under a virtual display, with its own temporary home.
#   run_e2e.sh <program> <suite> [expected exit status] [expected output pattern] [seed command]
# The seed command runs first with HOME and the XDG folders pointing at the temporary home, so it can
# prepare files (approved folders, sessions) the host reads at start-up.
# KESTRIN_E2E_DISPLAY picks the display: x11 (Xvfb, the default) or wayland (headless weston, GDK_BACKEND=wayland,
# no DISPLAY). KESTRIN_E2E_SCALE=2 doubles the screen and runs at that scale (GDK_SCALE under X11, the output's
# scale under Wayland). KESTRIN_E2E_HOME names a home to use (and keep) instead of a new temporary one, for
# tests that run the program several times in one home.
set -euo pipefail
program=$1 suite=$2 want_status=${3:-0} want_pattern=${4:-"KESTRIN_E2E ok $2"} seed=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
display=${KESTRIN_E2E_DISPLAY:-x11} scale=${KESTRIN_E2E_SCALE:-1}
if [ -n "${KESTRIN_E2E_HOME:-}" ]; then
  home=$KESTRIN_E2E_HOME
  mkdir -p "$home"
  trap 'rm -rf "$home/.runtime"' EXIT
else
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
fi
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_STATE_HOME=$home/.local/state
export XDG_CACHE_HOME=$home/.cache KESTRIN_E2E_SUITE=$suite
if [ -n "$seed" ]; then
  bash -c "$seed" || { echo "seed command failed"; exit 1; }
fi
width=$((1600 * scale)) height=$((1000 * scale))
case $display in
x11)
  if [ "$scale" != 1 ]; then export GDK_SCALE=$scale; fi
  runner=(xvfb-run -a -s "-screen 0 ${width}x${height}x24")
  ;;
wayland)
  runner=("$here/weston_run.sh" --scale "$scale" --size "${width}x${height}" --runtime-dir "$home/.runtime")
  ;;
*)
  echo "unknown display $display (x11 or wayland)"
  exit 1
  ;;
esac
status=0
output=$("${runner[@]}" timeout "${KESTRIN_E2E_TIMEOUT:-150}" "$program" --smoke-test 2>&1) || status=$?
printf '%s\n' "$output" | { grep -v '^\[' || true; } | tail -20
# A crash's backtrace is shown whole (the e2e programs print one).
if grep -q '^KESTRIN_E2E crash backtrace:' <<<"$output"; then
  sed -n '/^KESTRIN_E2E crash backtrace:/,$p' <<<"$output"
fi
if [ "$status" != "$want_status" ]; then
  echo "exit status $status, expected $want_status"
  exit 1
fi
if ! grep -Eq -- "$want_pattern" <<<"$output"; then
  echo "output does not match: $want_pattern"
  exit 1
fi
echo "e2e $suite passed ($display, scale $scale)"

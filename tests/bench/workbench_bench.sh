#!/usr/bin/env bash
# Measures the workbench in the real web view (run by hand, not by CTest), each comparison interleaved in one run:
# first paint of the workbench against the former stand-in card page, `cat` of 64 MiB in a terminal of the window
# against the same bytes written straight into the emulator, and the web process's memory afterwards.
#   tests/bench/workbench_bench.sh [build folder]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
export SHELL=/bin/sh KESTRIN_E2E_TIMEOUT=900 KESTRIN_E2E_WATCHDOG=900
export KESTRIN_E2E_ARTIFACTS=${KESTRIN_E2E_ARTIFACTS:-$(cd "$build" && pwd)/bench-artifacts}
exec nice -n 19 "$here/../e2e/run_e2e.sh" "$build/bin/kestrin-e2e-workbench" bench 0 "KESTRIN_E2E ok bench" \
  "$here/../e2e/seed_workbench.sh --big"

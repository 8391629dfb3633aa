#!/usr/bin/env bash
# Runs the fuzz targets for longer than the tests do:
#   scripts/fuzz.sh [--fast] [target] [seconds] [libFuzzer options...]
# Without a target (or with "all") each target runs in turn, one at a time, for `seconds` (default 600); with
# -runs=N among the options each stops after N inputs instead (the seconds are then an upper bound). The
# default build runs under AddressSanitizer and UndefinedBehaviorSanitizer as the tests do; --fast uses the
# fuzz-fast build (UndefinedBehaviorSanitizer only, optimised) for several times the executions per second.
# A target's own options (tests/fuzz/<target>.options, one per line) come first. New inputs collect in
# <build>/fuzz-corpus/<target>/ and carry over to the next run; an input that breaks a target is saved in
# <build>/fuzz-artifacts/. Runs at the lowest priority: the machine is shared.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=fuzz
if [ "${1:-}" = --fast ]; then
  preset=fuzz-fast
  shift
fi
build="build-$preset"
target="${1:-all}"
seconds="${2:-600}"
shift $(( $# < 2 ? $# : 2 ))
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
if [ "$target" = all ]; then
  targets=(); for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
else
  targets=("$target")
fi
status=0
for name in "${targets[@]}"; do
  [ -x "$build/bin/$name" ] || { echo "no fuzz target $name" >&2; exit 2; }
  own=()
  if [ -f "tests/fuzz/$name.options" ]; then mapfile -t own < <(grep -v '^\s*\(#\|$\)' "tests/fuzz/$name.options"); fi
  mkdir -p "$build/fuzz-corpus/$name" "$build/fuzz-artifacts"
  echo "== $name for ${seconds}s ($preset)"
  nice -n 19 "$build/bin/$name" "${own[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name-" "$@" \
    "$build/fuzz-corpus/$name" "tests/fuzz/corpus/$name" || status=$?
done
exit "$status"

#!/usr/bin/env bash
# Runs the fuzz targets for longer than the tests do: scripts/fuzz.sh [target] [seconds] [libFuzzer options...]
# Without a target (or with "all") each target runs in turn, one at a time, for `seconds` (default 600). New
# inputs collect in build-fuzz/fuzz-corpus/<target>/ and carry over to the next run; an input that breaks a
# target is saved in build-fuzz/fuzz-artifacts/. Runs at the lowest priority: the machine is shared.
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:-all}"
seconds="${2:-600}"
shift $(( $# < 2 ? $# : 2 ))
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
if [ "$target" = all ]; then
  targets=(); for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
else
  targets=("$target")
fi
status=0
for name in "${targets[@]}"; do
  [ -x "build-fuzz/bin/$name" ] || { echo "no fuzz target $name" >&2; exit 2; }
  mkdir -p "build-fuzz/fuzz-corpus/$name" build-fuzz/fuzz-artifacts
  echo "== $name for ${seconds}s"
  nice -n 19 "build-fuzz/bin/$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/fuzz-artifacts/$name-" "$@" \
    "build-fuzz/fuzz-corpus/$name" "tests/fuzz/corpus/$name" || status=$?
done
exit "$status"

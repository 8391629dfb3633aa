#!/usr/bin/env bash
# Compares two builds of the bridge benchmark (tests/bench/bridge) in one run: the runs alternate, and which
# build goes first changes every round, so both see the same machine load. Prints each run's figures and, per figure, min/median/max of the
# ratio candidate/baseline of the runs' medians (round trips: lower is better; MB/s: higher is better).
#   bench-bridge-compare.sh <baseline kestrin-bridge-bench> <candidate kestrin-bridge-bench> [rounds, default 5]
set -euo pipefail
baseline=$1 candidate=$2 rounds=${3:-5}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# An approved folder with 64 MiB of text for the terminal throughput run (the shell is /bin/sh).
mkdir -p "$home/work" "$home/share/com.tarnwell.kestrin"
printf '["%s"]' "$home/work" > "$home/share/com.tarnwell.kestrin/local-folders.json"
head -c $((64 << 20)) < <(yes "$(printf "%01023d" 0)") > "$home/work/terminal-bench.txt"
run() {
  SHELL=/bin/sh HOME=$home XDG_DATA_HOME=$home/share XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state \
    xvfb-run -a -s "-screen 0 1600x1000x24" "$1" --smoke-test 2>&1 | sed -n 's/^KESTRIN_E2E //p'
}
results=$home/results
: > "$results"
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then
    base=$(run "$baseline")
    cand=$(run "$candidate")
  else
    cand=$(run "$candidate")
    base=$(run "$baseline")
  fi
  echo "round $round baseline  $base"
  echo "round $round candidate $cand"
  printf '%s\t%s\n' "$base" "$cand" >> "$results"
done
python3 - "$results" <<'PY'
import json, statistics, sys
rows = [line.rstrip('\n').split('\t') for line in open(sys.argv[1]) if line.strip()]
# Each run reports min/median/max per figure; the runs are compared by their medians.
pairs = [({k: v['median'] for k, v in json.loads(b).items()}, {k: v['median'] for k, v in json.loads(c).items()})
         for b, c in rows]
for key in pairs[0][0]:
    ratios = sorted(c[key] / b[key] for b, c in pairs)
    base = statistics.median(b[key] for b, _ in pairs)
    cand = statistics.median(c[key] for _, c in pairs)
    print(f"{key:30} baseline median {base:8.3f}  candidate median {cand:8.3f}  "
          f"ratio candidate/baseline min {ratios[0]:.3f} median {statistics.median(ratios):.3f} max {ratios[-1]:.3f}")
PY

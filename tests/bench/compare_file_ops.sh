#!/bin/sh
# Runs two builds of file_ops_bench interleaved (A, B, B, A, A, B, ...: which goes first changes every pair) and
# prints, per operation, the min, median
# and max of the ratio B/A over the pairs of runs:
#   tests/bench/compare_file_ops.sh <baseline file_ops_bench> <new file_ops_bench> [pairs, default 7]
set -eu
baseline=$1
candidate=$2
pairs=${3:-7}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
i=0
while [ "$i" -lt "$pairs" ]; do
  if [ $((i % 2)) = 0 ]; then
    nice -n 19 "$baseline" 5 > "$out/a$i"
    nice -n 19 "$candidate" 5 > "$out/b$i"
  else
    nice -n 19 "$candidate" 5 > "$out/b$i"
    nice -n 19 "$baseline" 5 > "$out/a$i"
  fi
  i=$((i + 1))
done
python3 - "$out" "$pairs" <<'PY'
import sys, statistics
folder, pairs = sys.argv[1], int(sys.argv[2])
def load(path):
    return {line.split()[1]: float(line.split()[2]) for line in open(path) if line.startswith("op ")}
ratios, base, new = {}, {}, {}
for i in range(pairs):
    a, b = load(f"{folder}/a{i}"), load(f"{folder}/b{i}")
    for name in a:
        if name in b:
            ratios.setdefault(name, []).append(b[name] / a[name])
            base.setdefault(name, []).append(a[name]); new.setdefault(name, []).append(b[name])
print(f"{'operation':<16} {'base ns':>9} {'new ns':>9}   ratio new/base: min / median / max")
for name in sorted(ratios):
    r = ratios[name]
    print(f"{name:<16} {statistics.median(base[name]):>9.0f} {statistics.median(new[name]):>9.0f}   "
          f"{min(r):.3f} / {statistics.median(r):.3f} / {max(r):.3f}")
PY

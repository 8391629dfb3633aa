#!/usr/bin/env bash
# Runs every benchmark, one after the other, and prints one table of ratios (min / median / max over the
# interleaved rounds each benchmark runs) beside its goal. Each benchmark's own output is kept in
# build/bench-logs/<name>.log. The machine is shared: only ratios of rounds run side by side mean anything.
#   scripts/bench.sh [--build DIR] [name...]   (default: build/ and every benchmark; names as in the table's
#   first column). KESTRIN_BUILD_LOCK_HELD=1 says the caller already holds the build lock (the benchmarks then
#   run while nothing else builds).
set -uo pipefail
cd "$(dirname "$0")/.."
build=build
if [ "${1:-}" = --build ]; then
  build=${2:?--build needs a folder}
  shift 2
fi
logs=$build/bench-logs
mkdir -p "$logs"
lock=(flock /tmp/kestrin-build.lock)
[ "${KESTRIN_BUILD_LOCK_HELD:-}" = 1 ] && lock=()
"${lock[@]}" cmake --build "$build" -j2 --target url_bench kestrin-bridge-bench cloud_stream_bench \
  workspace_bench terminal_bench watch_bench local_runs_bench backpressure_bench kestrin-driver bare_window kestrin_load_probe screen_probe kestrin-e2e-workbench editor_bench_page \
  >/dev/null || exit 1

# name | command | the result line's label (an extended regular expression) | goal
benchmarks=(
  "bridge-round-trip|scripts/bench-bridge.sh $build|commandRoundTripOverRawReply|<= 1.20"
  "bridge-channel-push|scripts/bench-bridge.sh $build|channelPushOverRawPush|>= 0.80"
  "terminal-web-view|scripts/bench-bridge.sh $build|terminalOverSameSizeChannel|>= 0.80"
  "terminal-over-pty|scripts/bench-bridge.sh $build|terminalOverPtyChannel|>= 0.80"
  "bare-pty-ceiling|scripts/bench-bridge.sh $build|barePtyOverSameSizeChannel|(ceiling)"
  "tree-page|$build/bin/workspace_bench 15|tree listing/find|<= 1.00"
  "url-parse|$build/bin/url_bench 15|^parse +ours/libcurl|<= 0.50"
  "url-parse-serialise|$build/bin/url_bench 15|^parse\+serialise +ours/libcurl|<= 0.50"
  "driver|python3 tests/bench/driver/driver_bench.py $build/bin/kestrin-driver|^driver/cat ratio|>= 0.80"
  "driver-pipelined|python3 tests/bench/driver/driver_bench.py $build/bin/kestrin-driver|pipelined driver/cat ratio|(measured)"
  "driver-cpu-us-per-call|python3 tests/bench/driver/driver_bench.py $build/bin/kestrin-driver|pipelined driver CPU us per call|(measured)"
  "start-up|python3 scripts/bench-startup.py $build 7|start-up kestrin/bare|<= 1.03"
  "idle-memory|python3 scripts/bench-startup.py $build 7|idle memory PSS kestrin/bare|<= 1.05"
  "idle-memory-rss|python3 scripts/bench-startup.py $build 7|idle memory RSS kestrin/bare|(measured)"
  "api-stream|$build/bin/cloud_stream_bench 256 5|api_fetch/libcurl discarding|>= 0.80"
  "api-backpressure|$build/bin/backpressure_bench 1024 5|small-call latency beside/alone|<= 1.10"
  "terminal-pty|$build/bin/terminal_bench 5|throughput ratio host/bare|>= 0.80"
  "watch-start|$build/bin/watch_bench 5 1000|start ratio host/inotifywait|<= 1.20"
  "runtime-lines|cd $build/tests/local-runs && ./local_runs_bench 20000 7 lines|1 KiB messages|>= 0.50"
  "runtime-open|cd $build/tests/local-runs && ./local_runs_bench 20000 7 policy|1 MiB open|<= 2.00"
  # What a user compares the host with, measured from outside the window (XTest and screen reads).
  "terminal-seq-displayed|python3 tests/bench/user/terminal_display.py --build $build --xterm|terminal seq displayed workbench/vte|<= 1.00"
  "terminal-cat-displayed|python3 tests/bench/user/terminal_display.py --build $build --xterm|terminal cat displayed workbench/vte|<= 1.00"
  "terminal-seq-vs-xterm|python3 tests/bench/user/terminal_display.py --build $build --xterm|terminal seq displayed workbench/xterm|(floor)"
  "terminal-cat-vs-xterm|python3 tests/bench/user/terminal_display.py --build $build --xterm|terminal cat displayed workbench/xterm|(floor)"
  "key-echo-terminal-p99|python3 tests/bench/user/keystroke_echo.py --build $build|key echo terminal p99 workbench/vte|<= 1.20"
  "key-echo-terminal-p50|python3 tests/bench/user/keystroke_echo.py --build $build|key echo terminal p50 workbench/vte|(measured)"
  "editor-open|python3 tests/bench/user/editor_bench.py --build $build|^file open 4.5 MB workbench/bare|<= 1.20"
  "editor-key-echo-p99|python3 tests/bench/user/editor_bench.py --build $build|^key echo editor p99 workbench/bare|<= 1.20"
  "editor-key-echo-p50|python3 tests/bench/user/editor_bench.py --build $build|^key echo editor p50 workbench/bare|(measured)"
  # How cost grows with the size of the work.
  "tree-listing-200k|$build/bin/workspace_bench 7 20000 200000|tree listing/find same count at 200k|<= 1.00"
  "tree-growth|$build/bin/workspace_bench 7 20000 200000|tree listing same count 200k/20k growth|<= 1.00"
  "watch-start-100k|$build/bin/watch_bench 5 200 20000 100000|start ratio host/inotifywait at 100k|<= 1.20"
  "watch-growth|$build/bin/watch_bench 5 200 20000 100000|watch start 100k/20k growth|<= 1.00"
  "api-stream-curl-1g|$build/bin/cloud_stream_bench 256,1024 5|api_fetch/curl to /dev/null at 1024 MiB|>= 0.80"
  "api-peak-rss-1g/256m|$build/bin/cloud_stream_bench 256,1024 5|host peak resident 1024/256 MiB|<= 1.05"
  "working-day-memory|python3 tests/bench/user/working_day.py $build|^working day memory growth last/first-after-reload|<= 1.10"
)

wanted=" $* "
declare -A ran
rows=()
for entry in "${benchmarks[@]}"; do
  IFS='|' read -r name command label goal <<<"$entry"
  [ $# -eq 0 ] || [[ "$wanted" == *" $name "* ]] || continue
  log="$logs/$(echo "$command" | md5sum | cut -c1-12).log"
  # Benchmarks that report several rows run once.
  if [ -z "${ran[$command]:-}" ]; then
    echo "== $name: $command" >&2
    bash -c "$command" >"$log" 2>&1 || echo "   (ended with an error; see $log)" >&2
    ran[$command]=1
  fi
  line=$(grep -E -- "$label" "$log" | grep -E 'min[": ]' | tail -1)
  figures=$(python3 - "$line" "$label" <<'PY'
import json, re, sys
line, label = sys.argv[1], sys.argv[2]
match = re.search(r'KESTRIN_E2E (\{.*\})', line)
label = label.lstrip('^')
if match:
    value = json.loads(match.group(1)).get(label)
    print(f"{value['min']:.2f} {value['median']:.2f} {value['max']:.2f}" if value else "- - -")
else:
    numbers = re.search(r'min\s+([\d.]+)\s+median\s+([\d.]+)\s+max\s+([\d.]+)', line)
    print(" ".join(numbers.groups()) if numbers else "- - -")
PY
)
  rows+=("$name $figures $goal")
done
printf '\n%-26s %7s %7s %7s   %s\n' measure min median max goal
for row in "${rows[@]}"; do
  read -r name min median max goal_op goal_value <<<"$row"
  printf '%-26s %7s %7s %7s   %s %s\n' "$name" "$min" "$median" "$max" "$goal_op" "$goal_value"
done

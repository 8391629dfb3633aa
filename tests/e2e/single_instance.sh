#!/usr/bin/env bash
# A second launch while the application runs hands over to the first instance and ends; the first brings its
# window forward. Needs a D-Bus session (the test command provides one).
set -uo pipefail
program=$1
home=$(mktemp -d)
# The first instance is ended itself (not xvfb-run), so xvfb-run still takes its display server down.
cleanup() {
  [ -s "$home/first.pid" ] && kill "$(cat "$home/first.pid")" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_DATA_HOME=$home/share XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state
export XDG_CACHE_HOME=$home/cache
xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '"$1" & echo $! > "$2"; wait' _ "$program" "$home/first.pid" \
  > "$home/first.log" 2>&1 &
for _ in $(seq 100); do
  grep -q 'main window created' "$home/first.log" && break
  sleep 0.1
done
grep -q 'main window created' "$home/first.log" || { echo "first instance did not start"; cat "$home/first.log"; exit 1; }
# The second launch needs no display of its own: it only hands over to the first instance.
if ! timeout 20 env DISPLAY= "$program" > "$home/second.log" 2>&1; then
  echo "second launch failed"; cat "$home/second.log"; exit 1
fi
for _ in $(seq 50); do
  grep -q 'second launch: showing the main window' "$home/first.log" && { echo "single instance ok"; exit 0; }
  sleep 0.1
done
echo "first instance was not asked to show its window"; cat "$home/first.log"; exit 1

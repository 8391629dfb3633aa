#!/usr/bin/env bash
# SIGTERM, SIGINT and SIGHUP end the desktop program through its normal exit path: it exits with status 0
# after the exit step that closes local sessions has run. Needs a D-Bus session (the test command provides one).
#   exit_signals.sh <program>
set -uo pipefail
program=$1
failed=0
home=
runner=
cleanup() {
  [ -n "$home" ] && [ -s "$home/pid" ] && kill -KILL "$(cat "$home/pid")" 2>/dev/null
  [ -n "$runner" ] && wait "$runner" 2>/dev/null
  [ -n "$home" ] && rm -rf "$home"
  home= runner=
}
trap cleanup EXIT
wait_for() {  # wait_for <seconds> <command...>
  local tenths=$(($1 * 10)); shift
  for _ in $(seq "$tenths"); do "$@" && return 0; sleep 0.1; done
  return 1
}
for signal in TERM INT HUP; do
  home=$(mktemp -d)
  export HOME=$home XDG_DATA_HOME=$home/share XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state
  export XDG_CACHE_HOME=$home/cache
  # The program itself gets the signal (not xvfb-run), and its own exit status is kept.
  xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '"$1" > "$2/out.log" 2>&1 & echo $! > "$2/pid"; wait $!; echo $? > "$2/status"' \
    _ "$program" "$home" > "$home/xvfb.log" 2>&1 &
  runner=$!
  if ! wait_for 60 grep -q 'main window created' "$home/out.log"; then
    echo "SIG$signal: the program did not start"; cat "$home/out.log" "$home/xvfb.log"; failed=1; cleanup; continue
  fi
  kill "-$signal" "$(cat "$home/pid")"
  if ! wait_for 30 test -s "$home/status"; then
    echo "SIG$signal: the program did not end"; failed=1; cleanup; continue
  fi
  status=$(cat "$home/status")
  if [ "$status" != 0 ]; then
    echo "SIG$signal: exit status $status, expected 0"; failed=1
  elif ! grep -q 'exit: closing local sessions' "$home/out.log"; then
    echo "SIG$signal: the exit step did not run"; tail -5 "$home/out.log"; failed=1
  else
    echo "SIG$signal: normal exit"
  fi
  cleanup
done
exit $failed

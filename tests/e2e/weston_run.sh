#!/usr/bin/env bash
# Runs a command under a headless Wayland compositor, as xvfb-run does under a virtual X display:
#   weston_run.sh [--scale N] [--size WIDTHxHEIGHT] [--runtime-dir DIR] [--] command [args...]
# The compositor (weston's headless back end, desktop shell, no panel, never idle) listens in a private
# XDG_RUNTIME_DIR (DIR, created with mode 0700, or a temporary folder); the command sees only its socket: no
# DISPLAY, so nothing falls back to X11 unnoticed, and GDK_BACKEND=wayland. The command's exit status is the
# script's. The compositor ends with the script on every path, also when the script itself is killed.
set -euo pipefail
scale=1 size=1600x1000 runtime=
while [ $# -gt 0 ]; do
  case $1 in
  --scale) scale=$2 && shift 2 ;;
  --size) size=$2 && shift 2 ;;
  --runtime-dir) runtime=$2 && shift 2 ;;
  --) shift && break ;;
  *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: weston_run.sh [--scale N] [--size WxH] [--runtime-dir DIR] command..." >&2; exit 2; }
own_runtime=
if [ -z "$runtime" ]; then
  runtime=$(mktemp -d) own_runtime=1
fi
mkdir -p "$runtime" && chmod 0700 "$runtime"

weston_pid=
cleanup() {
  if [ -n "$weston_pid" ]; then
    kill "$weston_pid" 2>/dev/null || true
    wait "$weston_pid" 2>/dev/null || true
  fi
  if [ -n "$own_runtime" ]; then rm -rf "$runtime"; fi
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# No panel (a maximised window gets the whole output) and no on-screen keyboard client.
cat >"$runtime/weston.ini" <<'EOF'
[core]
idle-time=0
[shell]
panel-position=none
locking=false
[input-method]
path=
EOF
socket=wayland-kestrin
# The parent-death signal ends the compositor even when this script is killed outright.
XDG_RUNTIME_DIR=$runtime setpriv --pdeathsig TERM -- weston --backend=headless-backend.so --socket="$socket" \
  --idle-time=0 --width="${size%x*}" --height="${size#*x}" --scale="$scale" --config="$runtime/weston.ini" \
  --log="$runtime/weston.log" </dev/null >/dev/null 2>&1 &
weston_pid=$!

# Bounded wait for the socket; a compositor that died meanwhile is reported at once.
for _ in $(seq 200); do
  [ -S "$runtime/$socket" ] && break
  if ! kill -0 "$weston_pid" 2>/dev/null; then
    echo "weston_run.sh: weston ended before it listened:" >&2
    cat "$runtime/weston.log" >&2 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done
if [ ! -S "$runtime/$socket" ]; then
  echo "weston_run.sh: weston did not listen within 20 s" >&2
  exit 1
fi

status=0
env -u DISPLAY XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY="$socket" GDK_BACKEND=wayland "$@" || status=$?
exit "$status"

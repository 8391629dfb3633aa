#!/usr/bin/env bash
# Starts the desktop application, under a virtual display when there is no display.
set -euo pipefail
program="$(dirname "$0")/../build/bin/kestrin"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$program" "$@"
fi
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$program" "$@"

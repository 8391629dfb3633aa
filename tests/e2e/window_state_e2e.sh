#!/usr/bin/env bash
# The saved window state across runs of the program in one home, under X11 and Wayland and at scales 1 and 2.
# The size is kept in GTK's logical pixels, so a window saved at scale 2 comes back as big at scale 1 and 2; the
# position only where the display has one (X11). Under Wayland the compositor places the window: a position
# saved under X11 is not applied there (nor lost for the next X11 run), and a Wayland run never saves one of its
# own. A maximised window comes back maximised and keeps the size it returns to.
#   window_state_e2e.sh <program> <application id> <node>
set -euo pipefail
program=$1 app_id=$2 node=$3
here=$(cd "$(dirname "$0")" && pwd)
homes=$(mktemp -d)
trap 'rm -rf "$homes"' EXIT

# step <home> <what> <display> <scale> <expected window> [change] [window after the change]
step() {
  echo "== $2 ($3, scale $4)"
  KESTRIN_E2E_HOME=$homes/$1 KESTRIN_E2E_DISPLAY=$3 KESTRIN_E2E_SCALE=$4 KESTRIN_E2E_WINDOW_EXPECT=$5 \
    KESTRIN_E2E_WINDOW_CHANGE=${6:-} KESTRIN_E2E_WINDOW_AFTER=${7:-} "$here/run_e2e.sh" "$program" window-state
}

# saved <home> <members of the saved window> (null: the member is absent)
saved() {
  "$node" -e '
    const fs = require("fs");
    const [file, wanted] = process.argv.slice(1);
    const main = JSON.parse(fs.readFileSync(file, "utf8")).main;
    const differing = Object.entries(JSON.parse(wanted)).filter(([key, value]) => (main[key] ?? null) !== value);
    if (differing.length) {
      console.log(`saved ${JSON.stringify(main)}, expected ${wanted}`);
      process.exit(1);
    }' "$homes/$1/.config/$app_id/.window-state.json" "$2"
}

step a "a new window, resized and moved" x11 2 '{"width":1360,"height":880}' '{"width":1111,"height":777,"x":60,"y":40}'
saved a '{"width":1111,"height":777,"x":60,"y":40,"maximized":false}'
step a "saved at scale 2, restored at scale 1" x11 1 '{"width":1111,"height":777,"x":60,"y":40}'
step a "and at scale 2 again" x11 2 '{"width":1111,"height":777,"x":60,"y":40}'
saved a '{"width":1111,"height":777,"x":60,"y":40}'
step a "saved under X11, restored under Wayland without its position, resized" wayland 1 \
  '{"width":1111,"height":777}' '{"width":1000,"height":700}'
saved a '{"width":1000,"height":700,"x":60,"y":40}'
step a "saved under Wayland, restored under X11 where the position was" x11 1 '{"width":1000,"height":700,"x":60,"y":40}'
step a "maximised under Wayland at scale 2" wayland 2 '{"width":1000,"height":700}' '{"maximized":true}'
saved a '{"width":1000,"height":700,"maximized":true}'
step a "restored maximised, un-maximised to the size it had" wayland 1 '{"maximized":true}' '{"maximized":false}' \
  '{"maximized":false,"width":1000,"height":700}'

step b "a new window under Wayland, resized" wayland 1 '{"width":1360,"height":880}' '{"width":1200,"height":800}'
saved b '{"width":1200,"height":800,"x":null,"y":null}'
step b "restored under X11 without a position" x11 1 '{"width":1200,"height":800}'
echo "window state kept across displays and scales"

#!/usr/bin/env bash
# Checks what scripts/package.sh made: the desktop entry and the AppStream data validate, and the .deb,
# unpacked into a scratch root (dpkg -x), passes the smoke test from there, as does the unpacked archive.
# Usage: scripts/check-packages.sh [DIST_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist=${1:-$root/dist}
deb=$(ls "$dist"/kestrin_*.deb | head -1)
archive=$(ls "$dist"/kestrin-*-linux-*.tar.gz | head -1)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

dpkg -x "$deb" "$scratch/deb"
desktop-file-validate "$scratch"/deb/usr/share/applications/*.desktop
appstreamcli validate --no-net --explain "$scratch"/deb/usr/share/metainfo/*.metainfo.xml
test -L "$scratch/deb/usr/bin/kestrin"
test -x "$scratch/deb/usr/lib/kestrin/kestrin"
for size in 16 32 48 128 256; do test -f "$scratch/deb/usr/share/icons/hicolor/${size}x${size}/apps/com.tarnwell.kestrin.png"; done
test -f "$scratch/deb/usr/share/icons/hicolor/scalable/apps/com.tarnwell.kestrin.svg"
grep -qx 'StartupWMClass=com.tarnwell.kestrin' "$scratch"/deb/usr/share/applications/com.tarnwell.kestrin.desktop
grep -qx 'Icon=com.tarnwell.kestrin' "$scratch"/deb/usr/share/applications/com.tarnwell.kestrin.desktop

smoke() {  # a program, then its private home
  mkdir -p "$2"
  HOME="$2" XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_STATE_HOME= DBUS_SESSION_BUS_ADDRESS=disabled: \
    timeout 120 xvfb-run -a "$1" --smoke-test 2>"$2/stderr" | tee "$2/stdout" | grep -q '^KESTRIN_SMOKE_OK ' ||
    { cat "$2/stderr" >&2; echo "check-packages: smoke test of $1 failed" >&2; exit 1; }
}
# The command on the PATH of the scratch root: the link into lib/kestrin.
smoke "$scratch/deb/usr/bin/kestrin" "$scratch/home-deb"

mkdir -p "$scratch/opt"
tar -C "$scratch/opt" -xzf "$archive"
folder=$(ls -d "$scratch"/opt/kestrin-*)
test -f "$folder/.kestrin-installation"
smoke "$folder/kestrin" "$scratch/home-folder"
# The entry the user installs from the folder points at the folder's program.
XDG_DATA_HOME="$scratch/data" "$folder/install-desktop-entry.sh"
desktop-file-validate "$scratch/data/applications/com.tarnwell.kestrin.desktop"
grep -qx "Exec=\"$folder/kestrin\"" "$scratch/data/applications/com.tarnwell.kestrin.desktop"
echo "check-packages: all checks passed"

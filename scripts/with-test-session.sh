#!/usr/bin/env bash
# Runs a command inside a private D-Bus session whose Secret Service is a gnome-keyring unlocked with a test
# password, kept in a temporary folder so the user's own keyring is never touched.
set -euo pipefail
if [ -z "${KESTRIN_TEST_SESSION:-}" ]; then
  export KESTRIN_TEST_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
# The daemon stays in this session; its variables are printed as NAME=value lines.
eval "$(printf 'kestrin-test' | HOME="$keyring_home" XDG_DATA_HOME="$keyring_home" \
  gnome-keyring-daemon --unlock --components=secrets | sed 's/^/export /')"
"$@"

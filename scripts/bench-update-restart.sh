#!/usr/bin/env bash
# Restart-to-update in the real desktop program against a cold start of it, interleaved: from the menu's
# "restart-to-update" (activated over D-Bus) to the new version's "main window created", and from exec to the
# same line. Builds a folder-form Release host whose updater points at a loopback release server with a key
# made here, then runs under xvfb-run and a private session bus.
# Usage: scripts/bench-update-restart.sh [ROUNDS]   (BUILD_DIR, default build-release: the Release build of
# scripts/package.sh, of which only the updater's settings change)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
build=${BUILD_DIR:-$root/build-release}
work=$(mktemp -d)
trap 'kill "${server:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
# The updater speaks https only: a certificate for 127.0.0.1 made here, trusted by this build alone.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/server.key" -out "$work/server.pem" >/dev/null 2>&1
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRIN_INSTALL_FORM=folder \
  -DKESTRIN_UPDATE_ENDPOINT="https://127.0.0.1:$port/latest.json" \
  -DKESTRIN_UPDATE_PUBLIC_KEY="$(base64 -w0 "$work/key.pub")" -DKESTRIN_UPDATE_CA_FILE="$work/server.pem" >/dev/null
flock /tmp/kestrin-build.lock cmake --build "$build" -j2 --target kestrin kestrin-supervisor >/dev/null 2>&1

arch=$(uname -m)
mkdir -p "$work/srv" "$work/next/k" "$work/home"
strip -o "$work/next/k/kestrin" "$build/bin/kestrin"
strip -o "$work/next/k/kestrin-supervisor" "$build/bin/kestrin-supervisor"
echo next > "$work/next/k/release.txt"
touch "$work/next/k/.kestrin-installation"
tar -C "$work/next" --transform "s,^k,kestrin-next-linux-$arch," -czf "$work/srv/k.tar.gz" k
minisign -S -s "$work/key.sec" -m "$work/srv/k.tar.gz" -t "version:99.0.0 platform:linux-$arch" >/dev/null
cat > "$work/srv/latest.json" <<JSON
{"version": "99.0.0", "platforms": {"linux-$arch": {"url": "https://127.0.0.1:$port/k.tar.gz",
 "signature": "$(base64 -w0 "$work/srv/k.tar.gz.minisig")"}}}
JSON
(cd "$work/srv" && exec python3 -c '
import http.server, ssl, sys
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), http.server.SimpleHTTPRequestHandler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()' "$port" "$work/server.pem" "$work/server.key" >/dev/null 2>&1) &
server=$!

cat > "$work/rounds.sh" <<'ROUNDS'
set -u
work=$1 rounds=$2
wait_for() { for _ in $(seq 1 3000); do [ "$(grep -c "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0; sleep 0.01; done; return 1; }
cold_start() {
  start=$(date +%s%N); "$work/next/k/kestrin" > "$work/cold.log" 2>&1 & pid=$!
  wait_for "$work/cold.log" 'main window created' 1; cold=$(( ($(date +%s%N) - start) / 1000 ))
  kill $pid; wait $pid 2>/dev/null
}
restart_to_update() {
  rm -rf "$work/opt" && mkdir -p "$work/opt/kestrin" && cp "$work/next/k/kestrin" "$work/next/k/kestrin-supervisor" "$work/next/k/.kestrin-installation" "$work/opt/kestrin/"
  "$work/opt/kestrin/kestrin" > "$work/update.log" 2>&1 & pid=$!
  wait_for "$work/update.log" 'main window created' 1; sleep 11   # the start-up check runs after 10 s
  start=$(date +%s%N)
  gdbus call --session --dest com.tarnwell.kestrin --object-path /com/tarnwell/kestrin \
    --method org.gtk.Actions.Activate menu-item "[<'restart-to-update'>]" "{}" >/dev/null
  wait_for "$work/update.log" 'main window created' 2; update=$(( ($(date +%s%N) - start) / 1000 ))
  [ "$(cat "$work/opt/kestrin/release.txt" 2>/dev/null)" = next ] || { echo "round $round: not updated" >&2; exit 1; }
  kill $pid; wait $pid 2>/dev/null
}
for round in $(seq 1 "$rounds"); do
  # The two take turns going first.
  if [ $((round % 2)) = 1 ]; then cold_start; restart_to_update; else restart_to_update; cold_start; fi
  echo "$cold $update"
done
ROUNDS
HOME="$work/home" DBUS_SESSION_BUS_ADDRESS= xvfb-run -a dbus-run-session -- bash "$work/rounds.sh" "$work" "$rounds" \
  2>/dev/null | python3 -c '
import re, sys, statistics
# Other programs of the session (the accessibility bus) write here too: only the pairs of numbers count.
rows = [tuple(map(int, line.split())) for line in sys.stdin if re.fullmatch(r"\d+ \d+", line.strip())]
def show(name, values, unit):
    values = sorted(values)
    print(f"{name:28} min {values[0]:9.2f}  median {statistics.median(values):9.2f}  max {values[-1]:9.2f} {unit}")
show("cold start to window", [c / 1000 for c, u in rows], "ms")
show("restart-to-update to window", [u / 1000 for c, u in rows], "ms")
show("ratio update / cold", [u / c for c, u in rows], "")'

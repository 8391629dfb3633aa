#!/usr/bin/env bash
# Builds everything and runs every test: unit, integration (real peers on loopback, the Secret Service in a
# private D-Bus session) and end-to-end runs in the real web view under a virtual display.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KESTRIN_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j2
# Node.js test peers (OpenID provider, servers) are installed from their committed lock files.
for peer in tests/*/peer; do
  if [ -f "$peer/package-lock.json" ]; then
    npm ci --prefix "$peer" --no-audit --no-fund --loglevel=error
  fi
done
scripts/with-test-session.sh ctest --test-dir "$build" --output-on-failure -j2 --timeout 300

# The same tests, but those in the web view, under AddressSanitizer and UndefinedBehaviorSanitizer.
if [ -z "${KESTRIN_SKIP_SANITIZERS:-}" ]; then
  cmake -S . -B "$build-asan" -DCMAKE_BUILD_TYPE=Debug -DKESTRIN_SANITIZE=address
  cmake --build "$build-asan" -j2
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    scripts/with-test-session.sh ctest --test-dir "$build-asan" --output-on-failure -j2 --timeout 600 -LE e2e
fi

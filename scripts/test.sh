#!/usr/bin/env bash
# Builds everything and runs every test: unit, integration (real peers on loopback, the Secret Service in a
# private D-Bus session) and end-to-end runs in the real web view under a virtual display. The build folders
# and options are the presets of CMakePresets.json (dev, asan, tsan). Lint (scripts/lint.sh) runs after the dev
# tests; KESTRIN_SKIP_LINT=1 leaves it out, as KESTRIN_SKIP_FUZZ and KESTRIN_SKIP_SANITIZERS do the other parts.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset dev
cmake --build --preset dev
# Node.js test peers (OpenID provider, servers) are installed from their committed lock files.
for peer in tests/*/peer; do
  if [ -f "$peer/package-lock.json" ]; then
    npm ci --prefix "$peer" --no-audit --no-fund --loglevel=error
  fi
done
scripts/with-test-session.sh ctest --preset dev --output-on-failure

if [ -z "${KESTRIN_SKIP_LINT:-}" ]; then
  # Formatting, the project's own rules and clang-tidy, over the dev build's compile database.
  scripts/lint.sh
fi

if [ -z "${KESTRIN_SKIP_FUZZ:-}" ]; then
  # Each fuzz target for a few seconds on its seeds (clang with libFuzzer); scripts/fuzz.sh runs them longer.
  cmake --preset fuzz
  cmake --build --preset fuzz
  ctest --preset fuzz --output-on-failure
fi

if [ -z "${KESTRIN_SKIP_SANITIZERS:-}" ]; then
  # The same tests, but those in the web view, under AddressSanitizer and UndefinedBehaviorSanitizer.
  cmake --preset asan
  cmake --build --preset asan
  scripts/with-test-session.sh ctest --preset asan --output-on-failure

  # The tests of work spread over threads (label "concurrent") under ThreadSanitizer.
  cmake --preset tsan
  cmake --build --preset tsan
  scripts/with-test-session.sh ctest --preset tsan --output-on-failure
fi

#!/usr/bin/env bash
# The [[nodiscard]] check reports exactly the declarations the fixture marks, as file:line, and fails; it passes
# a source with none; and a source clang cannot compile fails the check instead of passing unread.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
fixture=$root/tests/lint/nodiscard_fixture.cc
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf 'int clean();\n' >"$scratch/clean.cc"
printf 'int broken( {\n' >"$scratch/broken.cc"
for source in "$fixture" "$scratch/clean.cc" "$scratch/broken.cc"; do
  printf '{"directory":"%s","file":"%s","command":"clang++ -std=c++23 -c %s"},' "$scratch" "$source" "$source"
done | sed 's/^/[/; s/,$/]/' >"$scratch/compile_commands.json"

check() {  # the check's output and exit status
  set +e
  output=$("$root/scripts/check-nodiscard.sh" -p "$scratch" "$@" 2>&1)
  status=$?
  set -e
}
fail() { echo "FAIL: $1"; echo "$output"; exit 1; }

check "$fixture"
[ "$status" -eq 1 ] || fail "the fixture's findings exit with 1, not $status"
expected=$(grep -n '// reported$' "$fixture" | cut -d: -f1 | sed 's|^|tests/lint/nodiscard_fixture.cc:|')
actual=$(echo "$output" | cut -d: -f1,2)
[ "$actual" = "$expected" ] || { diff <(echo "$expected") <(echo "$actual"); fail "reported lines differ"; }

check "$scratch/clean.cc"
[ "$status" -eq 0 ] && [ -z "$output" ] || fail "a clean source passes silently (status $status)"

check "$scratch/broken.cc"
[ "$status" -eq 2 ] || fail "a source that does not compile fails the check (status $status)"
echo "check-nodiscard: 3 passed, 0 failed"

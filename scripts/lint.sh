#!/usr/bin/env bash
# The lint checks, each failing the run with file:line findings:
#   format  every C++ file of src/, app/, tests/ and tools/ is formatted as .clang-format says
#   rules   the project's own rules: a function returning std::expected is [[nodiscard]]
#           (scripts/check-nodiscard.sh), and system errors are described through util::SysError only
#   tidy    clang-tidy with .clang-tidy's checks over the build's compile database, two at a time
# Usage: scripts/lint.sh [format] [rules] [tidy]   (all three without arguments)
# BUILD_DIR (default build) names the configured build whose compile_commands.json rules and tidy read.
# rules and tidy compile every source they read, which takes minutes on two cores: by default they read the
# sources of src/, app/ and tools/ (the headers those include are checked with them); KESTRIN_LINT_SCOPE=all
# adds the tests' sources.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BUILD_DIR:-$root/build}
version=19  # clang-format, clang-tidy and clang-query of one LLVM version (scripts/setup.sh installs them)
steps=("$@")
((${#steps[@]})) || steps=(format rules tidy)
failed=()
case "${KESTRIN_LINT_SCOPE:-}" in
  all) scope="src|app|tools|tests" ;;
  "") scope="src|app|tools" ;;
  *) echo "lint: KESTRIN_LINT_SCOPE is 'all' or unset" >&2; exit 2 ;;
esac

# The C++ files of the tree, tracked or new (not ignored).
cxx_files() {
  git ls-files -co --exclude-standard -- src app tests tools | grep -E '\.(cc|h|cpp|hpp)$' || true
}

# The compile database's sources in the scope's folders.
sources_in_scope() {
  python3 -c '
import json, os, re, sys
database, root, scope = sys.argv[1], sys.argv[2], re.compile("^(" + sys.argv[3] + ")/")
found = {os.path.normpath(os.path.join(e["directory"], e["file"])) for e in json.load(open(database))}
for path in sorted(found):
    if scope.match(os.path.relpath(path, root)) and path.endswith((".cc", ".cpp")):
        print(path)
' "$build/compile_commands.json" "$root" "$scope"
}

format() {
  cxx_files | xargs -r -P 2 -n 50 "clang-format-$version" --dry-run -Werror
}

rules() {
  local status=0
  # strerror reads a buffer shared by every thread; util::SysError describes an errno safely.
  if git grep -nE '\bstrerror(_r)?[[:space:]]*\(' -- src app tools ':!src/util/sys_error.*'; then
    echo "lint: describe system errors with util::SysError, not strerror" >&2
    status=1
  fi
  [ -f "$build/compile_commands.json" ] || { echo "lint: configure $build first (cmake --preset dev)" >&2; return 2; }
  local sources
  mapfile -t sources < <(sources_in_scope)
  scripts/check-nodiscard.sh -p "$build" "${sources[@]}" || status=1
  return "$status"
}

tidy() {
  [ -f "$build/compile_commands.json" ] || { echo "lint: configure $build first (cmake --preset dev)" >&2; return 2; }
  local ours
  ours="^$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')/"
  # Only the tree's own sources and headers, not what is generated into the build folder.
  "run-clang-tidy-$version" -p "$build" -j 2 -quiet -clang-tidy-binary "$(command -v "clang-tidy-$version")" \
    -header-filter="$ours(src|app|tests|tools)/" -warnings-as-errors='*' "$ours($scope)/" 2>&1 |
    grep -vE '^(Running clang-tidy|[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed [0-9]+ warnings|Use -header-filter|$)'
  return "${PIPESTATUS[0]}"
}

for step in "${steps[@]}"; do
  case "$step" in
    format | rules | tidy) ;;
    *) echo "usage: scripts/lint.sh [format] [rules] [tidy]" >&2; exit 2 ;;
  esac
  started=$SECONDS
  if "$step"; then
    echo "lint: $step passed ($((SECONDS - started)) s)"
  else
    echo "lint: $step FAILED ($((SECONDS - started)) s)"
    failed+=("$step")
  fi
done
((${#failed[@]} == 0)) || { echo "lint: failed: ${failed[*]}" >&2; exit 1; }

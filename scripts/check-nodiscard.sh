#!/usr/bin/env bash
# Finds functions that return std::expected (directly or through an alias such as Result or SysResult) and are
# not declared [[nodiscard]], in the project's own sources: an error value nobody has to look at is an error
# nobody handles. Reads the build's compile database and prints one "file:line:column: ..." line for each, then
# fails when there was any. Lambdas are left out (their call operator cannot carry the attribute in C++23).
# Usage: scripts/check-nodiscard.sh [-p BUILD_DIR] [SOURCE...]
#   BUILD_DIR defaults to build; without sources, every C++ file of the compile database under src/, app/,
#   tests/ and tools/ is read (two at a time).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
if [ "${1:-}" = "-p" ]; then
  build=$2
  shift 2
fi
query=${CLANG_QUERY:-clang-query-19}
command -v "$query" >/dev/null || { echo "check-nodiscard: $query is missing (scripts/setup.sh installs it)" >&2; exit 2; }
[ -f "$build/compile_commands.json" ] || { echo "check-nodiscard: no $build/compile_commands.json" >&2; exit 2; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A function (member, friend, free, template) whose return type is a specialisation of std::expected, through
# any alias, that does not carry the warn_unused_result attribute; a redeclaration inherits it from the first.
cat >"$scratch/query" <<'EOF'
set output diag
set bind-root false
set traversal IgnoreUnlessSpelledInSource
match functionDecl(anyOf(returns(hasCanonicalType(hasDeclaration(classTemplateSpecializationDecl(hasName("::std::expected"))))), returns(hasUnqualifiedDesugaredType(templateSpecializationType(hasDeclaration(classTemplateDecl(hasName("::std::expected"))))))), unless(hasAttr("attr::WarnUnusedResult")), unless(cxxMethodDecl(ofClass(isLambda()))), unless(isImplicit())).bind("not_nodiscard")
EOF

if (($# == 0)); then
  mapfile -t sources < <(python3 - "$build/compile_commands.json" "$root" <<'EOF'
import json, os, sys
database, root = sys.argv[1], sys.argv[2]
seen = set()
for entry in json.load(open(database)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    relative = os.path.relpath(path, root)
    if relative.split(os.sep)[0] in ("src", "app", "tests", "tools") and path.endswith((".cc", ".cpp")):
        if path not in seen:
            seen.add(path)
            print(path)
EOF
  )
else
  sources=("$@")
fi

# Each clang-query writes to a file of its own so that parallel output never interleaves.
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 4 -P 2 sh -c 'scratch=$0 query=$1 build=$2; shift 2; out=$(mktemp "$scratch/run.XXXXXX")
    "$query" -p "$build" -f "$scratch/query" "$@" >"$out.matches" 2>"$out.err" || { cat "$out.err" >&2; exit 255; }' \
    "$scratch" "$query" "$build" 2>"$scratch/errors" ||
  { echo "check-nodiscard: clang-query failed:" >&2; head -20 "$scratch/errors" >&2; exit 2; }
# A source that does not compile is only partly searched: that is a failure of the check, not a pass.
if cat "$scratch"/run.*.err | grep -q ' error: '; then
  echo "check-nodiscard: clang cannot compile every source:" >&2
  cat "$scratch"/run.*.err | grep ' error: ' | sort -u | head -20 >&2
  exit 2
fi

# Each declaration once (a header is read by many sources), only the project's own files, relative paths.
found=$(cat "$scratch"/run.*.matches | sed -n 's/^\(.*\):\([0-9]*\):\([0-9]*\): note: "not_nodiscard" binds here$/\1:\2:\3/p' |
  while IFS= read -r place; do
    file=$(realpath -m "${place%%:*}")
    case "$file" in
      "$root"/src/* | "$root"/app/* | "$root"/tests/* | "$root"/tools/*)
        echo "${file#"$root"/}:${place#*:}: returns std::expected but is not [[nodiscard]]" ;;
    esac
  done | sort -t: -k1,1 -k2,2n -k3,3n -u)
if [ -n "$found" ]; then
  echo "$found"
  exit 1
fi

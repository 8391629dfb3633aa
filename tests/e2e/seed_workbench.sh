#!/usr/bin/env bash
# The folder the workbench suites work in: not approved yet (the suite adds it through the folder picker), or
# approved already with --approved (and with --big, which adds a 64 MiB file); --git makes it a repository on
# branch feature-x.
set -euo pipefail
work=$HOME/work
mkdir -p "$work/src" "$work/node_modules/left-pad"
printf 'hello world' > "$work/hello.txt"
printf 'two\n' > "$work/file2.txt"
printf 'ten\n' > "$work/file10.txt"
printf 'export const answer = 42;\n' > "$work/src/main.js"
printf 'module.exports = 1;\n' > "$work/node_modules/left-pad/index.js"
printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR' > "$work/picture.png"
approve() {
  mkdir -p "$XDG_DATA_HOME/${KESTRIN_APP_ID:-com.tarnwell.kestrin}"
  printf '["%s"]' "$work" > "$XDG_DATA_HOME/${KESTRIN_APP_ID:-com.tarnwell.kestrin}/local-folders.json"
}
for option in "$@"; do
  case $option in
    --approved) approve ;;
    --git) mkdir -p "$work/.git" && printf 'ref: refs/heads/feature-x\n' > "$work/.git/HEAD" ;;
  esac
done
if [ "${1:-}" = "--big" ]; then
  # 64 MiB of text lines for the terminal throughput run.
  (set +o pipefail; yes 'The quick brown fox jumps over the lazy dog; 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMN' |
    head -c $((64 * 1024 * 1024))) > "$work/big.txt"
  approve
fi

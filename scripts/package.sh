#!/usr/bin/env bash
# Makes the two install forms from one Release build:
#   dist/kestrin_<version>-<revision>_<debian-arch>.deb  Debian package (CPack); the package manager owns the
#                                                   files, so its updater is not configured
#   dist/kestrin-<version>-linux-<arch>.tar.gz      self-contained folder to unpack anywhere the user can write;
#                                                   its updater is configured when KESTRIN_UPDATE_ENDPOINT and
#                                                   KESTRIN_UPDATE_PUBLIC_KEY are set
# With KESTRIN_SIGNING_KEY (a minisign secret-key file) the archive is also signed, with the trusted comment
# "version:<version> platform:linux-<arch>" that the updater requires, and dist/latest.json is written for
# KESTRIN_DOWNLOAD_BASE (the address the archive will be published under, default: the endpoint's folder).
# Environment: BUILD_DIR (default build-release), DIST_DIR (default dist), KESTRIN_RUNTIME_PROGRAM (a local
# runtime program to ship beside the host).
# Before building it checks that packaging/changelog's newest entry is this version and that packaging/copyright
# names every npm package packed into the program; after, lintian (when installed) checks the .deb: its
# warnings are printed, an error fails the script.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-release}
dist=${DIST_DIR:-$root/dist}
endpoint=${KESTRIN_UPDATE_ENDPOINT:-}
public_key=${KESTRIN_UPDATE_PUBLIC_KEY:-}
mkdir -p "$dist"

configure() {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRIN_INSTALL_FORM="$1" \
    -DKESTRIN_UPDATE_ENDPOINT="$2" -DKESTRIN_UPDATE_PUBLIC_KEY="$3" -DKESTRIN_UPDATE_CA_FILE="${KESTRIN_UPDATE_CA_FILE:-}" \
    -DKESTRIN_RUNTIME_PROGRAM="${KESTRIN_RUNTIME_PROGRAM:-}" >/dev/null
  # The machine is shared: one build at a time, two jobs.
  flock /tmp/kestrin-build.lock cmake --build "$build" -j2 --target kestrin kestrin-supervisor kestrin-icons kestrin-docs
}

version=$(sed -n 's/^project(kestrin VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
case "$(uname -m)" in
  x86_64) arch=x86_64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) arch=$(uname -m) ;;
esac

# The package's version comes from the changelog's newest entry, which must be this version's.
newest=$(sed -n '1s/^kestrin (\([^)]*\)).*/\1/p' "$root/packaging/changelog")
if [[ "$newest" != "$version"-* ]]; then
  echo "package: packaging/changelog's newest entry is '${newest:-?}', not kestrin ($version-<revision>): add one" >&2
  exit 1
fi
if [[ -x "$(command -v node)" ]]; then
  node "$root/packaging/check-npm-licences.mjs" "$root/packaging/copyright.in" "$root/web/package-lock.json"
fi

# The Debian package: the same build, configured as owned by the package manager.
configure package "" ""
rm -f "$dist"/kestrin_*.deb
(cd "$build" && cpack -G DEB -B "$dist/.cpack" >/dev/null)
mv "$dist"/.cpack/*.deb "$dist/"
rm -rf "$dist/.cpack"
deb=$(ls "$dist"/kestrin_*.deb)
if [[ -x "$(command -v lintian)" ]]; then
  # Errors fail the script (lintian's own exit status); warnings are printed for the maintainer.
  if ! lintian --info --fail-on error "$deb" >&2; then
    echo "package: lintian found errors in $deb" >&2
    exit 1
  fi
else
  echo "package: lintian is not installed: $deb is not checked" >&2
fi

# The folder archive: only the updater's settings and the layout change.
if [[ -z "$endpoint" || -z "$public_key" ]]; then
  echo "package: KESTRIN_UPDATE_ENDPOINT or KESTRIN_UPDATE_PUBLIC_KEY not set: the archive's updater is not configured" >&2
fi
configure folder "$endpoint" "$public_key"
name=kestrin-$version-linux-$arch
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/$name" --strip >/dev/null
tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$dist/$name.tar.gz" "$name"

if [[ -n "${KESTRIN_SIGNING_KEY:-}" ]]; then
  minisign -S -s "$KESTRIN_SIGNING_KEY" -m "$dist/$name.tar.gz" -t "version:$version platform:linux-$arch"
  base=${KESTRIN_DOWNLOAD_BASE:-${endpoint%/*}}
  signature=$(base64 -w0 "$dist/$name.tar.gz.minisig")
  cat > "$dist/latest.json" <<JSON
{"version": "$version", "notes": "", "pub_date": "$(date -u +%Y-%m-%dT%H:%M:%SZ)",
 "platforms": {"linux-$arch": {"url": "$base/$name.tar.gz", "signature": "$signature"}}}
JSON
fi
ls -l "$dist"

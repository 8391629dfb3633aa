#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git ca-certificates ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev libasio-dev
  libcurl4-openssl-dev libssl-dev libsecret-1-dev libidn2-dev libbrotli-dev brotli
  libnotify-dev libcpp-httplib-dev libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools
  inotify-tools
  # The benchmarks against what a user compares the host with (run by hand): a VTE terminal, xterm, and
  # synthetic input (XTest) with screen reads for key-to-pixel timings.
  lxterminal xterm libxtst-dev libxext-dev
  # The system proxy settings (GLib's resolver reads GNOME's settings and the proxy variables) and the
  # headless Wayland compositor the end-to-end suite also runs under.
  glib-networking gsettings-desktop-schemas weston
  # scripts/package.sh checks the .deb with lintian.
  lintian
  libarchive-dev minisign desktop-file-utils appstream librsvg2-bin librsvg2-common file
  clang-19 libclang-rt-19-dev
  # scripts/lint.sh: formatting, clang-tidy and the clang-query checks, of the fuzz build's LLVM version.
  clang-format-19 clang-tidy-19 clang-tools-19 python3
)
# Node.js and npm build the web application (web/) and run the test peers (OpenID provider); an existing
# installation is kept. The build runs `npm ci` itself, once, when web/node_modules is missing or stale.
command -v node >/dev/null || packages+=(nodejs npm)
command -v npm >/dev/null || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

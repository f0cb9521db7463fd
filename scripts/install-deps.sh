#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test Tarnwick, then fetches the
# SQLite amalgamation. Safe to run again: every step checks before it acts.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates curl
  nodejs npm
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev libssl-dev libicu-dev libcurl4-openssl-dev libzip-dev libbrotli-dev zlib1g-dev zip unzip
  clang-16 libclang-rt-16-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth x11-utils fonts-wqy-zenhei
  libgdk-pixbuf-2.0-dev webp-pixbuf-loader heif-gdk-pixbuf libavif-gdk-pixbuf
  python3 chromium desktop-file-utils
  python3-fonttools libharfbuzz-bin woff2
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node and npm may come from elsewhere than Debian (a newer Node is fine); only ask apt for them when absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$here/fetch-sqlite.sh"

#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need.
# Safe to run twice: it does nothing when everything is already present.
set -euo pipefail

PACKAGES=(
  # toolchain
  clang-19 lld-19 libclang-rt-19-dev cmake ninja-build pkg-config ccache make
  # libraries
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcpp-httplib-dev
  libpcre2-dev libicu-dev libqrencode-dev
  libvips-dev libpango1.0-dev libcairo2-dev fonts-noto-cjk
  libzip-dev libyaml-cpp-dev libxml2-dev libbrotli-dev zlib1g-dev
  libayatana-appindicator3-dev libnotify-dev
  libpocketsphinx-dev libsphinxbase-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # programs run by the system and its tests
  ffmpeg xdg-utils pocketsphinx pocketsphinx-en-us pocketsphinx-testdata
  poppler-utils unzip zbar-tools libxml2-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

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
  # colour emoji: every icon of the panel and of the generated pages is an emoji
  fonts-noto-color-emoji
  libzip-dev libyaml-cpp-dev libxml2-dev libbrotli-dev zlib1g-dev
  libayatana-appindicator3-dev libnotify-dev
  libpocketsphinx-dev libsphinxbase-dev
  libsqlite3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # programs run by the system and its tests
  ffmpeg xdg-utils pocketsphinx pocketsphinx-en-us pocketsphinx-testdata
  poppler-utils unzip zbar-tools libxml2-utils
  patch
  # browser tests: Debian's chromium, driven by npm playwright-core (tests/browser)
  chromium
)
# Debian's npm conflicts with a newer Node that the machine may already have.
if ! command -v node >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

# The browser-test driver, pinned by the lock file: installed again only when node_modules is
# missing or the lock changed, so later runs need no network.
install_browser_test_driver() {
  local dir lock_sum
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/browser"
  [ -f "$dir/package-lock.json" ] || return 0
  lock_sum="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  if [ -d "$dir/node_modules" ] && [ "$(cat "$dir/node_modules/.lock-sha256" 2>/dev/null)" = "$lock_sum" ]; then
    return 0
  fi
  echo "install-deps: npm ci in tests/browser"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" > "$dir/node_modules/.lock-sha256"
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  install_browser_test_driver
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
install_browser_test_driver

#!/usr/bin/env bash
# Installs the Debian packages Mirawen needs, in one of two sets:
#   install-deps.sh run    what building and running the program needs (make run, make install)
#   install-deps.sh test   that, and what the tests and benchmarks need (make test): GoogleTest,
#                          Google Benchmark, the sanitizer runtime and symbolizer, the programs the
#                          tests call, Chromium with the npm browser-test driver (the default)
# Safe to run twice: it does nothing when everything is already present.
set -euo pipefail

mode="${1:-test}"
if [ "$mode" != run ] && [ "$mode" != test ]; then
  echo "usage: $0 [run|test]" >&2
  exit 2
fi

RUN_PACKAGES=(
  # toolchain
  clang-19 lld-19 cmake ninja-build pkg-config ccache make
  # libraries
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcpp-httplib-dev
  libpcre2-dev libicu-dev libqrencode-dev
  libvips-dev libpango1.0-dev libcairo2-dev fonts-noto-cjk
  # colour emoji: every icon of the panel and of the generated pages is an emoji
  fonts-noto-color-emoji
  libzip-dev libyaml-cpp-dev libxml2-dev libbrotli-dev zlib1g-dev
  libayatana-appindicator3-dev libnotify-dev
  libsqlite3-dev
  # programs the system runs: media tools, the browser opener, English speech recognition
  ffmpeg xdg-utils pocketsphinx pocketsphinx-en-us
)
TEST_PACKAGES=(
  # tests, benchmarks and the sanitizer builds (llvm-19: the symbolizer that names the code in
  # ThreadSanitizer's reports)
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-19-dev llvm-19
  # programs and data the tests use
  pocketsphinx-testdata poppler-utils unzip zbar-tools libxml2-utils patch
  # the benchmark table and the mutation check
  python3
  # browser tests: Debian's chromium, driven by npm playwright-core (tests/browser)
  chromium
)
# Debian's npm conflicts with a newer Node that the machine may already have.
if ! command -v node >/dev/null 2>&1; then TEST_PACKAGES+=(nodejs npm); fi

PACKAGES=("${RUN_PACKAGES[@]}")
if [ "$mode" = test ]; then PACKAGES+=("${TEST_PACKAGES[@]}"); fi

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

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ "$mode" = test ]; then install_browser_test_driver; fi

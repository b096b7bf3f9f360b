# make run:       install dependencies, build (-O2) and start the web panel on 127.0.0.1
# make test:      install dependencies, build (-O0) and run every test
# make test-asan: the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer
# make bench:     build the benchmarks optimised (-O2) in build-bench/ (run them from build-bench/bench/)
# make install:   build (-O2) and install the program, its icon and its desktop entry under PREFIX

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE_COMMON = -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps run build-release install test build-test test-asan bench clean

deps:
	bash scripts/install-deps.sh

build-release: deps
	cmake -S . -B build-release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DMIRAWEN_TESTS=OFF -DMIRAWEN_BENCH=OFF
	cmake --build build-release -j $(JOBS) --target mirawen

run: build-release
	./build-release/mirawen --serve

install: build-release
	cmake --install build-release --prefix "$(PREFIX)"

build-test: deps
	cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1"
	cmake --build build -j $(JOBS)

test: build-test
	cd build && ctest -j $(JOBS) --output-on-failure --timeout 600

test-asan: deps
	cmake -S . -B build-asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
	  -DMIRAWEN_SANITIZE=ON -DMIRAWEN_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest -j $(JOBS) --output-on-failure --timeout 900

bench: deps
	cmake -S . -B build-bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
	cmake --build build-bench -j $(JOBS) --target benchmarks

clean:
	rm -rf build build-release build-asan build-bench build-mutants

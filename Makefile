# make run:       install what the program needs, build (-O2) and start the web panel on 127.0.0.1
# make test:      install that and what the tests need, build (-O0) and run every test
# make test-asan: the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer
# make test-tsan: the test programs that run threads (and the program they start) built with
#                 ThreadSanitizer in build-tsan/; any race reported by any process fails it
# make bench:     build the benchmarks optimised (-O2) in build-bench/, run them all and print one table of
#                 every pair against its goal (BENCH="panel_logs kb_scan" runs only those programs)
# make install:   build (-O2) and install the program, its icon and its desktop entry under PREFIX

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE_COMMON = -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps run build-release install test build-test test-asan test-tsan bench clean

# The packages are looked up again only when the install script (or the browser-test lock) changed
# since they were last found complete, so a built tree starts at once.
RUN_DEPS_STAMP := build-release/.deps-run.stamp
TEST_DEPS_STAMP := build/.deps-test.stamp

deps:
	bash scripts/install-deps.sh test

$(RUN_DEPS_STAMP): scripts/install-deps.sh
	bash scripts/install-deps.sh run
	@mkdir -p $(@D) && touch $@

$(TEST_DEPS_STAMP): scripts/install-deps.sh tests/browser/package-lock.json
	bash scripts/install-deps.sh test
	@mkdir -p $(@D) && touch $@

# Configured once; later builds let CMake notice changes of its own files.
build-release: $(RUN_DEPS_STAMP)
	@test -f build-release/CMakeCache.txt || cmake -S . -B build-release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DMIRAWEN_TESTS=OFF -DMIRAWEN_BENCH=OFF
	cmake --build build-release -j $(JOBS) --target mirawen

run: build-release
	./build-release/mirawen --serve

install: build-release
	cmake --install build-release --prefix "$(PREFIX)"

build-test: $(TEST_DEPS_STAMP)
	cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1"
	cmake --build build -j $(JOBS)

test: build-test
	cd build && ctest -j $(JOBS) --output-on-failure --timeout 600

test-asan: $(TEST_DEPS_STAMP)
	cmake -S . -B build-asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
	  -DMIRAWEN_SANITIZE=ON -DMIRAWEN_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest -j $(JOBS) --output-on-failure --timeout 900

# Every process writes its reports to a file of its own, so a race in a program that a test starts
# fails the run even when the test swallows that program's output. The tests run without address
# randomisation (children inherit that), which the runtime would otherwise turn off itself on a
# kernel with high-entropy randomisation by starting every process twice, saying so on standard
# error; where setarch may not change it, the runtime's own way is left.
TSAN_REPORTS = $(CURDIR)/build-tsan/tsan-reports
NO_ASLR = $(shell setarch -R true >/dev/null 2>&1 && echo setarch -R)
TSAN_OPTIONS_ALL = suppressions=$(CURDIR)/tests/tsan.supp log_path=$(TSAN_REPORTS)/report second_deadlock_stack=1 \
  external_symbolizer_path=/usr/lib/llvm-19/bin/llvm-symbolizer

test-tsan: $(TEST_DEPS_STAMP)
	cmake -S . -B build-tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DMIRAWEN_TSAN=ON -DMIRAWEN_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	cd build-tsan && TSAN_OPTIONS="$(TSAN_OPTIONS_ALL)" $(NO_ASLR) ctest -j $(JOBS) --output-on-failure --timeout 1800; \
	  status=$$?; \
	  if ls $(TSAN_REPORTS)/report.* >/dev/null 2>&1; then \
	    cat $(TSAN_REPORTS)/report.*; echo "ThreadSanitizer: reports in $(TSAN_REPORTS)"; exit 1; \
	  fi; \
	  exit $$status

bench: $(TEST_DEPS_STAMP)
	cmake -S . -B build-bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
	cmake --build build-bench -j $(JOBS) --target benchmarks
	python3 scripts/bench-table.py --build build-bench $(BENCH)

clean:
	rm -rf build build-release build-asan build-tsan build-bench build-mutants

# Two entry points: `make run` and `make test`. Both install what is missing first.
# `make test-asan` and `make test-tsan` check the same code under the
# sanitizers, each in a build folder of its own; `make fuzz-smoke` runs the
# fuzz targets of the first.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
JOBS ?= $(shell nproc)
# Seconds each fuzz target runs in `make fuzz-smoke` and in `make fuzz`.
FUZZ_SMOKE_SECONDS ?= 30
FUZZ_SECONDS ?= 600
# clang: GCC has no libFuzzer, and the address build also holds the fuzz targets.
ASAN_CXX ?= clang++-19

# Whole-tree builds compile in batches (see MOX_UNITY_BUILD in CMakeLists.txt).
CMAKE_FLAGS = -G Ninja -DMOX_UNITY_BUILD=ON

# A sanitizer's first report fails the test it arose in.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

.PHONY: deps configure build run test asan-configure test-asan test-tsan fuzz-build fuzz-smoke \
	fuzz bench format format-check clean

deps:
	@scripts/install-deps

# Line tables only: a failing test's backtrace still names its lines, and the
# tree builds in a third less time than with full debug information.
PLAIN_FLAGS = -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"

configure: deps
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) $(PLAIN_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The end-to-end hosting scenario, reported as its one test case; only the
# executable is built for it.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target mox-e2e
	@$(BUILD_DIR)/app/mox-e2e

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# AddressSanitizer with UndefinedBehaviorSanitizer, with the fuzz targets
# beside the suite. Without -Werror: clang warns inside GCC's C++ library, and
# the plain and ThreadSanitizer builds check our warnings. Clang's checks of
# the lock annotations fail it all the same (CMakeLists.txt).
asan-configure: deps
	@cmake -S . -B $(ASAN_DIR) $(CMAKE_FLAGS) -DMOX_SANITIZE=address -DMOX_WERROR=OFF \
		-DCMAKE_CXX_COMPILER=$(ASAN_CXX) >/dev/null

# The whole suite under AddressSanitizer with UndefinedBehaviorSanitizer.
test-asan: asan-configure
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@cd $(ASAN_DIR) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over the whole suite. This tree compiles file by file, so
# that CI finds a source that builds only beside its batch neighbours.
test-tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DMOX_UNITY_BUILD=OFF -DMOX_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@cd $(TSAN_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS)

# The libFuzzer targets (fuzz/), in the address build.
fuzz-build: asan-configure
	@cmake --build $(ASAN_DIR) -j $(JOBS) --target fuzz_targets

# Each target for a short while over its seeds; `make fuzz` runs them longer.
fuzz-smoke: fuzz-build
	@$(ASAN_ENV) scripts/fuzz-run $(ASAN_DIR) $(FUZZ_SMOKE_SECONDS) $(JOBS)

fuzz: fuzz-build
	@$(ASAN_ENV) scripts/fuzz-run $(ASAN_DIR) $(FUZZ_SECONDS) $(JOBS)

# The broker's figures beside a plain pty reader, the adapter registry's
# beside reading its manifests as raw text, the ingestion of notes beside
# committing them by hand, the broker under hostile peers, a soak of its
# sessions, the QUIC endpoint beside plain TCP on loopback, and its dials
# under a flood of half-open handshakes; not part of `make test`.
bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target broker_bench broker_load broker_soak micro_bench registry_bench bounded_run_bench live_bench quic_bench quic_flood_bench
	@$(BUILD_DIR)/bench/micro_bench
	@$(BUILD_DIR)/bench/broker_bench
	@$(BUILD_DIR)/bench/registry_bench
	@$(BUILD_DIR)/bench/bounded_run_bench
	@$(BUILD_DIR)/bench/live_bench
	@$(BUILD_DIR)/bench/broker_load
	@$(BUILD_DIR)/bench/broker_soak
	@$(BUILD_DIR)/bench/quic_bench
	@$(BUILD_DIR)/bench/quic_flood_bench

# The house style is `.clang-format`; `format-check` is what CI runs.
SOURCES = $(shell git ls-files '*.cpp' '*.hpp' '*.h')

format: deps
	@clang-format -i $(SOURCES)

format-check: deps
	@clang-format --dry-run -Werror $(SOURCES)

clean:
	@rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR)

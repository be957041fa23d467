# Two entry points: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench format format-check clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The end-to-end hosting scenario, reported as its one test case.
run: build
	@$(BUILD_DIR)/app/mox-e2e

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The broker's figures beside a plain pty reader, the adapter registry's
# beside reading its manifests as raw text, the ingestion of notes beside
# committing them by hand, and the broker under hostile peers; not part of
# `make test`.
bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target broker_bench broker_load micro_bench registry_bench bounded_run_bench live_bench
	@$(BUILD_DIR)/bench/micro_bench
	@$(BUILD_DIR)/bench/broker_bench
	@$(BUILD_DIR)/bench/registry_bench
	@$(BUILD_DIR)/bench/bounded_run_bench
	@$(BUILD_DIR)/bench/live_bench
	@$(BUILD_DIR)/bench/broker_load

# The house style is `.clang-format`; `format-check` is what CI runs.
SOURCES = $(shell git ls-files '*.cpp' '*.hpp' '*.h')

format: deps
	@clang-format -i $(SOURCES)

format-check: deps
	@clang-format --dry-run -Werror $(SOURCES)

clean:
	@rm -rf $(BUILD_DIR)

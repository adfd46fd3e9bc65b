# The two commands of the README: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 8G
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
TSAN_BUILD_DIR ?= build-tsan
SERVICES_DIR ?= $(CURDIR)/.services
CTEST_ARGS ?=

.PHONY: deps build build-test build-tsan run test clean services-start services-stop

deps:
	@bash scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

$(TEST_BUILD_DIR)/build.ninja:
	cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELQOR_SANITIZE=ON -DVELQOR_BENCHMARKS=ON

build-test: deps $(TEST_BUILD_DIR)/build.ninja
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)

# Only the tests that also run under ThreadSanitizer (scripts/tsan-test).
build-tsan: deps
	TSAN_BUILD_DIR=$(TSAN_BUILD_DIR) JOBS=$(JOBS) bash scripts/tsan-test --build-only

# Only the programs scripts/run starts (velqor_run), not the tests and benchmarks of the tree.
# A run already going in this folder is found before anything is built.
run: deps $(BUILD_DIR)/build.ninja
	@bash scripts/run --check
	cmake --build $(BUILD_DIR) -j $(JOBS) --target velqor_run
	bash scripts/run $(BUILD_DIR)

# Starts the servers the tests talk to, runs every test, then the ThreadSanitizer selection,
# and always stops the servers again.
test: build-test build-tsan
	@bash scripts/test-services start $(SERVICES_DIR)
	@set -o pipefail; rc=0; \
	  source $(SERVICES_DIR)/env; \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(TEST_BUILD_DIR) --output-on-failure -j $(JOBS) $(CTEST_ARGS) || rc=$$?; \
	  CTEST_PARALLEL_LEVEL=$(JOBS) TSAN_BUILD_DIR=$(TSAN_BUILD_DIR) JOBS=$(JOBS) \
	    bash scripts/tsan-test || rc=$$?; \
	  bash scripts/test-services stop $(SERVICES_DIR); exit $$rc

services-start:
	bash scripts/test-services start $(SERVICES_DIR)

services-stop:
	bash scripts/test-services stop $(SERVICES_DIR)

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(TSAN_BUILD_DIR)

# The two commands a newcomer needs: `make run` and `make test`. `make bench` runs the benchmarks.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test test-frontend bench setup build build-test build-tsan clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVIN_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/release -j $(JOBS) --target talvin

# Opens the Talvin window when there is a display; otherwise serves the UI to a browser on this machine and
# prints the address to open.
run: build
	@if [[ -n "$${DISPLAY:-}" || -n "$${WAYLAND_DISPLAY:-}" ]]; then ./build/release/talvin; else ./build/release/talvin serve; fi

build-test: setup
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVIN_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/test -j $(JOBS)

# The programs whose tests make threads meet (statements closed or cancelled while they run, chats ended by
# shutdown, the event hub and the server's connection threads) are also built with ThreadSanitizer, and the
# tests that declare themselves threaded (THREADED_TEST, ctest label "threads") run there a second time.
TSAN_PROGRAMS := base_tests db_tests agent_tests app_tests bridge_tests shell_tests update_tests

build-tsan: setup
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVIN_TSAN=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target $(TSAN_PROGRAMS)

# Starts the throwaway PostgreSQL and MariaDB, runs every test (and the threaded ones again under
# ThreadSanitizer), and stops the servers whatever happened.
test: build-test build-tsan
	@bash scripts/services.sh start
	@status=0; \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/test --output-on-failure -j $(JOBS) --timeout 600 || status=$$?; \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --test-dir build/tsan --output-on-failure -j $(JOBS) --timeout 600 \
	    -L '^threads$$' || status=$$?; \
	  $(MAKE) --no-print-directory test-frontend || status=$$?; \
	  bash scripts/services.sh stop; \
	  exit $$status

# The page: type check, unit tests (Vitest), and end-to-end tests in Chromium against the test build's
# `talvin serve` (needs the database servers); screenshots go to build/test/screenshots.
test-frontend:
	@cd frontend && node node_modules/typescript/bin/tsc --noEmit -p tsconfig.json && node node_modules/vitest/vitest.mjs run
	@cd frontend && TALVIN_BINARY=../build/test/talvin TALVIN_SCREENSHOTS=../build/test/screenshots node e2e/run.mjs

bench: setup
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVIN_TESTS=OFF -DTALVIN_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@bash scripts/services.sh start
	@status=0; for b in build/bench/bench/*_bench; do echo "== $$b"; "$$b" || status=$$?; done; \
	  bash scripts/services.sh stop; exit $$status

# Fuzzes every parser of outside input with libFuzzer (clang-16, installed when missing) for FUZZ_SECONDS
# seconds each; FUZZ_TARGETS names some of them (see fuzz/CMakeLists.txt). Findings land in fuzz/regressions/.
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?=
.PHONY: fuzz
fuzz: setup
	@FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash scripts/fuzz.sh $(FUZZ_TARGETS)

clean:
	rm -rf build

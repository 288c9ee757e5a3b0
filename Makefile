# The two commands of the README, and the pieces they are made of.
# One compile job per core, but no more than the memory allows (a sanitizer build of the
# HTTP and WebKit code needs up to ~1.5 GiB a job).
JOBS ?= $(shell awk -v cores=$$(nproc) '/MemAvailable/ {j = int($$2 / 1572864); if (j < 1) j = 1; print (j < cores ? j : cores)}' /proc/meminfo)

.PHONY: run test deps build build-asan build-tsan build-release build-thread-safety build-fuzz bench clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

run: build
	./build/default/src/zideruduzu

build-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

# Only the test binaries labelled `concurrency`: the rest never run under TSan.
build-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target zdz_concurrency_tests

test: build-asan build-tsan
	@bash scripts/run-tests.sh

# Optimised build with the tests, warnings as errors (built by CI, not run).
build-release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# clang's -Wthread-safety as errors: a broken lock rule fails this build.
build-thread-safety: deps
	@cmake --preset thread-safety >/dev/null
	@cmake --build --preset thread-safety -j $(JOBS)

# The libFuzzer targets (clang); the test build replays their seeds without libFuzzer.
build-fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

bench: deps
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@bash scripts/run-bench.sh

clean:
	rm -rf build

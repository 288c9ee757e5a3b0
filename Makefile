# The two commands of the README, and the pieces they are made of.
JOBS ?= $(shell nproc)

.PHONY: run test deps build build-asan bench clean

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

test: build-asan
	@bash scripts/run-tests.sh

bench: deps
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@bash scripts/run-bench.sh

clean:
	rm -rf build

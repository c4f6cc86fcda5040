# Thin wrapper over the CMake presets. `make run` and `make test` do every
# set-up step themselves on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
PROFILE ?= $(CURDIR)/.run/profile
# The benchmark programs are built only for `make bench`, which keeps the
# build behind `make test` and `make run` short.
BENCH ?= OFF
bench: BENCH = ON

.PHONY: all deps configure build test test-asan run bench format clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset default -DVOREL_BUILD_BENCH=$(BENCH) >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

test: build
	@ctest --preset default -j $(JOBS)

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

run: build
	@scripts/run-vorel "$(PROFILE)"

bench: build
	@scripts/run-benchmarks

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build build-asan

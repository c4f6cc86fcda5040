# Thin wrapper over the CMake presets. `make run` and `make test` do every
# set-up step themselves on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
# Most system tests spend their time waiting on a browser, a peer or audio
# played in real time, so one test more than there are cores keeps them busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 1 )))
PROFILE ?= $(CURDIR)/.run/profile
# The benchmark programs are built only for `make bench`, which keeps the
# build behind `make test` and `make run` short.
BENCH ?= OFF
bench: BENCH = ON

.PHONY: all deps configure build test test-asan run bench package format clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset default -DVOREL_BUILD_BENCH=$(BENCH) >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

test: build
	@ctest --preset default -j $(TEST_JOBS)

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(TEST_JOBS)

run: build
	@scripts/run-vorel "$(PROFILE)"

bench: build
	@scripts/run-benchmarks

# The Debian package of the built program, in build/.
package: build
	@cd build && cpack -G DEB

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build build-asan

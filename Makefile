# The commands of README.md: `make demo`, `make test` and `make package`.
.PHONY: setup build demo test package

setup:
	scripts/setup-debian

build: setup
	cmake --preset default
	cmake --build --preset default

demo: build
	cmake --build --preset default --target demo
	cd "build/demo" && "./ZEM 19"

# The Debian package, build/default/zem19_*.deb (README: "Installing the package").
package: build
	cd build/default && cpack -G DEB

# The whole suite, then once more built with AddressSanitizer and UndefinedBehaviorSanitizer,
# then a bounded run of every fuzz target. CTest runs as many tests at once as this process
# has cores (nproc, which counts only those that taskset allows); `make test JOBS=n` sets it.
# The setup installs PostgreSQL, so here a test that finds none fails instead of skipping.
JOBS ?= $(shell nproc)
test: export CTEST_PARALLEL_LEVEL = $(JOBS)
test: export ZEM_REQUIRE_ENGINES = 1
test: build
	ctest --preset default
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan
	cmake --preset fuzz
	cmake --build --preset fuzz
	ctest --preset fuzz

# The two commands of README.md, `make demo` and `make test`; `make package` (docs/package.md);
# for Windows `make windows`, `make windows-test` and `make windows-installer` (docs/windows.md).
.PHONY: setup build demo test package windows windows-test windows-installer

setup:
	scripts/setup-debian

build: setup
	cmake --preset default
	cmake --build --preset default

demo: build
	cmake --build --preset default --target demo
	cd "build/demo" && "./ZEM 19"

# The Debian package, build/default/zem19_*.deb (docs/package.md).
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

# The Windows build, cross-compiled with MinGW-w64: Qt and the libraries from Debian's sources
# (built once into ~/.cache/zem19-windows, scripts/build-windows-deps), then the program,
# zem-admin and the tests, and the clerk's folder build/windows/deploy. The icons are painted
# by this machine's zem-icon.
WINDOWS_PREFIX = $(shell scripts/build-windows-deps --print-prefix)

windows: setup
	scripts/build-windows-deps
	cmake --preset default
	cmake --build --preset default --target zem-icon
	ZEM_WINDOWS_PREFIX="$(WINDOWS_PREFIX)" cmake --preset windows
	cmake --build --preset windows
	rm -rf build/windows/deploy
	cmake --install build/windows --prefix build/windows/deploy --strip

# The Windows test programs under Wine, on an Xvfb of their own (tests/windows/run-under-wine),
# and the desk end to end: ZEM 19.exe of build/windows/deploy over the SQL Server test server,
# and its self-update from the Windows update build (tests/windows/build-update-release).
# Both run whatever the other's outcome.
windows-test: windows
	cmake --build --preset default --target tst_deskunderwine
	tests/windows/build-update-release
	status=0; \
	ctest --preset default -R '^tst_deskunderwine$$' || status=1; \
	tests/windows/run-under-wine build/windows || status=1; \
	exit $$status

# The installer, build/windows/ZEM19-setup-1.<release>.exe, and its test under Wine.
windows-installer: windows
	cmake --build --preset windows --target windows-installer
	tests/windows/installer-under-wine build/windows

# The two commands of README.md: `make demo` and `make test`.
.PHONY: setup build demo test

setup:
	scripts/setup-debian

build: setup
	cmake --preset default
	cmake --build --preset default

demo: build
	cmake --build --preset default --target demo
	cd "build/demo" && "./ZEM 19"

test: build
	ctest --preset default

# Top-level entry points. `make test` works on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),-DTOLVANE_WARNINGS_AS_ERRORS=ON,)

.PHONY: setup build tsan test bench demo clean

setup:
	bash scripts/setup

build: setup
	cmake --preset asan $(WERROR)
	cmake --build --preset asan -j $(JOBS)

# The concurrency-heavy suites also run under ThreadSanitizer, in their own build.
tsan: setup
	cmake --preset tsan $(WERROR)
	cmake --build --preset tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/unit/core_test
	TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/unit/engine_test

test: build tsan
	ctest --preset asan -j $(JOBS)

bench: setup
	cmake --preset release -DTOLVANE_BUILD_BENCHMARKS=ON
	cmake --build --preset release -j $(JOBS)
	@for b in build/release/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

demo:
	@echo "make demo arrives with the control panel; see README.md."
	@exit 1

clean:
	rm -rf build

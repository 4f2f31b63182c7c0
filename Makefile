# Top-level entry points. `make test` works on a fresh Debian 12 machine.
# One job per core, but no more than the memory allows: an ASan compile of
# the larger files needs over 1 GB, so a job is given 1.5 GB of what is free.
JOBS ?= $(shell cores=$$(nproc); jobs=$$(awk '/^MemAvailable:/ { print int($$2 / 1536000) }' /proc/meminfo); \
	[ "$${jobs:-0}" -ge 1 ] 2>/dev/null || jobs=1; echo $$(( cores < jobs ? cores : jobs )))
WERROR := $(if $(CI),-DTOLVANE_WARNINGS_AS_ERRORS=ON,)

.PHONY: setup build tsan fuzz ui-deps test bench demo package windows clean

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

# The fuzz targets, on clang's libFuzzer with its sanitizers, in their own build.
fuzz: setup
	cmake --preset fuzz $(WERROR)
	cmake --build --preset fuzz -j $(JOBS)

# playwright-core for the UI tests (and the demo's autopilot), from the lock file.
ui-deps: setup
	cd tests/ui && npm ci --no-audit --no-fund --loglevel=error

test: build tsan fuzz ui-deps windows
	ctest --preset asan -j $(JOBS)
	ctest --preset fuzz -j $(JOBS)

bench: setup
	cmake --preset release -DTOLVANE_BUILD_BENCHMARKS=ON
	cmake --build --preset release -j $(JOBS)
	@for b in build/release/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# The Debian package of a real build, in build/package; README.md says how
# to give it the endpoints of the real services.
package: setup
	cmake --preset package $(WERROR)
	cmake --build --preset package -j $(JOBS)

# The panel against the sandbox marketplace; see README.md.
demo: setup ui-deps
	JOBS=$(JOBS) bash scripts/demo

# The Windows build in build/windows, cross-built with MinGW-w64, and its
# suites under Wine. Its libraries are built once per machine into a cache
# (scripts/windows-deps); the suites' sandboxes run in the Linux sandbox host,
# which the asan build makes.
windows:
	bash scripts/setup --windows
	bash scripts/windows-deps --link build/windows-deps
	cmake --preset asan $(WERROR)
	cmake --build --preset asan -j $(JOBS) --target sandbox_host
	cmake --preset windows $(WERROR)
	cmake --build --preset windows -j $(JOBS)
	ctest --preset windows -j $(JOBS)

clean:
	rm -rf build

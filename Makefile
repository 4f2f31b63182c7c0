# Top-level entry points. `make test` works on a fresh Debian 12 machine.
# One job per core, but no more than the memory allows: an ASan compile of
# the larger files needs over 1 GB, so a job is given 1.5 GB of what is free.
JOBS ?= $(shell cores=$$(nproc); jobs=$$(awk '/^MemAvailable:/ { print int($$2 / 1536000) }' /proc/meminfo); \
	[ "$${jobs:-0}" -ge 1 ] 2>/dev/null || jobs=1; echo $$(( cores < jobs ? cores : jobs )))
WERROR := $(if $(CI),-DTOLVANE_WARNINGS_AS_ERRORS=ON,)

.PHONY: setup build tsan fuzz ui-deps test check bench demo package windows clean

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

# playwright-core for the UI tests (and the demo's autopilot), from the lock
# file; installed again only when the lock file differs from the copy that
# the last complete install left beside the packages, or when they do not load.
UI_DEPS_STAMP := node_modules/.installed-package-lock.json
ui-deps: setup
	@cd tests/ui && if ! cmp -s package-lock.json $(UI_DEPS_STAMP) || ! node -e "require('playwright-core')" 2>/dev/null; then \
		npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json $(UI_DEPS_STAMP); fi

# make test runs every part, each a build of its own and the tests run on it;
# a part is a test-<part> rule named in TEST_PARTS.
TEST_PARTS := asan tsan fuzz windows
.PHONY: $(TEST_PARTS:%=test-%)
test: $(TEST_PARTS:%=test-%)

test-asan: build ui-deps
	ctest --preset asan -j $(JOBS)

test-tsan: tsan

test-fuzz: fuzz
	ctest --preset fuzz -j $(JOBS)

test-windows: windows

# The quick loop for a change: the unit and integration suites of the asan build.
check: build
	ctest --preset asan -j $(JOBS) -L '^(unit|integration)$$'

bench: setup
	cmake --preset release -DTOLVANE_BUILD_BENCHMARKS=ON
	cmake --build --preset release -j $(JOBS)
	@for b in build/release/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# The Debian package of a real build, in build/package; README.md says how
# to give it the endpoints of the real services.
package: setup
	cmake --preset package $(WERROR)
	cmake --build --preset package -j $(JOBS)

# The panel against the sandbox marketplace; see README.md. An install of
# the autopilot's packages that fails (no network) does not stop the demo,
# which then says in one line that nothing presses START; npm's own report
# goes to build/demo/npm.log.
demo: setup
	@mkdir -p build/demo
	@npm_config_fetch_retries=0 $(MAKE) --no-print-directory ui-deps >build/demo/npm.log 2>&1 || true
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

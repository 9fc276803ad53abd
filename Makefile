# Two entry points for a newcomer: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
PORT ?= 8080
USERS_FILE ?= examples/users.json
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
PACKAGE_TEST_CACHE ?= .cache/package-test
SOAK_SECONDS ?= 120

# Every build is one of the presets in CMakePresets.json; the directories above override
# where each goes.

.PHONY: all bootstrap configure build run test test-one-cpu test-without-uring test-asan test-tsan format-check soak bench fuzz clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake --preset release -B $(BUILD) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	USERS_FILE=$(USERS_FILE) PORT=$(PORT) $(BUILD)/cmd/dornavelt/dornavelt

# Every test (the fuzz corpora and a short soak included) in the Release build, then the
# same confined to one CPU (the service then runs one event loop, whatever the machine),
# then on the epoll transport the service falls back to where io_uring is refused, then with
# AddressSanitizer and UndefinedBehaviorSanitizer, then with ThreadSanitizer. tests/run
# names each test that did not run and why, and fails for one that this machine could have run.
test: build
	@$(MAKE) --no-print-directory format-check
	@tests/run $(BUILD) -j $(JOBS)
	@$(MAKE) --no-print-directory test-one-cpu
	@$(MAKE) --no-print-directory test-without-uring
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan

# The first CPU this process may use (CPU 0 may be outside a container's set).
FIRST_CPU = $(shell taskset -pc $$$$ | sed 's/.*: //; s/[-,].*//')
test-one-cpu: build
	@taskset -c $(FIRST_CPU) tests/run $(BUILD) -j $(JOBS)

# Every binary the tests start runs under tools/without_uring, whose seccomp filter
# refuses io_uring_setup with EPERM as a container's profile or the unit's filter would.
test-without-uring: build
	@DORNAVELT_TEST_WITHOUT_URING=1 tests/run $(BUILD) -j $(JOBS)

# The sources as the committed .clang-format lays them out (the generated letter tables keep
# their own layout).
format-check: bootstrap
	@git ls-files '*.cpp' '*.hpp' ':!:internal/cesar/letter_tables.cpp' | xargs clang-format --dry-run --Werror

test-asan: bootstrap
	@cmake --preset asan-ubsan -B $(ASAN_BUILD) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@UBSAN_OPTIONS=print_stacktrace=1 tests/run $(ASAN_BUILD) -j $(JOBS)
	@DORNAVELT_TEST_WITHOUT_URING=1 UBSAN_OPTIONS=print_stacktrace=1 tests/run $(ASAN_BUILD) -j $(JOBS)

# halt_on_error: a race in a server the tests start ends it, so the test that drives it fails.
test-tsan: bootstrap
	@cmake --preset tsan -B $(TSAN_BUILD) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@TSAN_OPTIONS=halt_on_error=1 tests/run $(TSAN_BUILD) -j $(JOBS)
	@DORNAVELT_TEST_WITHOUT_URING=1 TSAN_OPTIONS=halt_on_error=1 tests/run $(TSAN_BUILD) -j $(JOBS)

# The soak of the test command, for SOAK_SECONDS instead of 20.
soak: build
	$(BUILD)/tests/soak/dornavelt_soak $(SOAK_SECONDS)

# The benchmark (README, "Benchmarks"): the Release build with debug information for the
# profiles, then every scenario; the table and the JSON go to $(BENCH_BUILD)/bench-results/.
# BENCH_ARGS passes options, e.g. BENCH_ARGS='--only rates'.
BENCH_BUILD ?= build-bench
BENCH_ARGS ?=
bench:
	@scripts/bootstrap bench
	@cmake --preset bench -B $(BENCH_BUILD) >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	python3 bench/run.py --build $(BENCH_BUILD) $(BENCH_ARGS)

# Each fuzz target for FUZZ_SECONDS.
fuzz: bootstrap
	@for t in $$(ls fuzz/*_fuzz.cpp | sed 's|fuzz/||; s|_fuzz.cpp||'); do fuzz/run $$t $(FUZZ_SECONDS) || exit 1; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

.PHONY: package package-test scale-out

# The Debian package: $(BUILD)/packaging/deb/dornavelt_<version>_<arch>.deb.
package: build
	@rm -f $(BUILD)/packaging/deb/*.deb
	@cd $(BUILD) && cpack

# The package on a throwaway Debian 12 root: install, serve, upgrade, the unit under systemd,
# remove. The root comes from debootstrap once and is kept in PACKAGE_TEST_CACHE.
package-test: package
	@scripts/bootstrap package
	tests/packaging/package-test $(BUILD)/packaging/deb/dornavelt_*.deb $(PACKAGE_TEST_CACHE)

# Three replicas behind HAProxy on loopback, one killed and restarted under load.
scale-out: build
	@scripts/bootstrap deploy
	deploy/scale-out $(BUILD)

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

.PHONY: all bootstrap configure build run test test-one-cpu test-without-uring test-asan test-tsan format-check layers-check soak bench fuzz clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake --preset release -B $(BUILD) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	USERS_FILE=$(USERS_FILE) PORT=$(PORT) $(BUILD)/cmd/dornavelt/dornavelt

# The sources' layout, the include direction and the HAProxy recipe as HAProxy reads it;
# then every test (the fuzz corpora and a short soak included) in the Release build, then the
# same confined to one CPU (the service then runs one event loop, whatever the machine), then
# on the epoll transport the service falls back to where io_uring is refused, then with
# AddressSanitizer and UndefinedBehaviorSanitizer, then with ThreadSanitizer. tests/run names
# each test that did not run and why, and fails for one that this machine could have run.
test: build
	@$(MAKE) --no-print-directory format-check
	@$(MAKE) --no-print-directory deploy-check
	@$(MAKE) --no-print-directory layers-check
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

# No include runs from a lower room of the service to a higher one (tools/check_layers.py
# names the rooms and what each may use).
layers-check: bootstrap
	@python3 tools/check_layers.py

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

.PHONY: package package-test scale-out deploy-check

# The Debian package: $(BUILD)/packaging/deb/dornavelt_<version>_<arch>.deb.
package: build
	@rm -f $(BUILD)/packaging/deb/*.deb
	@cd $(BUILD) && cpack

# The package on a throwaway Debian 12 root: install, serve, upgrade, the unit under systemd,
# remove. The root comes from debootstrap once and is kept in PACKAGE_TEST_CACHE.
package-test: package
	@scripts/bootstrap package
	tests/packaging/package-test $(BUILD)/packaging/deb/dornavelt_*.deb $(PACKAGE_TEST_CACHE)

# The OCI image, from the package with no base image: localhost/dornavelt:<version>.
.PHONY: container container-test
container: package
	@scripts/bootstrap container
	deploy/container/build-image $(BUILD)/packaging/deb/dornavelt_*.deb

# The image run hardened on podman (runc), on both transports and under a CPU quota, and the
# Kubernetes manifest through podman kube play (root; nothing is pulled).
container-test: package
	@scripts/bootstrap container
	deploy/container/container-test $(BUILD)/packaging/deb/dornavelt_*.deb

# Three replicas behind HAProxy on loopback, over TLS and HTTP/2 as over HTTP/1.1: replies
# compared, replicas killed, stalled and drained under load, the proxy's refusals and
# per-client bounds, Prometheus on its exporter, its CPU per request over TLS and plain HTTP.
scale-out: build
	@scripts/bootstrap deploy
	deploy/scale-out $(BUILD)

# The HAProxy recipe as HAProxy reads it, warnings counted as errors (part of `make test`).
deploy-check: bootstrap
	@deploy/check

# Two entry points for a newcomer: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
PORT ?= 8080
USERS_FILE ?= examples/users.json
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
PACKAGE_TEST_CACHE ?= .cache/package-test

.PHONY: all bootstrap configure build run test bench fuzz clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	USERS_FILE=$(USERS_FILE) PORT=$(PORT) $(BUILD)/cmd/dornavelt/dornavelt

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The benchmark (README, "Benchmarks"): the Release build with debug information for the
# profiles (-g leaves the code as it is), then every scenario; the table and the JSON go to
# $(BENCH_BUILD)/bench-results/. BENCH_ARGS passes options, e.g. BENCH_ARGS='--only rates'.
BENCH_BUILD ?= build-bench
BENCH_ARGS ?=
bench:
	@scripts/bootstrap bench
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g -DDORNAVELT_TESTS=OFF \
		-DDORNAVELT_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	python3 bench/run.py --build $(BENCH_BUILD) $(BENCH_ARGS)

# Each fuzz target for FUZZ_SECONDS.
fuzz:
	@scripts/bootstrap fuzz
	@for t in $$(ls fuzz/*_fuzz.cpp | sed 's|fuzz/||; s|_fuzz.cpp||'); do fuzz/run $$t $(FUZZ_SECONDS) || exit 1; done

clean:
	rm -rf $(BUILD)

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

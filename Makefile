# Two entry points for a newcomer: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
PORT ?= 8080
USERS_FILE ?= examples/users.json
JOBS ?= $(shell nproc)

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

clean:
	rm -rf $(BUILD)

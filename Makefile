# Entry points for people and CI. Every target installs what it needs first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test stress demo run bench package clean

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The fault and load tests alone (also part of test); STRESS_SCALE=25 repeats them less.
stress: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L stress

demo: build
	scripts/demo

run: build
	scripts/run

bench: build
	scripts/bench

# The Debian package (debian/, dpkg-buildpackage) in $(BUILD_DIR)/: scripts/package.
package: deps
	JOBS=$(JOBS) scripts/package $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)

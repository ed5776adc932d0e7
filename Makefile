# The two commands of the README. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: run test test-sanitize test-tsan build deps test-deps package package-deps bench screenshot clean

run: deps build
	$(BUILD_DIR)/tapwarden

test: test-deps build
	cd $(BUILD_DIR) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

# The suite under sanitizers, each in a build directory of its own; any report fails the run
# (the options are in tests/CMakeLists.txt). -O1 keeps them quick, Debug keeps assertions on.
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
SANITIZE_CONFIG = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1"

test-sanitize: test-deps
	cmake -S . -B $(SANITIZE_DIR) $(SANITIZE_CONFIG) -DTAPWARDEN_SANITIZE="address;undefined"
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && ctest --output-on-failure -j $(JOBS)

test-tsan: test-deps
	cmake -S . -B $(TSAN_DIR) $(SANITIZE_CONFIG) -DTAPWARDEN_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS)

build:
	cmake -S . -B $(BUILD_DIR)
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	scripts/install-deps

test-deps:
	scripts/install-deps --test

# The Debian package, $(BUILD_DIR)/tapwarden_<version>_<arch>.deb.
package: package-deps build
	cmake --build $(BUILD_DIR) --target package

package-deps:
	scripts/install-deps --package

bench: deps build
	$(BUILD_DIR)/bench/tapwarden_bench
	$(BUILD_DIR)/bench/tapwarden_hotplug_bench

# Remakes docs/screenshot.png under Xvfb.
screenshot: test-deps build
	scripts/screenshot $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR)

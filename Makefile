# The two commands of the README. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps test-deps bench screenshot clean

run: deps build
	$(BUILD_DIR)/tapwarden

test: test-deps build
	cd $(BUILD_DIR) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

build:
	cmake -S . -B $(BUILD_DIR)
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	scripts/install-deps

test-deps:
	scripts/install-deps --test

bench: deps build
	$(BUILD_DIR)/bench/tapwarden_bench

# Remakes docs/screenshot.png under Xvfb.
screenshot: test-deps build
	scripts/screenshot $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)

# The two commands of the README. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

# What these print is what a person reads: a line per step, compiler messages, the tests'
# progress and summary, and every failure in full. QUIET=0 brings back make's and CMake's own
# chatter (directories entered, each file built, each target done, the configure report).
QUIET ?= 1
ifeq ($(QUIET),1)
MAKEFLAGS += --no-print-directory
CMAKE_MESSAGES = -DCMAKE_RULE_MESSAGES=OFF -DCMAKE_TARGET_MESSAGES=OFF
CONFIGURE_REPORT = > /dev/null
else
CMAKE_MESSAGES = -DCMAKE_RULE_MESSAGES=ON -DCMAKE_TARGET_MESSAGES=ON
endif
# Configures and builds the tree in directory $(1) with the extra settings $(2).
define configure_and_build
	@echo "Building in $(1)/"
	@cmake -S . -B $(1) $(CMAKE_MESSAGES) $(2) $(CONFIGURE_REPORT)
	@cmake --build $(1) -j $(JOBS)
endef

.PHONY: run test test-sanitize test-tsan build deps test-deps package package-deps bench screenshot clean

run: deps build
	@$(BUILD_DIR)/tapwarden

test: test-deps build
	@echo "Testing in $(BUILD_DIR)/"
	@cd $(BUILD_DIR) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

# The suite under sanitizers, each in a build directory of its own; any report fails the run
# (the options are in tests/CMakeLists.txt). -O1 keeps them quick, Debug keeps assertions on.
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
SANITIZE_CONFIG = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1"

test-sanitize: test-deps
	$(call configure_and_build,$(SANITIZE_DIR),$(SANITIZE_CONFIG) -DTAPWARDEN_SANITIZE="address;undefined")
	@echo "Testing in $(SANITIZE_DIR)/"
	@cd $(SANITIZE_DIR) && ctest --output-on-failure -j $(JOBS)

test-tsan: test-deps
	$(call configure_and_build,$(TSAN_DIR),$(SANITIZE_CONFIG) -DTAPWARDEN_SANITIZE=thread)
	@echo "Testing in $(TSAN_DIR)/"
	@cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS)

build:
	$(call configure_and_build,$(BUILD_DIR))

# Say something only when they install.
deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

# The Debian package, $(BUILD_DIR)/tapwarden_<version>_<arch>.deb.
package: package-deps build
	@echo "Packaging in $(BUILD_DIR)/"
	@cmake --build $(BUILD_DIR) --target package

package-deps:
	@scripts/install-deps --package

bench: deps build
	@$(BUILD_DIR)/bench/tapwarden_bench
	@$(BUILD_DIR)/bench/tapwarden_hotplug_bench
	@$(BUILD_DIR)/bench/tapwarden_sound_bench
	@$(BUILD_DIR)/bench/tapwarden_sound_bench --pipewire

# Remakes docs/screenshot.png under Xvfb.
screenshot: test-deps build
	@scripts/screenshot $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR)

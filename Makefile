# The two commands of the README. Both install what is missing first.
SHELL := /bin/bash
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

.PHONY: run test test-sanitize test-tsan build deps test-deps package bench screenshot fuzz fuzz-deps clean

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

# Each libFuzzer target in fuzz/ for FUZZ_SECONDS, built with clang in a directory of its own.
# It starts from the inputs kept in fuzz/corpus/<target>/ (those that once found a fault among
# them) and keeps what it finds in $(FUZZ_DIR)/corpus/<target>/; an input that breaks a target
# is saved in $(FUZZ_DIR)/ and fails the run. Each prints its executions and coverage.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = $(patsubst fuzz/%.cpp,%,$(wildcard fuzz/fuzz_*.cpp))

fuzz: fuzz-deps
	$(call configure_and_build,$(FUZZ_DIR),-DTAPWARDEN_FUZZ=ON -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14)
	@for target in $(FUZZ_TARGETS); do \
	    echo "Fuzzing $$target for $(FUZZ_SECONDS) s"; \
	    mkdir -p $(FUZZ_DIR)/corpus/$$target fuzz/corpus/$$target; \
	    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	    $(FUZZ_DIR)/fuzz/$$target -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	        -timeout=10 -rss_limit_mb=4096 -artifact_prefix=$(FUZZ_DIR)/$$target- \
	        $(FUZZ_DIR)/corpus/$$target fuzz/corpus/$$target 2>&1 \
	        | grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|Done |==[0-9]+==|SUMMARY|check failed|artifact_prefix|Test unit written)' \
	        ; status=$${PIPESTATUS[0]}; [ $$status -eq 0 ] || exit $$status; \
	done

fuzz-deps:
	@scripts/install-deps --fuzz

# Say something only when they install.
deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

# The Debian package, $(BUILD_DIR)/tapwarden_<version>_<arch>.deb.
package: deps build
	@echo "Packaging in $(BUILD_DIR)/"
	@cmake --build $(BUILD_DIR) --target package

# The benchmarks play into the tests' private PulseAudio server and record it with parec. The
# flood benchmark runs GTKTerm beside the program where it is installed (sudo apt-get install
# gtkterm); it says so where it is not.
bench: test-deps build
	@$(BUILD_DIR)/bench/tapwarden_bench
	@$(BUILD_DIR)/bench/tapwarden_flood_bench
	@$(BUILD_DIR)/bench/tapwarden_allocation_bench
	@$(BUILD_DIR)/bench/tapwarden_hotplug_bench
	@$(BUILD_DIR)/bench/tapwarden_press_bench
	@$(BUILD_DIR)/bench/tapwarden_record_bench
	@$(BUILD_DIR)/bench/tapwarden_sound_bench
	@$(BUILD_DIR)/bench/tapwarden_sound_bench --pipewire

# Remakes docs/screenshot.png under Xvfb.
screenshot: test-deps build
	@scripts/screenshot $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(FUZZ_DIR)

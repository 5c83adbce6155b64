# The front door: make builds, make run starts the program here, make test
# builds and runs every test, make bench runs the benchmarks.

BUILD_RELEASE := build/release
BUILD_TEST    := build/test
BUILD_BENCH   := build/bench
BUILD_TSAN    := build/tsan
# The race-prone packages (queues and the timer service, the recents writer,
# the pane session's pump and waiter and its terminal, the process tree's end
# racing the exit waiter, the classifier gate, the network layer, the command
# loop with the control and terminal connections, the git layer's index gate,
# worker tasks and confined starts, the baton store's overflow cleaner, the recording managers' file
# replacement, the workspace's pane recorders, the protocol client's reader,
# writer, drain and serving tasks racing Close, and the chat session's input
# reader and interrupt watcher) also run under ThreadSanitizer;
# a package's RACE_TESTS (src/<pkg>/CMakeLists.txt) narrows its test program
# there to the race-prone files.
TSAN_TESTS    := base store jevgate session proctree net server gitx baton record workspace acp chat hooks
# The test builds keep line tables only (-g1): enough for the sanitizers'
# reports and for backtraces, and a tenth less compile time than full
# debugging information. The main test build also compiles and links every
# benchmark (about one file each, on libraries it builds anyway), so that a
# benchmark that stops compiling fails make test; it does not run them.
TEST_CONFIG   := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQM_WERROR=ON -DQM_SANITIZE=ON -DQM_BENCH=ON
TSAN_CONFIG   := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQM_WERROR=ON -DQM_TSAN=ON
JOBS          ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_GEN     := -G Ninja

.PHONY: all build run test bench build-stats deps clean

all: build

deps:
	@scripts/deps

$(BUILD_RELEASE)/build.ninja: CMakeLists.txt | deps
	@cmake -S . -B $(BUILD_RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null

build: deps $(BUILD_RELEASE)/build.ninja
	@cmake --build $(BUILD_RELEASE) --target quillmoor -j $(JOBS)

# Starts the instance on this folder: a window where there is a display,
# otherwise it serves and prints the address to open in a browser. Flags go
# in RUN_FLAGS, e.g. make run RUN_FLAGS=-no-window.
run: build
	@$(BUILD_RELEASE)/quillmoor $(RUN_FLAGS)

# Configured again when the Makefile changes, so that a build folder made
# before a change of TEST_CONFIG takes it up.
$(BUILD_TEST)/build.ninja: CMakeLists.txt Makefile | deps
	@cmake -S . -B $(BUILD_TEST) $(CMAKE_GEN) $(TEST_CONFIG) >/dev/null

$(BUILD_TSAN)/build.ninja: CMakeLists.txt | deps
	@cmake -S . -B $(BUILD_TSAN) $(CMAKE_GEN) $(TSAN_CONFIG) >/dev/null

# The ThreadSanitizer build (only the race-prone packages' test programs and
# what they link) runs beside the main one, on a quarter of the jobs taken
# from it (it has about a third of the work): after a change to one file the
# two compiles overlap instead of adding up, and a cold build keeps to JOBS
# compilers at a time. Its output is shown when it fails.
TSAN_JOBS     ?= $(shell j=$$(( $(JOBS) / 4 )); [ $$j -ge 1 ] || j=1; echo $$j)
MAIN_JOBS     ?= $(shell j=$$(( $(JOBS) - $(TSAN_JOBS) )); [ $$j -ge 2 ] || j=$(JOBS); echo $$j)
TSAN_TARGETS  := $(foreach t,$(TSAN_TESTS),qm_$(t)_test)
# A test that hangs fails with its name and output instead of holding the
# whole run until CI gives up on it: no single test needs ten minutes, nor a
# ThreadSanitizer program twenty (the page suites set longer limits of their own).
TEST_TIMEOUT  ?= 600
TSAN_TIMEOUT  ?= 1200

# The page test with the real Claude Code CLI also runs against the optimised
# program, the one make run starts: only a fast program types into a new pane
# before the agent reads its terminal, which the slower test build hides.
OPTIMISED_TESTS := web/test/instance/claude.test.mjs

test: deps $(BUILD_TEST)/build.ninja $(BUILD_TSAN)/build.ninja $(BUILD_RELEASE)/build.ninja
	@rm -f $(BUILD_TSAN)/make-test.rc; \
	( cmake --build $(BUILD_TSAN) -j $(TSAN_JOBS) --target $(TSAN_TARGETS) \
	    >$(BUILD_TSAN)/make-test.log 2>&1; echo $$? >$(BUILD_TSAN)/make-test.rc ) & \
	cmake --build $(BUILD_TEST) -j $(MAIN_JOBS) && \
	  cmake --build $(BUILD_RELEASE) -j $(MAIN_JOBS) --target quillmoor; built=$$?; \
	wait; \
	if [ $$built -ne 0 ]; then exit $$built; fi; \
	if [ "$$(cat $(BUILD_TSAN)/make-test.rc)" != 0 ]; then \
	  cat $(BUILD_TSAN)/make-test.log; echo "make test: the ThreadSanitizer build failed"; exit 1; \
	fi
	@cd $(BUILD_TEST) && ctest --output-on-failure --timeout $(TEST_TIMEOUT) -j $(JOBS)
	@set -e; for t in $(OPTIMISED_TESTS); do \
	  echo "== optimised build: $$t"; \
	  QM_BUILD_DIR="$(CURDIR)/$(BUILD_RELEASE)" timeout -k 10 $(TEST_TIMEOUT) node $$t; \
	done
	@set -e; for t in $(TSAN_TESTS); do \
	  echo "== ThreadSanitizer: $$t"; \
	  TSAN_OPTIONS=halt_on_error=1 timeout -k 10 $(TSAN_TIMEOUT) \
	    $(BUILD_TSAN)/pkg/$$t/qm_$${t}_test --gtest_brief=1; \
	done

$(BUILD_BENCH)/build.ninja: CMakeLists.txt | deps
	@cmake -S . -B $(BUILD_BENCH) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null

bench: deps $(BUILD_BENCH)/build.ninja
	@cmake --build $(BUILD_BENCH) -j $(JOBS)
	@set -e; for b in $(BUILD_BENCH)/bench/qm_bench_*; do echo "== $$b"; $$b; done

# Builds the test configurations from scratch without ccache, in their own
# folders, and prints the CPU time it took, the ten slowest steps and the
# total; UNITY=OFF compiles every source file on its own.
build-stats: deps
	@TEST_CONFIG="$(TEST_CONFIG)" TSAN_CONFIG="$(TSAN_CONFIG)" TSAN_TESTS="$(TSAN_TESTS)" \
	  JOBS="$(JOBS)" UNITY="$(UNITY)" scripts/build-stats

clean:
	rm -rf build

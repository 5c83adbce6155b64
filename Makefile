# The front door: make builds, make run starts the program here, make test
# builds and runs every test, make bench runs the benchmarks.

BUILD_RELEASE := build/release
BUILD_TEST    := build/test
BUILD_BENCH   := build/bench
BUILD_TSAN    := build/tsan
# The race-prone packages (queues, the recents writer, the pane session's
# pump and waiter, the classifier gate) also run under ThreadSanitizer.
TSAN_TESTS    := base store jevgate session
JOBS          ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_GEN     := -G Ninja

.PHONY: all build run test bench deps clean

all: build

deps:
	@scripts/deps

$(BUILD_RELEASE)/build.ninja: CMakeLists.txt | deps
	@cmake -S . -B $(BUILD_RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null

build: deps $(BUILD_RELEASE)/build.ninja
	@cmake --build $(BUILD_RELEASE) --target quillmoor -j $(JOBS)

run: build
	@$(BUILD_RELEASE)/quillmoor -version

$(BUILD_TEST)/build.ninja: CMakeLists.txt | deps
	@cmake -S . -B $(BUILD_TEST) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQM_WERROR=ON -DQM_SANITIZE=ON >/dev/null

$(BUILD_TSAN)/build.ninja: CMakeLists.txt | deps
	@cmake -S . -B $(BUILD_TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQM_WERROR=ON -DQM_TSAN=ON >/dev/null

test: deps $(BUILD_TEST)/build.ninja $(BUILD_TSAN)/build.ninja
	@cmake --build $(BUILD_TEST) -j $(JOBS)
	@cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS)
	@cmake --build $(BUILD_TSAN) -j $(JOBS) --target $(foreach t,$(TSAN_TESTS),qm_$(t)_test)
	@set -e; for t in $(TSAN_TESTS); do \
	  echo "== ThreadSanitizer: $$t"; \
	  TSAN_OPTIONS=halt_on_error=1 $(BUILD_TSAN)/pkg/$$t/qm_$${t}_test --gtest_brief=1; \
	done

$(BUILD_BENCH)/build.ninja: CMakeLists.txt | deps
	@cmake -S . -B $(BUILD_BENCH) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null

bench: deps $(BUILD_BENCH)/build.ninja
	@cmake --build $(BUILD_BENCH) -j $(JOBS)
	@for b in $(BUILD_BENCH)/bench/qm_bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build

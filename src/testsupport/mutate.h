// A bounded mutation loop over a reader of outside input: seeds are mutated
// (bit flips, cut and repeated runs, spliced seeds, tokens that trip JSON
// readers) and fed to the reader for a fixed time; the sanitizers of the test
// build are what report a fault. The seed of the run is printed first, so a
// failure can be run again with QM_FUZZ_SEED.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::testsupport {

class Mutator {
 public:
  Mutator(uint64_t seed, std::vector<std::string> seeds);
  // The next input: a mutation of a seed or of the last input.
  std::string Next();

 private:
  uint64_t below(uint64_t n);
  std::vector<std::string> seeds_;
  std::string last_;
  uint64_t state_;
};

// Feeds reader mutated inputs for the time QM_FUZZ_SECONDS gives (default
// budget when unset), at most max_runs times; returns how many it fed.
int64_t FuzzFor(std::string_view name, std::vector<std::string> seeds,
                const std::function<void(std::string_view)>& reader,
                std::chrono::milliseconds budget = std::chrono::seconds(4),
                int64_t max_runs = 200'000);

}  // namespace quillmoor::testsupport

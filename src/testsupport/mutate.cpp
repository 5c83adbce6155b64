/*
 * Generates a repeatable run of damaged inputs and feeds them to a reader until time or count runs
 * out. FuzzFor first reads the seeds unchanged, then asks a Mutator for one input after another.
 * All random choices come from below, so the run's seed and the seed list together fix the
 * sequence, while the time budget decides only how far it gets.
 */
#include "testsupport/mutate.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quillmoor::testsupport {

namespace {

// Pieces that reach the corners of JSON and text readers.
constexpr std::string_view kTokens[] = {
    "{",     "}",  "[",  "]",  "\"", "\\", ":",  ",",  "null", "true", "false", "-0", "1e400",
    "-1e400", "9223372036854775807", "-9223372036854775808", "18446744073709551616", "0.0000001",
    "\\u0000", "\\ud800", "\\udc00\\ud800", "\xc3", "\xff\xfe", "\xe2\x80\xae", "\r\n", "\n",
    "[[[[[[[[[[[[[[[[", "{\"a\":{\"a\":{\"a\":", "\"\":\"\"", "{}", "[]", "\"id\"", "\"cmd\"",
    "\"version\"", "2147483648", "-1", "0",
};

}  // namespace

// The low bit is forced on because xorshift never leaves a state of zero; seeds 6 and 7 therefore
// give the same run.
Mutator::Mutator(uint64_t seed, std::vector<std::string> seeds)
    : seeds_(std::move(seeds)), state_(seed | 1) {
  // Next indexes seeds_ with below(size), so the list must hold at least one entry.
  if (seeds_.empty()) seeds_.push_back("");
}

uint64_t Mutator::below(uint64_t n) {
  // xorshift64*: fast, and the same run for the same seed.
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  uint64_t r = state_ * 0x2545F4914F6CDD1DULL;
  return n == 0 ? 0 : r % n;
}

std::string Mutator::Next() {
  // About one call in four starts from a seed; the others build on the last result, so damage
  // piles up.
  std::string s = below(4) == 0 || last_.empty() ? seeds_[below(seeds_.size())] : last_;
  // Repeating adds at most 7 * 32 = 224 bytes a step, the largest growth of any case, so going
  // back to a seed past 65536 bytes keeps inputs bounded.
  if (s.size() > (1u << 16)) s = seeds_[below(seeds_.size())];
  const int steps = 1 + static_cast<int>(below(4));
  for (int i = 0; i < steps; ++i) {
    const size_t at = s.empty() ? 0 : below(s.size() + 1);
    switch (below(7)) {
      case 0:  // flip a bit
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:  // drop a run
        // erase and substr clip a count that runs past the end, so only the start must be in
        // range.
        if (!s.empty()) s.erase(below(s.size()), 1 + below(16));
        break;
      case 2:  // repeat a run
        if (!s.empty()) {
          size_t from = below(s.size());
          std::string run = s.substr(from, 1 + below(32));
          for (uint64_t k = below(8); k > 0; --k) s.insert(at <= s.size() ? at : s.size(), run);
        }
        break;
      case 3:  // a token
        s.insert(at <= s.size() ? at : s.size(), kTokens[below(std::size(kTokens))]);
        break;
      case 4: {  // splice another seed in
        const std::string& other = seeds_[below(seeds_.size())];
        if (!other.empty()) {
          size_t from = below(other.size());
          s.insert(at <= s.size() ? at : s.size(), other.substr(from, 1 + below(64)));
        }
        break;
      }
      case 5:  // cut the end
        if (!s.empty()) s.resize(below(s.size()));
        break;
      default:  // a random byte
        s.insert(at <= s.size() ? at : s.size(), 1, static_cast<char>(below(256)));
        break;
    }
  }
  last_ = s;
  return s;
}

int64_t FuzzFor(std::string_view name, std::vector<std::string> seeds,
                const std::function<void(std::string_view)>& reader,
                std::chrono::milliseconds budget, int64_t max_runs) {
  uint64_t seed = 0;
  if (const char* v = std::getenv("QM_FUZZ_SEED"); v != nullptr && *v != '\0') {
    seed = std::strtoull(v, nullptr, 10);
  } else {
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  if (const char* v = std::getenv("QM_FUZZ_SECONDS"); v != nullptr && *v != '\0') {
    // Fractions work: "0.5" gives 500 ms.
    budget = std::chrono::milliseconds(static_cast<int64_t>(std::strtod(v, nullptr) * 1000));
  }
  std::printf("fuzzing %.*s with QM_FUZZ_SEED=%llu\n", static_cast<int>(name.size()), name.data(),
              static_cast<unsigned long long>(seed));
  // Flushed now, since a reader that aborts the process would lose buffered output and the seed
  // with it.
  std::fflush(stdout);
  // The seeds themselves first: each must be read without a fault too.
  int64_t runs = 0;
  // Seeds count as runs but ignore both limits: 3 seeds with max_runs 2 return 3. This loop must
  // come before the move below.
  for (const auto& s : seeds) {
    reader(s);
    ++runs;
  }
  Mutator m(seed, std::move(seeds));
  const auto end = std::chrono::steady_clock::now() + budget;
  // The clock is read between inputs, so a reader that hangs is not interrupted.
  while (runs < max_runs && std::chrono::steady_clock::now() < end) {
    reader(m.Next());
    ++runs;
  }
  std::printf("%.*s: %lld inputs\n", static_cast<int>(name.size()), name.data(),
              static_cast<long long>(runs));
  return runs;
}

}  // namespace quillmoor::testsupport

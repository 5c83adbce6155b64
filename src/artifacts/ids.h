// Short-lived opaque ids for the items a paired device is shown, and the
// token buckets that hold each device to its share of connections, requests
// and bytes. A device never names a desk path: it names an id this socket
// issued, and the id resolves only for the kind and pane it was issued for.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "artifacts/root.h"
#include "base/error.h"

namespace quillmoor::artifacts {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct Entry {
  std::string Kind;
  std::string Pane;
  std::shared_ptr<::quillmoor::artifacts::Root> Root;  // the root Path belongs to, or none
  std::string Path;
};

class Registry {
 public:
  // life: how long an id stays valid; max: the most ids held (at least 1).
  Registry(WallClock clock, std::chrono::nanoseconds life, int max);

  // A new 22-character id for the entry, or the random source's failure.
  base::Result<std::string> Issue(std::string kind, std::string pane, std::shared_ptr<Root> root,
                                  std::string path);
  // The entry of an unexpired id issued for exactly this kind and pane, or
  // ErrUnknownID (malformed, never issued, expired, other kind or pane alike).
  base::Result<Entry> Lookup(std::string_view id, std::string_view kind, std::string_view pane);
  void Clear();
  size_t sizeForTests();

  // The random draw, replaceable in tests of its failure.
  std::function<std::optional<std::string>(size_t)> randomForTests;

 private:
  struct Held {
    Entry entry;
    std::chrono::system_clock::time_point expiry;
  };
  std::mutex mu_;
  WallClock clock_;
  std::chrono::nanoseconds life_;
  size_t max_;
  std::unordered_map<std::string, Held> table_;
};

// A token bucket: rate tokens a second up to burst, full when made.
class Limiter {
 public:
  // "limiter rate must be a positive number, not %v", "limiter burst must be
  // at least 1, not %d"; clock may be empty (the system clock).
  static base::Result<std::unique_ptr<Limiter>> New(double rate, int burst, WallClock clock = {});
  // Takes n tokens when they are there (never more than it has).
  bool Allow(int64_t n);

 private:
  Limiter(double rate, double burst, WallClock clock);
  std::mutex mu_;
  WallClock clock_;
  double rate_, burst_, tokens_;
  std::chrono::system_clock::time_point last_;
};

}  // namespace quillmoor::artifacts

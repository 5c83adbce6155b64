/*
 * Issues random ids for entries and holds them in a table until they expire, and meters use with a
 * token bucket. Both classes read time through a clock given to them, falling back to the system
 * clock, and guard their state with their own mutex. Expired entries go when Issue sweeps the
 * table or when a matching Lookup meets them, so no timer is needed.
 */
#include "artifacts/ids.h"

#include <cmath>
#include <optional>

#include "base/base64.h"
#include "base/random.h"

namespace quillmoor::artifacts {

namespace {

constexpr size_t kIDBytes = 16;
// 16 bytes make 24 base64 characters, two of them "=" padding, which urlBase64 strips: 22 remain.
constexpr size_t kIDLength = 22;

std::string urlBase64(std::string_view bytes) {
  std::string s = base::Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

WallClock orSystem(WallClock c) {
  if (c) return c;
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace

Registry::Registry(WallClock clock, std::chrono::nanoseconds life, int max)
    : clock_(orSystem(std::move(clock))),
      life_(life),
      max_(static_cast<size_t>(std::max(1, max))) {}

base::Result<std::string> Registry::Issue(std::string kind, std::string pane,
                                          std::shared_ptr<Root> root, std::string path) {
  auto bytes = randomForTests ? randomForTests(kIDBytes) : base::TryRandomBytes(kIDBytes);
  if (!bytes || bytes->size() != kIDBytes) {
    return base::Unexpected(base::Error::New("the random source failed, so no id could be made"));
  }
  std::string id = urlBase64(*bytes);
  std::lock_guard lock(mu_);
  auto now = clock_();
  // An entry whose expiry equals now is already dead, the same edge that Lookup uses. Sweeping
  // first keeps live ids from being evicted to make room while dead ones are held.
  std::erase_if(table_, [&](const auto& kv) { return !(kv.second.expiry > now); });
  // max_ is at least 1, so the table has an entry whenever this loop runs and begin() is valid.
  while (table_.size() >= max_) {
    auto victim = table_.begin();
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      if (it->second.expiry < victim->second.expiry) victim = it;
    }
    table_.erase(victim);
  }
  table_[id] =
      Held{Entry{std::move(kind), std::move(pane), std::move(root), std::move(path)}, now + life_};
  return id;
}

base::Result<Entry> Registry::Lookup(std::string_view id, std::string_view kind,
                                     std::string_view pane) {
  if (id.size() != kIDLength) return base::Unexpected(ErrUnknownID);
  std::lock_guard lock(mu_);
  auto it = table_.find(std::string(id));
  if (it == table_.end() || it->second.entry.Kind != kind || it->second.entry.Pane != pane) {
    return base::Unexpected(ErrUnknownID);
  }
  if (clock_() < it->second.expiry) return it->second.entry;
  // Reached only when kind and pane matched, so a wrong guess at either does not remove an entry.
  table_.erase(it);
  return base::Unexpected(ErrUnknownID);
}

void Registry::Clear() {
  std::lock_guard lock(mu_);
  table_.clear();
}

size_t Registry::sizeForTests() {
  std::lock_guard lock(mu_);
  return table_.size();
}

base::Result<std::unique_ptr<Limiter>> Limiter::New(double rate, int burst, WallClock clock) {
  if (!std::isfinite(rate) || rate <= 0) {
    return base::Unexpected(base::Errorf("limiter rate must be a positive number, not {}", rate));
  }
  if (burst < 1) {
    return base::Unexpected(base::Errorf("limiter burst must be at least 1, not {}", burst));
  }
  return std::unique_ptr<Limiter>(new Limiter(rate, burst, orSystem(std::move(clock))));
}

// Members are initialised in the order they are declared, so clock_ is ready when last_ calls it.
Limiter::Limiter(double rate, double burst, WallClock clock)
    : clock_(std::move(clock)), rate_(rate), burst_(burst), tokens_(burst), last_(clock_()) {}

bool Limiter::Allow(int64_t n) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  double seconds = std::chrono::duration<double>(now - last_).count();
  // last_ moves only forward. After a step back in time nothing is added until the clock passes
  // last_ again, so the same seconds are not paid twice.
  if (seconds > 0) {
    tokens_ = std::min(burst_, tokens_ + seconds * rate_);
    last_ = now;
  }
  // A negative n would add tokens if it were subtracted, so it is refused; zero passes even on an
  // empty bucket.
  if (n >= 0 && tokens_ >= static_cast<double>(n)) {
    tokens_ -= static_cast<double>(n);
    return true;
  }
  return false;
}

}  // namespace quillmoor::artifacts

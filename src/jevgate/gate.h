// The rate gate between the program and the outside classifier (Dud). Every
// text is scrubbed before it leaves; the same text is not sent twice for the
// same scope (answers are cached by the SHA-256 of the text, so no sent text
// stays in memory); calls are capped overall per minute and per scope by an
// interval and an hourly count; and after a failed call the whole gate pauses
// for a while (longer when the service refused the key or the request).
//
// Generic over the cached value: Read turns the classifier's Result into a T.
//
//   jevgate::Gate<Verdict> gate(cfg);   // made and reset once
//   auto v = gate.Do(ctx, paneId, text);
//   gate.Forget(paneId);                // when the pane's process ends
//
// Do may run on many threads at once; the lock is never held during a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "dud/client.h"

namespace quillmoor::jevgate {

extern const base::Error kErrNoText;    // "dud was not asked: no text to send"
extern const base::Error kErrPaused;    // "dud was not asked: it failed a moment ago"
extern const base::Error kErrCapSpent;  // "dud was not asked: the calls-per-minute cap is spent"

using Duration = std::chrono::nanoseconds;
using Time = base::Clock::WallTime;

template <class T>
struct Config {
  std::function<base::Result<dud::Client>()> NewClient;
  dud::Questions Questions;
  std::function<base::Result<T>(const std::string& scope, const dud::Result&)> Read;
  std::function<std::string(std::string)> Bound;  // may be empty
  std::function<Time()> Now;                      // the wall clock when empty
  Duration Timeout{};
  int PerMinute = 0;
  Duration ScopeInterval{};  // 0: none
  int ScopeHourly = 0;       // 0: no cap
  Duration Cooldown{};
  Duration CooldownRefused{};
  std::vector<base::Error> Refused;
  Duration CacheTTL{};  // 0: forever
  int CacheCap = 0;     // 0: no cap
  bool LatestPerScope = false;
};

namespace detail {

// The 32-byte SHA-256 of text.
std::string hash(std::string_view text);

// The gate's rate and pause bookkeeping; the owner holds its lock.
class Limits {
 public:
  struct Settings {
    int PerMinute = 0;
    Duration ScopeInterval{};
    int ScopeHourly = 0;
  };
  explicit Limits(Settings s) : s_(s) {}

  // Refuses with kErrPaused or kErrCapSpent, or records a call at now.
  base::Status reserve(const std::string& scope, Time now);
  // Refuses calls for d from now.
  void pause(Time now, Duration d) {
    pausedAt_ = now;
    pausedFor_ = d;
  }
  // A client with another key or API base than the last one lifts a pause.
  void noteClient(const std::string& key, const std::string& base);
  void forget(const std::string& scope) { scopes_.erase(scope); }
  void reset();

 private:
  struct scopeRecord {
    std::optional<Time> lastAt;
    std::vector<Time> calls;
  };
  Settings s_;
  std::vector<Time> calls_;
  std::map<std::string, scopeRecord> scopes_;
  // Times are taken as distances from the call, either way, as the counts
  // take them: a clock set back does not stretch a pause or an interval.
  std::optional<Time> pausedAt_;
  Duration pausedFor_{};
  std::string key_, base_;
  bool haveClient_ = false;
};

// The times whose distance to now is below span, in order.
std::vector<Time> within(const std::vector<Time>& times, Time now, Duration span);

}  // namespace detail

template <class T>
class Gate {
 public:
  explicit Gate(Config<T> cfg)
      : cfg_(std::move(cfg)), limits_({cfg_.PerMinute, cfg_.ScopeInterval, cfg_.ScopeHourly}) {
    Reset();
  }

  base::Result<T> Do(const dud::Context& ctx, const std::string& scope, std::string_view text) {
    std::string sent = base::TrimSpace(dud::Scrub(text));
    if (cfg_.Bound) sent = cfg_.Bound(std::move(sent));
    if (sent.empty()) return base::Unexpected(kErrNoText);
    auto client = cfg_.NewClient ? cfg_.NewClient()
                                 : base::Result<dud::Client>(base::Unexpected(dud::kErrNoKey));
    if (!client) return base::Unexpected(client.error());
    const std::pair<std::string, std::string> key{scope, detail::hash(sent)};
    inFlight* flight = nullptr;  // stable: std::map nodes stay put
    uint64_t forgets = 0;

    {
      std::lock_guard lock(mu_);
      const Time t = now();
      limits_.noteClient(client->Key, client->APIBase);
      if (auto it = cache_.find(key); it != cache_.end()) {
        if (cfg_.CacheTTL == Duration::zero() || t - it->second.second < cfg_.CacheTTL) {
          return it->second.first;
        }
      }
      if (auto st = limits_.reserve(scope, t); !st) return base::Unexpected(st.error());
      flight = &inflight_[scope];
      ++flight->calls;
      forgets = flight->forgets;
    }

    dud::Context call = ctx;
    auto deadline = std::chrono::steady_clock::now() + cfg_.Timeout;
    if (!call.deadline || deadline < *call.deadline) call.deadline = deadline;
    auto res = client->Ask(call, base::Json(sent), cfg_.Questions);
    base::Result<T> value =
        res ? (cfg_.Read ? cfg_.Read(scope, *res)
                         : base::Result<T>(base::Unexpected(dud::kErrUnexpected)))
            : base::Result<T>(base::Unexpected(res.error()));

    std::lock_guard lock(mu_);
    // A Forget during the call means the scope is gone (the pane ended): its
    // answer still reaches this caller but is not cached, or the dead scope
    // would keep an entry nothing removes.
    const bool forgotten = flight->forgets != forgets;
    if (--flight->calls == 0) inflight_.erase(scope);
    if (!value) {
      pause(call, value.error());
      return value;
    }
    if (!forgotten) store(key, *value);
    return value;
  }

  void Forget(const std::string& scope) {
    std::lock_guard lock(mu_);
    if (auto it = latest_.find(scope); it != latest_.end()) {
      cache_.erase({scope, it->second});
      latest_.erase(it);
    }
    limits_.forget(scope);
    if (auto it = inflight_.find(scope); it != inflight_.end()) ++it->second.forgets;
  }

  void Reset() {
    std::lock_guard lock(mu_);
    cache_.clear();
    latest_.clear();
    limits_.reset();
    // inflight_ stays: the calls still out hold pointers into it and remove
    // their own records when they return.
  }

 private:
  using cacheKey = std::pair<std::string, std::string>;  // scope, hash
  // The calls of one scope between their reservation and their answer, and
  // how many times the scope was forgotten meanwhile.
  struct inFlight {
    int calls = 0;
    uint64_t forgets = 0;
  };

  Time now() const { return cfg_.Now ? cfg_.Now() : std::chrono::system_clock::now(); }

  void pause(const dud::Context& call, const base::Error& err) {
    Duration d = cfg_.Cooldown;
    bool refused = false;
    for (const auto& r : cfg_.Refused) {
      if (base::Is(err, r)) refused = true;
    }
    if (refused) {
      d = cfg_.CooldownRefused;
    } else if (call.stop.stop_requested()) {
      return;  // the caller gave up; the service did nothing wrong
    }
    limits_.pause(now(), d);
  }

  void store(const cacheKey& key, const T& value) {
    if (cfg_.LatestPerScope) {
      if (auto it = latest_.find(key.first); it != latest_.end())
        cache_.erase({key.first, it->second});
      latest_[key.first] = key.second;
    } else if (cfg_.CacheCap > 0 && static_cast<int>(cache_.size()) >= cfg_.CacheCap) {
      evict();
    }
    cache_[key] = {value, now()};
  }

  void evict() {
    const Time t = now();
    auto oldest = cache_.end();
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (cfg_.CacheTTL > Duration::zero() && t - it->second.second >= cfg_.CacheTTL) {
        it = cache_.erase(it);
        continue;
      }
      if (oldest == cache_.end() || it->second.second < oldest->second.second) oldest = it;
      ++it;
    }
    if (static_cast<int>(cache_.size()) >= cfg_.CacheCap && oldest != cache_.end()) {
      cache_.erase(oldest);
    }
  }

  const Config<T> cfg_;
  std::mutex mu_;  // guards everything below
  std::map<cacheKey, std::pair<T, Time>> cache_;
  std::map<std::string, std::string> latest_;
  detail::Limits limits_;
  std::map<std::string, inFlight> inflight_;  // only scopes with a call in flight
};

}  // namespace quillmoor::jevgate

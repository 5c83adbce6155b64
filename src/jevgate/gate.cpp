/*
 * Keeps the gate's books: which calls went out recently, overall and per scope, and whether a
 * pause is running. reserve checks the limits and records a call only when all of them pass, while
 * noteClient and reset clear state that no longer applies. Nothing here locks, so callers must
 * serialize access to a Limits.
 */
#include "jevgate/gate.h"

#include <openssl/evp.h>

namespace quillmoor::jevgate {

const base::Error kErrNoText = base::NewSentinel("dud was not asked: no text to send");
const base::Error kErrPaused = base::NewSentinel("dud was not asked: it failed a moment ago");
const base::Error kErrCapSpent =
    base::NewSentinel("dud was not asked: the calls-per-minute cap is spent");

namespace detail {

using namespace std::chrono_literals;

std::string hash(std::string_view text) {
  unsigned char out[32];
  EVP_Digest(text.data(), text.size(), out, nullptr, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

Duration apart(Time a, Time b) {
  Duration d = a - b;
  return d < Duration::zero() ? -d : d;
}

// The bound is exclusive: with a span of 60s, a call exactly 60s away no longer counts.
std::vector<Time> within(const std::vector<Time>& times, Time now, Duration span) {
  std::vector<Time> out;
  for (Time t : times) {
    if (apart(now, t) < span) out.push_back(t);
  }
  return out;
}

base::Status Limits::reserve(const std::string& scope, Time now) {
  if (pausedAt_ && apart(now, *pausedAt_) < pausedFor_) return base::Unexpected(kErrPaused);
  scopeRecord* rec = nullptr;
  if (s_.ScopeInterval > Duration::zero() || s_.ScopeHourly > 0) {
    rec = &scopes_[scope];
    if (s_.ScopeInterval > Duration::zero() && rec->lastAt &&
        apart(now, *rec->lastAt) < s_.ScopeInterval) {
      return base::Unexpected(kErrCapSpent);
    }
    rec->calls = within(rec->calls, now, 1h);
    if (s_.ScopeHourly > 0 && static_cast<int>(rec->calls.size()) >= s_.ScopeHourly) {
      return base::Unexpected(kErrCapSpent);
    }
  }
  calls_ = within(calls_, now, 60s);
  // Unlike the other limits, a PerMinute of 0 is not "no cap": it refuses
  // every call, which is how a gate is switched off.
  if (static_cast<int>(calls_.size()) >= s_.PerMinute) return base::Unexpected(kErrCapSpent);
  // Recorded only after the last check, so a refused call uses up neither the minute nor the
  // scope's allowance.
  calls_.push_back(now);
  if (rec) {
    rec->lastAt = now;
    rec->calls.push_back(now);
  }
  return base::Ok();
}

void Limits::noteClient(const std::string& key, const std::string& base) {
  // Gate::Do calls this before reserve, so a changed key or base already lifts the pause for that
  // same call.
  if (haveClient_ && (key != key_ || base != base_)) pausedAt_.reset();
  key_ = key;
  base_ = base;
  haveClient_ = true;
}

void Limits::reset() {
  calls_.clear();
  scopes_.clear();
  pausedAt_.reset();
  key_.clear();
  base_.clear();
  haveClient_ = false;
}

}  // namespace detail
}  // namespace quillmoor::jevgate

// A usage report: what an agent says it has used (tokens, money, usage-limit
// windows), as it travels to the instance on the agent API's usage route and
// into the spend book. Plain values only; the JSON forms are in report_json.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"

namespace quillmoor::spend {

// Token counts; each is left out of JSON when 0.
struct Tokens {
  int64_t In = 0;
  int64_t Out = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite5m = 0;
  int64_t CacheWrite1h = 0;
  int64_t Reasoning = 0;

  bool Zero() const { return *this == Tokens{}; }
  bool operator==(const Tokens&) const = default;
};

// The money of a report.
struct Cost {
  double USD = 0;
  bool Known = false;   // whether USD is a real estimate
  std::string Source;   // "table", "agent", or for an unknown cost the reason ("gateway")
  std::string Checked;  // "YYYY-MM-DD" of the price row used

  bool operator==(const Cost&) const = default;
};

// One usage-limit window of an account.
struct Window {
  std::string Account;
  std::string Name;
  double Used = 0;
  double Limit = 0;
  bool Percent = false;
  base::Time ResetsAt;  // zero when unset
  base::Time Seen;      // zero when unset
  std::string Source;

  bool operator==(const Window&) const = default;
};

// One usage report.
struct Report {
  std::string Pane;  // JSON "session"
  std::string Conversation;
  std::string Model;
  std::string Account;
  spend::Tokens Tokens;
  spend::Cost Cost;
  bool Cumulative = false;  // the figures are conversation totals, not one call's
  std::vector<Window> Windows;

  bool operator==(const Report&) const = default;
};

}  // namespace quillmoor::spend

// The spend book: an in-memory ledger of what each pane's agent has used in
// its conversation (tokens and money) and of the usage-limit windows of the
// accounts the panes run under. It is fed only by agents' own usage reports
// and holds nothing on disk; the figures start again with a new conversation
// and with the process.
//
// The window server calls Add for every report, Retain with the panes that
// still exist before it builds a snapshot, and Pane for each pane's view.
// One lock guards the whole book; any thread may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "spend/report.h"

namespace quillmoor::spend {

// One usage window as the page shows it.
struct WindowView {
  std::string Name;
  int64_t Pct = 0;       // 0..100, always present
  int64_t ResetsAt = 0;  // Unix seconds; 0 when unset
  int64_t AsOf = 0;      // Unix seconds of the reading, to the minute; 0 when unset
  std::string Level;     // "warn", "full" or empty

  bool operator==(const WindowView&) const = default;
};

// A pane's figures as the page gets them; every field is left out of JSON
// when zero, empty or false.
struct PaneView {
  double USD = 0;  // rounded to 4 decimal places
  bool Unpriced = false;
  std::string UnpricedWhy;
  std::string Source;
  std::string Checked;
  int64_t Tokens = 0;  // in plus out
  int64_t In = 0;
  int64_t Out = 0;
  int64_t CacheRead = 0;
  int64_t Reasoning = 0;
  std::vector<WindowView> Windows;  // tightest first
  int64_t ContextUsed = 0;
  int64_t ContextSize = 0;
  double Cost = 0;
  std::string Currency;
  bool Partial = false;

  bool operator==(const PaneView&) const = default;
};

// What a structured agent reports about its own conversation.
struct Context {
  int64_t Used = 0;
  int64_t Size = 0;
  double Cost = 0;
  std::string Currency;
};

class Book {
 public:
  // Records a report taken at now. A report without a pane id is ignored.
  void Add(const base::Time& now, const Report& report);
  // Drops the entries of the panes keep rejects; window readings stay.
  void Retain(const std::function<bool(const std::string& pane)>& keep);
  // The pane's figures at now, or nullopt when it has nothing to show.
  // Window readings whose reset time has passed are deleted on the way.
  std::optional<PaneView> Pane(const std::string& pane, const base::Time& now);

 private:
  struct Entry {
    std::string conversation;
    std::string model;
    spend::Tokens tokens;
    double usd = 0;
    bool unpriced = false;
    std::string unpricedWhy;
    std::string source;
    std::string checked;
    std::vector<std::string> accounts;  // first-seen order
  };

  std::mutex mu_;
  std::map<std::string, Entry> panes_;
  // Keyed by account, then window name.
  std::map<std::pair<std::string, std::string>, Window> windows_;
};

// A copy of view (or an empty view) with a structured agent's own figures
// folded in and marked partial; nullopt when there is still nothing to show.
std::optional<PaneView> WithContext(const std::optional<PaneView>& view, const Context& ctx);

// Rounds half away from zero to 4 decimal places.
double round4(double v);

}  // namespace quillmoor::spend

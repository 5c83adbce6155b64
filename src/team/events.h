// Two bounded records of how mail travels between agents: the team event log
// (one line per delivery step of a message and per typed wake, kept on disk as
// team-events.jsonl and never holding message text), and the tap log (the
// last SendMessage tool calls the hooks of panes reported, in memory only).
//
// Both are safe to use from any thread; each holds its own lock only while it
// touches its lines or taps.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace quillmoor::team {

// One line of the team event log.
struct Event {
  std::string Kind;  // "message", "delivery" or "wake"
  int64_t ID = 0;    // the message's id
  base::Time Time;
  std::string From;   // message: sending pane (empty for the program and the user)
  std::string To;     // message: receiving pane
  std::string State;  // delivery: "notified", "woken" or "read"
  std::string Pane;   // wake: the pane woken
  std::string Agent;
  std::string Rule;
  std::string RuleSource;
  std::string Prompt;  // at most 160 characters
  std::string Line;    // at most 300 characters
  bool Unsubmitted = false;

  bool operator==(const Event&) const = default;
};

inline constexpr size_t kMaxEventLines = 2000;
inline constexpr size_t kMaxEventBytes = 262144;

class EventLog {
 public:
  // Adds the event as the newest line and drops the oldest beyond the caps.
  void Append(const Event& event);
  // The events decoded afresh, oldest first; lines that do not decode skipped.
  std::vector<Event> Events() const;
  // The file's bytes: every line followed by a line feed; empty for no lines.
  std::string Encode() const;
  // Replaces the log with the cleaned content of a team-events.jsonl.
  void Load(std::string_view bytes);

  // What a writer that holds the lines numbered [first, end) in its file
  // adds to it: the lines from end on, followed by a line feed each, while
  // the log still begins at first (nothing was trimmed since); otherwise
  // the whole log, which the file is then rewritten to. Lines are numbered
  // in the order they were kept, across loads.
  struct Tail {
    std::string Bytes;
    bool Whole = false;
    uint64_t First = 0;  // the numbers the file holds once Bytes are written
    uint64_t End = 0;
  };
  Tail Since(uint64_t first, uint64_t end) const;

 private:
  void trim();  // lock held

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  size_t size_ = 0;
  uint64_t first_ = 0;  // the number of lines_[0]
};

// The caps of a wake event applied to its agent-supplied fields.
Event cleanWake(Event event);

// One SendMessage call seen between panes.
struct Tap {
  base::Time Time;
  std::string From;
  std::string To;  // empty when no single pane was named
  std::string Tool;
  bool Understood = false;

  bool operator==(const Tap&) const = default;
};

inline constexpr size_t kMaxTaps = 200;

class TapLog {
 public:
  void Add(Tap tap);
  std::vector<Tap> Taps() const;
  uint64_t Rev() const;

 private:
  mutable std::mutex mu_;
  std::vector<Tap> taps_;
  uint64_t rev_ = 0;
};

std::string cleanTool(std::string_view name);

// Resolves the recipient an agent named in a SendMessage call to a pane id,
// empty when no single pane has that name.
using RecipientResolver = std::function<std::string(const std::string& recipient)>;

// The tap for a finished tool call of pane from, or false when the tool is not
// SendMessage. toolInput is the call's input as a JSON object text.
bool TapOf(const base::Time& now, const std::string& from, std::string_view tool,
           std::string_view toolInput, const RecipientResolver& resolve, Tap* out);

}  // namespace quillmoor::team

// What a window shows of one structured agent, built from the stream of its
// session updates: the conversation as entries of the shared Entry form, its
// plan, its usage, a one-word status and a one-line activity, and its open
// permission requests as cards.
//
// Everything the agent sends is cleaned (escape sequences, control and
// direction characters, invalid UTF-8) before it is kept, and the memory held
// stays within fixed budgets: old entries are dropped and old details trimmed.
// One lock guards a bridge; every operation holds it throughout and calls
// nothing outside the bridge but the clock and pure helpers, so updates from
// the protocol client's reader and snapshots from other threads never
// interleave.
//
//   auto b = std::make_shared<bridge::Bridge>(bridge::Config{});
//   cfg.Handler = bridge::MakeHandler(b, ask);   // ask waits for the user
//   b->TurnStart(prompt);
//   ... the client delivers updates ...
//   b->TurnEnd(stop_reason);
//   for (const auto& e : b->Snapshot()) draw(e);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "acp/client.h"
#include "acp/types.h"
#include "session/transcript/transcript.h"

namespace quillmoor::acp::bridge {

using Entry = session::transcript::Entry;
using Detail = session::transcript::Detail;

inline constexpr int64_t kDefaultDetailBudget = 64ll << 20;
inline constexpr int kDefaultMaxEntries = 10000;
inline constexpr int64_t kDefaultTextBudget = 64ll << 20;
// The most of one reply, reasoning, tool output or diff that is kept.
inline constexpr size_t kPieceLimit = 4u << 20;
// A diff longer than this goes to the detail store.
inline constexpr size_t kInlineDiff = 65536;
inline constexpr size_t kPlanRows = 100;
inline constexpr size_t kCardOptions = 16;

struct Config {
  std::function<std::chrono::system_clock::time_point()> Now;  // default: the system clock
  int64_t DetailBudget = 0;  // bytes kept outside the entries; default 64 MiB
  int MaxEntries = 0;        // default 10,000
  int64_t TextBudget = 0;    // bytes kept inside the entries; default 64 MiB
};

struct Usage {
  int64_t Used = 0;
  int64_t Size = 0;
  double Cost = 0;
  std::string Currency;
  bool operator==(const Usage&) const = default;
};

// "waiting", "working" or "idle".
using Status = std::string;
inline constexpr std::string_view kWaiting = "waiting";
inline constexpr std::string_view kWorking = "working";
inline constexpr std::string_view kIdle = "idle";

struct PlanRow {
  std::string Content;
  std::string Priority;
  std::string Status;
  bool operator==(const PlanRow&) const = default;
};

// An open permission request as a window shows it: every field cleaned and
// cut, the options under ids of their own (unique on the card).
struct Card {
  uint64_t Seq = 0;  // unique within the run, never 0, below 2^53
  std::string RequestID;
  std::string SessionID;
  std::string Tool;
  std::string Kind;
  std::string Summary;
  std::string File;
  std::string Command;
  std::vector<PermissionOption> Options;
};

class Bridge {
 public:
  explicit Bridge(Config cfg);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Applies one session update.
  void Update(const acp::Update& u);
  // Records the prompt and marks a turn in flight.
  void TurnStart(std::string_view prompt);
  // Ends the turn; "", "end_turn" add nothing, "cancelled" a notice "Turn
  // cancelled.", any other reason "Turn ended: " and the reason.
  void TurnEnd(std::string_view stop_reason);

  std::vector<Entry> Snapshot() const;
  // The full text and diff behind entry id ("eN"), when it holds either.
  std::optional<Detail> DetailOf(std::string_view id) const;
  std::vector<PlanRow> Plan() const;
  bridge::Usage UsageOf() const;
  int64_t Dropped() const;
  bridge::Status StatusOf() const;
  std::string Activity() const;

  // A copy of the oldest open card.
  std::optional<Card> Pending() const;
  // Adds a card (numbering it) and gives its number.
  uint64_t OpenCard(Card card);
  // Removes the card numbered seq, keeping the others' order.
  void CloseCard(uint64_t seq);

 private:
  struct Item;
  using Key = std::string;  // SHA-256 digest of a tool call id, 32 bytes

  void addLocked(Entry e, std::string merge);
  void closeMergeLocked();
  void pieceLocked(std::string_view kind, const std::optional<ContentBlock>& block);
  void toolLocked(const acp::Update& u);
  void setOutputLocked(Item& it, std::string output, std::string diff);
  void enforceLocked();
  void trimDetailLocked();
  Item* findLocked(uint64_t number);
  const Item* findLocked(uint64_t number) const;
  size_t indexOfLocked(uint64_t number) const;
  uint64_t hashLocked(std::string_view s) const;
  void recountInlineLocked(Item& it);

  mutable std::mutex mu_;
  Config cfg_;
  uint64_t seed_ = 0;
  std::vector<Item> items_;
  std::unordered_map<Key, uint64_t> tools_;  // digest -> entry number
  uint64_t counter_ = 0;
  bool in_turn_ = false;
  std::vector<Card> cards_;
  std::vector<PlanRow> plan_;
  bridge::Usage usage_;
  int64_t detail_bytes_ = 0;
  int64_t inline_bytes_ = 0;
  int64_t dropped_ = 0;
  uint64_t trim_from_ = 0;  // number of the oldest entry that may hold detail
};

// What the answer function gets: the request's withdrawal and the card; it
// gives the chosen shown option id, or "" for none.
using AnswerFunc = std::function<std::string(std::stop_token withdrawn, const Card& card)>;

// The card a permission request is shown as, and the map from the shown
// option ids to the agent's own (not yet numbered).
struct MadeCard {
  Card card;
  std::vector<std::pair<std::string, std::string>> ids;  // shown id -> agent's id
};
MadeCard MakeCard(const PermissionRequest& req);

// The protocol handler over a bridge: updates go to the bridge; a permission
// request opens a card, waits for answer, closes the card whatever happens
// and gives the agent's option id (or "" for the cancelled outcome).
std::shared_ptr<acp::Handler> MakeHandler(std::shared_ptr<Bridge> b, AnswerFunc answer);

// The next card number of this run.
uint64_t NextCardSeq();

// Agent text made safe to show and keep: invalid UTF-8 as U+FFFD; escape
// sequences, control characters but tab and line feed, and the invisible and
// direction characters removed.
std::string clean(std::string_view s);
// clean, then the first line, trimmed and cut to limit characters ("…").
std::string line(std::string_view s, size_t limit);

}  // namespace quillmoor::acp::bridge

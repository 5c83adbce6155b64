// Permission requests as cards, and the protocol handler over a bridge.

#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "acp/bridge/bridge.h"
#include "base/defer.h"
#include "base/json.h"
#include "base/random.h"

namespace quillmoor::acp::bridge {

namespace {

// The upper half of every card number of this run: odd, below 2^21, so that
// numbers of two runs differ and all stay below 2^53.
uint64_t cardBase() {
  // A function-local static is set up once, and threads that arrive meanwhile wait for it, so
  // every number of the run shares one base.
  static const uint64_t base = [] {
    uint32_t v = 0;
    if (auto b = base::TryRandomBytes(4); b && b->size() == 4) {
      // Without the cast a byte above 0x7F could be sign-extended and overwrite the higher bits.
      for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>((*b)[i]);
    } else {
      // With no random bytes to be had, the low 32 bits of the clock's nanosecond count take their
      // place.
      v = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
    }
    // For v = 0x200006 the mask leaves 6 and the forced low bit makes it 7, so the base is 7 times
    // 2^32. The forced bit also rules out a base of 0.
    return (static_cast<uint64_t>((v & 0x1FFFFF) | 1)) << 32;
  }();
  return base;
}

// Shared by every bridge of the process, so two bridges do not hand out the same number.
std::atomic<uint64_t> card_counter{0};

// Trailing slashes go first: "/tmp/a/" gives "a", while "/" alone gives an empty string.
std::string lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t at = path.rfind('/');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::string commandOf(std::string_view raw) {
  if (raw.empty()) return {};
  try {
    const auto j = base::Json::parse(raw);
    if (!j.is_object()) return {};
    const auto c = j.find("command");
    if (c == j.end() || !c->is_string()) return {};
    return line(c->get<std::string>(), 4096);
  } catch (...) {
    return {};
  }
}

class BridgeHandler final : public acp::Handler {
 public:
  BridgeHandler(std::shared_ptr<Bridge> b, AnswerFunc answer)
      : b_(std::move(b)), answer_(std::move(answer)) {}

  void Update(const acp::Update& u) override { b_->Update(u); }

  std::string Permission(std::stop_token withdrawn, const PermissionRequest& req) override {
    MadeCard made = MakeCard(req);
    // The bridge numbers its own copy of the card; the number is written back so that the answer
    // function sees the same Seq as Pending gives.
    const uint64_t seq = b_->OpenCard(made.card);
    made.card.Seq = seq;
    // No card outlives its request, however the wait ends.
    base::Defer close([&] { b_->CloseCard(seq); });
    // No bridge lock is held here, so updates keep flowing and the answer function may read the
    // bridge. An exception passes on to the caller after the card is closed.
    const std::string chosen = answer_ ? answer_(withdrawn, made.card) : std::string();
    if (chosen.empty()) return {};
    for (const auto& [shown, agent] : made.ids) {
      if (shown == chosen) return agent;
    }
    return {};
  }

 private:
  std::shared_ptr<Bridge> b_;
  AnswerFunc answer_;
};

}  // namespace

uint64_t NextCardSeq() {
  // fetch_add gives the old value, so the first card has 1 in its lower half.
  const uint64_t n = card_counter.fetch_add(1) + 1;
  return cardBase() | (n & 0xFFFFFFFFull);
}

MadeCard MakeCard(const PermissionRequest& req) {
  MadeCard m;
  Card& c = m.card;
  c.RequestID = line(req.RequestID, 64);
  c.SessionID = line(req.SessionID, 200);
  c.Tool = line(req.Call.Title, 200);
  c.Kind = line(req.Call.Kind, 40);
  // The limit counts the options accepted, not those looked at, so skipped ones take no place on
  // the card.
  for (size_t i = 0; i < req.Options.size() && c.Options.size() < kCardOptions; ++i) {
    const auto& o = req.Options[i];
    if (o.OptionID.empty()) continue;
    const size_t pos = i + 1;
    std::string shown = line(o.OptionID, 200);
    if (shown.empty()) shown = fmt::format("option-{}", pos);
    // Each round of the loop below appends the position once more, so the id grows until it
    // matches no earlier one.
    auto taken = [&](const std::string& id) {
      for (const auto& [s, a] : m.ids) {
        if (s == id) return true;
      }
      return false;
    };
    while (taken(shown)) shown += fmt::format("~{}", pos);
    m.ids.emplace_back(shown, o.OptionID);
    c.Options.push_back({shown, line(o.Name, 200), line(o.Kind, 40)});
  }
  c.Summary = line(c.Kind + ": " + c.Tool, 200);
  // Replaces the summary set above, which remains only for requests without a location.
  if (!req.Call.Locations.empty()) {
    c.File = line(req.Call.Locations.front().Path, 1024);
    c.Summary = line(c.Kind + " " + lastElement(c.File), 200);
  }
  c.Command = commandOf(req.Call.RawInput);
  return m;
}

uint64_t Bridge::OpenCard(Card card) {
  std::lock_guard lk(mu_);
  // Numbered under the lock, so the order in cards_ is also the order of the numbers.
  card.Seq = NextCardSeq();
  cards_.push_back(std::move(card));
  return cards_.back().Seq;
}

void Bridge::CloseCard(uint64_t seq) {
  std::lock_guard lk(mu_);
  // An unknown number removes nothing, so closing a card twice changes nothing.
  std::erase_if(cards_, [&](const Card& c) { return c.Seq == seq; });
}

std::optional<Card> Bridge::Pending() const {
  std::lock_guard lk(mu_);
  if (cards_.empty()) return std::nullopt;
  return cards_.front();
}

std::shared_ptr<acp::Handler> MakeHandler(std::shared_ptr<Bridge> b, AnswerFunc answer) {
  return std::make_shared<BridgeHandler>(std::move(b), std::move(answer));
}

}  // namespace quillmoor::acp::bridge

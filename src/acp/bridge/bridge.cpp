// The update bridge: entries, plan, usage, status and budgets.

#include "acp/bridge/bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/utf8.h"
#include "session/transcript/diff.h"
#include "session/transcript/stream.h"

namespace quillmoor::acp::bridge {

namespace {

constexpr std::string_view kMergeReply = "reply";
constexpr std::string_view kMergeThinking = "thinking";
// The user's own words as an agent replays them when it reopens a session.
constexpr std::string_view kMergePrompt = "prompt";
constexpr size_t kLongOutput = 4096;

std::string cut(std::string_view s) { return std::string(base::utf8::CutBytes(s, kPieceLimit)); }

// The raw 32-byte SHA-256 digest of an id, from the hexadecimal one.
std::string digest(std::string_view id) {
  const std::string hex = base::Sha256Hex(id);
  std::string out(32, '\0');
  for (size_t i = 0; i < 32; ++i)
    out[i] = static_cast<char>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
  return out;
}

int64_t inlineBytes(const Entry& e) {
  return static_cast<int64_t>(e.Markdown.size() + e.Diff.size() + e.Text.size() + e.Summary.size() +
                              e.Label.size());
}

// Appends piece to dst while dst stays within the piece limit; gives the
// bytes appended.
size_t appendCapped(std::string& dst, std::string_view piece) {
  if (dst.size() >= kPieceLimit) return 0;
  const std::string_view room = base::utf8::CutBytes(piece, kPieceLimit - dst.size());
  dst.append(room);
  return room.size();
}

// The text of a raw output value: nothing for absent or null, a JSON string's
// value, else the JSON text as received.
std::string rawOutputText(std::string_view raw) {
  const std::string t = base::TrimSpace(raw);
  if (t.empty() || t == "null") return {};
  if (t.front() == '"') {
    try {
      const auto j = base::Json::parse(t);
      if (j.is_string()) return j.get<std::string>();
    } catch (...) {
    }
  }
  return std::string(raw);
}

std::string toolStatus(std::string_view s) {
  if (s == "pending" || s == "in_progress") return "running";
  if (s == "completed") return "ok";
  if (s == "failed") return "error";
  return {};
}

}  // namespace

struct Bridge::Item {
  Entry entry;
  std::string detail_text;
  std::string detail_diff;
  int64_t detail_bytes = 0;
  int64_t inline_bytes = 0;
  uint64_t number = 0;
  std::string tool_key;
  bool registered = false;
  std::string merge;
  // The change key of the last output taken in.
  bool has_change = false;
  size_t out_len = 0;
  uint64_t out_hash = 0;
  size_t diff_len = 0;
  uint64_t diff_hash = 0;
  std::string change_status;
};

Bridge::Bridge(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.Now) cfg_.Now = [] { return std::chrono::system_clock::now(); };
  if (cfg_.DetailBudget <= 0) cfg_.DetailBudget = kDefaultDetailBudget;
  if (cfg_.MaxEntries <= 0) cfg_.MaxEntries = kDefaultMaxEntries;
  if (cfg_.TextBudget <= 0) cfg_.TextBudget = kDefaultTextBudget;
  while (seed_ == 0) {
    const std::string b = base::RandomBytes(8);
    for (unsigned char c : b) seed_ = seed_ << 8 | c;
  }
}

Bridge::~Bridge() = default;

uint64_t Bridge::hashLocked(std::string_view s) const {
  // FNV-1a from the bridge's own seed: only equality of keys matters.
  uint64_t h = seed_ ^ 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

size_t Bridge::indexOfLocked(uint64_t number) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), number,
                             [](const Item& a, uint64_t n) { return a.number < n; });
  return static_cast<size_t>(it - items_.begin());
}

Bridge::Item* Bridge::findLocked(uint64_t number) {
  const size_t i = indexOfLocked(number);
  return i < items_.size() && items_[i].number == number ? &items_[i] : nullptr;
}

const Bridge::Item* Bridge::findLocked(uint64_t number) const {
  const size_t i = indexOfLocked(number);
  return i < items_.size() && items_[i].number == number ? &items_[i] : nullptr;
}

void Bridge::addLocked(Entry e, std::string merge) {
  ++counter_;
  e.ID = "e" + std::to_string(counter_);
  e.Ts = base::FormatRFC3339Seconds(base::Time::FromSysUTC(cfg_.Now()));
  Item it;
  it.entry = std::move(e);
  it.number = counter_;
  it.merge = std::move(merge);
  it.inline_bytes = inlineBytes(it.entry);
  inline_bytes_ += it.inline_bytes;
  items_.push_back(std::move(it));
}

void Bridge::closeMergeLocked() {
  if (!items_.empty()) items_.back().merge.clear();
}

void Bridge::recountInlineLocked(Item& it) {
  const int64_t now = inlineBytes(it.entry);
  inline_bytes_ += now - it.inline_bytes;
  it.inline_bytes = now;
}

void Bridge::Update(const acp::Update& u) {
  std::lock_guard lk(mu_);
  if (u.Kind == "agent_message_chunk") {
    pieceLocked(kMergeReply, u.Content);
  } else if (u.Kind == "agent_thought_chunk") {
    pieceLocked(kMergeThinking, u.Content);
  } else if (u.Kind == "user_message_chunk") {
    pieceLocked(kMergePrompt, u.Content);
  } else if (u.Kind == "tool_call" || u.Kind == "tool_call_update") {
    toolLocked(u);
  } else if (u.Kind == "plan") {
    plan_.clear();
    for (size_t i = 0; i < u.Plan.size() && i < kPlanRows; ++i) {
      plan_.push_back(
          {line(u.Plan[i].Content, 200), line(u.Plan[i].Priority, 40), line(u.Plan[i].Status, 40)});
    }
  } else if (u.Kind == "usage_update") {
    if (u.Used) usage_.Used = *u.Used;
    if (u.Size) usage_.Size = *u.Size;
    if (u.UsageCost && std::isfinite(u.UsageCost->Amount)) {
      usage_.Cost = u.UsageCost->Amount;
      usage_.Currency = line(u.UsageCost->Currency, 16);
    }
  } else {
    return;
  }
  enforceLocked();
}

void Bridge::pieceLocked(std::string_view kind, const std::optional<ContentBlock>& block) {
  if (!block) return;
  std::string text;
  if (block->Type == "text") {
    text = clean(base::utf8::CutBytes(block->Text, kPieceLimit));
  } else if (!block->Type.empty()) {
    text = "[" + line(block->Type, 40) + "]";
  }
  if (text.empty()) return;
  if (items_.empty() || items_.back().merge != kind) {
    closeMergeLocked();
    Entry e;
    e.Kind = std::string(kind);
    addLocked(std::move(e), std::string(kind));
  }
  Item& it = items_.back();
  if (kind == kMergePrompt) {
    appendCapped(it.entry.Text, text);
    recountInlineLocked(it);
    return;
  }
  if (kind == kMergeReply) {
    appendCapped(it.entry.Markdown, text);
    recountInlineLocked(it);
    return;
  }
  it.entry.Chars += static_cast<int64_t>(base::utf8::RuneCount(text));
  it.entry.HasDetail = true;
  const size_t added = appendCapped(it.detail_text, text);
  it.detail_bytes += static_cast<int64_t>(added);
  detail_bytes_ += static_cast<int64_t>(added);
  trim_from_ = std::min(trim_from_ == 0 ? it.number : trim_from_, it.number);
  trimDetailLocked();
}

void Bridge::toolLocked(const acp::Update& u) {
  Item* it = nullptr;
  std::string key;
  if (!u.ToolCallID.empty()) {
    key = digest(u.ToolCallID);
    if (auto f = tools_.find(key); f != tools_.end()) {
      // The first announcement of a call wins.
      if (u.Kind == "tool_call") return;
      it = findLocked(f->second);
    }
  }
  if (!it) {
    closeMergeLocked();
    Entry e;
    e.Kind = "tool";
    e.Name = "tool";
    e.Label = "tool";
    e.Status = "running";
    addLocked(std::move(e), "");
    it = &items_.back();
    if (!key.empty()) {
      it->tool_key = key;
      it->registered = true;
      tools_[key] = it->number;
    }
  }
  if (!u.ToolKind.empty()) it->entry.Name = line(u.ToolKind, 40);
  if (!u.Title.empty()) it->entry.Label = line(u.Title, 200);
  if (const std::string st = toolStatus(u.Status); !st.empty() && st != it->entry.Status) {
    it->entry.Status = st;
  }
  const bool has_raw = !base::TrimSpace(u.RawOutput).empty();
  if (!u.Contents.empty() || has_raw) {
    std::string diff;
    std::vector<std::string> texts;
    for (const auto& c : u.Contents) {
      if (c.Type == "diff") {
        const std::string path = line(c.Path, 1024);
        const std::string now = clean(base::utf8::CutBytes(c.NewText, kPieceLimit));
        std::string d = c.OldText
                            ? session::transcript::EditDiff(
                                  path, clean(base::utf8::CutBytes(*c.OldText, kPieceLimit)), now)
                            : session::transcript::WriteDiff(path, now);
        if (d.empty()) continue;
        if (!diff.empty() && diff.back() != '\n') diff += '\n';
        diff += d;
      } else if (c.Type == "content" && c.Content && c.Content->Type == "text" &&
                 !c.Content->Text.empty()) {
        texts.push_back(c.Content->Text);
      }
    }
    std::string output = texts.empty() ? rawOutputText(u.RawOutput) : base::Join(texts, "\n");
    output = clean(base::utf8::CutBytes(output, kPieceLimit));
    diff = cut(diff);
    const uint64_t oh = hashLocked(output), dh = hashLocked(diff);
    if (!(it->has_change && it->out_len == output.size() && it->out_hash == oh &&
          it->diff_len == diff.size() && it->diff_hash == dh &&
          it->change_status == it->entry.Status)) {
      it->has_change = true;
      it->out_len = output.size();
      it->out_hash = oh;
      it->diff_len = diff.size();
      it->diff_hash = dh;
      it->change_status = it->entry.Status;
      const uint64_t number = it->number;
      setOutputLocked(*it, std::move(output), std::move(diff));
      it = findLocked(number);
    }
  }
  if (it) recountInlineLocked(*it);
}

void Bridge::setOutputLocked(Item& it, std::string output, std::string diff) {
  detail_bytes_ -= it.detail_bytes;
  it.detail_bytes = 0;
  it.detail_text.clear();
  it.detail_diff.clear();
  it.entry.Summary.clear();
  it.entry.Diff.clear();
  it.entry.HasDetail = false;
  if (!diff.empty()) {
    if (diff.size() > kInlineDiff) {
      it.entry.Summary = session::transcript::DiffSummary(diff);
      it.entry.HasDetail = true;
      it.detail_diff = std::move(diff);
    } else {
      it.entry.Diff = std::move(diff);
    }
  }
  if (!output.empty() && !(!it.entry.Diff.empty() && it.entry.Status == "ok")) {
    auto [summary, more] = session::transcript::SummarizeToolOutput(output);
    if (it.entry.Summary.empty()) it.entry.Summary = std::move(summary);
    if (more || output.size() > kLongOutput) {
      it.entry.HasDetail = true;
      it.detail_text = std::move(output);
    }
  }
  it.detail_bytes = static_cast<int64_t>(it.detail_text.size() + it.detail_diff.size());
  detail_bytes_ += it.detail_bytes;
  recountInlineLocked(it);
  if (it.detail_bytes > 0) {
    trim_from_ = std::min(trim_from_ == 0 ? it.number : trim_from_, it.number);
    trimDetailLocked();
  }
}

void Bridge::trimDetailLocked() {
  if (detail_bytes_ <= cfg_.DetailBudget) return;
  size_t i = indexOfLocked(trim_from_);
  for (; i < items_.size() && detail_bytes_ > cfg_.DetailBudget; ++i) {
    Item& it = items_[i];
    if (it.detail_bytes == 0 && it.detail_text.empty() && it.detail_diff.empty()) continue;
    detail_bytes_ -= it.detail_bytes;
    it.detail_bytes = 0;
    it.detail_text.clear();
    it.detail_text.shrink_to_fit();
    it.detail_diff.clear();
    it.detail_diff.shrink_to_fit();
    it.entry.HasDetail = false;
  }
  trim_from_ = i < items_.size() ? items_[i].number : counter_ + 1;
}

void Bridge::enforceLocked() {
  auto dropUntil = [&](auto over) {
    if (!over()) return;
    std::vector<Item> kept;
    kept.reserve(items_.size());
    const size_t last = items_.size() - 1;
    for (size_t i = 0; i < items_.size(); ++i) {
      Item& it = items_[i];
      if (i != last && it.entry.Kind != "prompt" && over()) {
        detail_bytes_ -= it.detail_bytes;
        inline_bytes_ -= it.inline_bytes;
        if (it.registered) tools_.erase(it.tool_key);
        ++dropped_;
        continue;
      }
      kept.push_back(std::move(it));
    }
    items_ = std::move(kept);
  };
  const int64_t max = cfg_.MaxEntries;
  if (static_cast<int64_t>(items_.size()) > max) {
    // count tracks what would remain while walking.
    int64_t remain = static_cast<int64_t>(items_.size());
    const int64_t target = max - max / 10;
    std::vector<Item> kept;
    kept.reserve(items_.size());
    const size_t last = items_.size() - 1;
    for (size_t i = 0; i < items_.size(); ++i) {
      Item& it = items_[i];
      if (i != last && it.entry.Kind != "prompt" && remain > target) {
        detail_bytes_ -= it.detail_bytes;
        inline_bytes_ -= it.inline_bytes;
        if (it.registered) tools_.erase(it.tool_key);
        ++dropped_;
        --remain;
        continue;
      }
      kept.push_back(std::move(it));
    }
    items_ = std::move(kept);
  }
  const int64_t text_target = cfg_.TextBudget - cfg_.TextBudget / 10;
  if (inline_bytes_ > cfg_.TextBudget) dropUntil([&] { return inline_bytes_ > text_target; });
}

void Bridge::TurnStart(std::string_view prompt) {
  std::lock_guard lk(mu_);
  closeMergeLocked();
  Entry e;
  e.Kind = "prompt";
  e.Text = std::string(prompt);
  addLocked(std::move(e), "");
  in_turn_ = true;
  enforceLocked();
}

void Bridge::TurnEnd(std::string_view reason) {
  std::lock_guard lk(mu_);
  in_turn_ = false;
  closeMergeLocked();
  if (!reason.empty() && reason != "end_turn") {
    Entry e;
    e.Kind = "notice";
    e.Text =
        reason == "cancelled" ? std::string("Turn cancelled.") : "Turn ended: " + line(reason, 200);
    addLocked(std::move(e), "");
  }
  enforceLocked();
}

std::vector<Entry> Bridge::Snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<Entry> out;
  out.reserve(items_.size());
  for (const auto& it : items_) out.push_back(it.entry);
  return out;
}

std::optional<Detail> Bridge::DetailOf(std::string_view id) const {
  if (id.size() < 2 || id[0] != 'e') return std::nullopt;
  uint64_t n = 0;
  for (char c : id.substr(1)) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  std::lock_guard lk(mu_);
  const Item* it = findLocked(n);
  if (!it || (it->detail_text.empty() && it->detail_diff.empty())) return std::nullopt;
  Detail d;
  d.Text = it->detail_text;
  d.Diff = it->detail_diff;
  return d;
}

std::vector<PlanRow> Bridge::Plan() const {
  std::lock_guard lk(mu_);
  return plan_;
}

Usage Bridge::UsageOf() const {
  std::lock_guard lk(mu_);
  return usage_;
}

int64_t Bridge::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

Status Bridge::StatusOf() const {
  std::lock_guard lk(mu_);
  if (!cards_.empty()) return std::string(kWaiting);
  return std::string(in_turn_ ? kWorking : kIdle);
}

std::string Bridge::Activity() const {
  std::lock_guard lk(mu_);
  if (!cards_.empty()) return "waiting for permission: " + cards_.front().Tool;
  if (!in_turn_) return {};
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->entry.Kind == "tool" && it->entry.Status == "running") return it->entry.Label;
  }
  return {};
}

}  // namespace quillmoor::acp::bridge

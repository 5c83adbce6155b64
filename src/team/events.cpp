/*
 * Keeps the two bounded logs of agent mail. Events are held as encoded JSON lines: Append encodes
 * and trims, Events decodes them again, and Load filters stored bytes and re-encodes what it
 * accepts. The lines carry running numbers, starting at first_, which let Since tell a file writer
 * whether to append or to rewrite everything. TapOf turns a tool call into a Tap, and TapLog keeps
 * the latest ones with a revision counter.
 */
#include "team/events.h"

#include "base/json.h"
#include "base/json_fields.h"
#include "hooks/send_message.h"
#include "team/text.h"

namespace quillmoor::team {

namespace {

// Empty strings and a false flag are left out; decodeEvent then leaves those fields at their
// defaults.
base::Json encodeEvent(const Event& e) {
  base::Json j = base::Json::object();
  j["kind"] = e.Kind;
  j["id"] = e.ID;
  j["time"] = base::FormatRFC3339(e.Time);
  auto opt = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("from", e.From);
  opt("to", e.To);
  opt("state", e.State);
  opt("pane", e.Pane);
  opt("agent", e.Agent);
  opt("rule", e.Rule);
  opt("ruleSource", e.RuleSource);
  opt("prompt", e.Prompt);
  opt("line", e.Line);
  if (e.Unsubmitted) j["unsubmitted"] = true;
  return j;
}

// Writes to out only on success. A missing time is accepted, a malformed one rejects the line.
bool decodeEvent(std::string_view line, Event* out) {
  auto v = base::Parse(line);
  if (!v || !v->is_object()) return false;
  Event e;
  base::Error err;
  std::string time;
  if (auto st = base::DecodeFields(*v, {{"kind", base::StringField(e.Kind)},
                                        {"id", base::IntField(e.ID)},
                                        {"time", base::StringField(time)},
                                        {"from", base::StringField(e.From)},
                                        {"to", base::StringField(e.To)},
                                        {"state", base::StringField(e.State)},
                                        {"pane", base::StringField(e.Pane)},
                                        {"agent", base::StringField(e.Agent)},
                                        {"rule", base::StringField(e.Rule)},
                                        {"ruleSource", base::StringField(e.RuleSource)},
                                        {"prompt", base::StringField(e.Prompt)},
                                        {"line", base::StringField(e.Line)},
                                        {"unsubmitted", base::BoolField(e.Unsubmitted)}});
      !st && err.ok()) {
    err = st.error();
  }
  if (err) return false;
  if (!time.empty()) {
    auto t = base::ParseRFC3339(time);
    if (!t) return false;
    e.Time = *t;
  }
  *out = std::move(e);
  return true;
}

}  // namespace

Event cleanWake(Event e) {
  e.Pane = CleanLine(e.Pane, 64);
  e.Agent = CleanLine(e.Agent, 64);
  e.Rule = CleanLine(e.Rule, 64);
  e.RuleSource = CleanLine(e.RuleSource, 64);
  e.Prompt = CleanLine(e.Prompt, 160);
  e.Line = CleanLine(e.Line, 300);
  return e;
}

// Encoding happens before the lock is taken, and an event that cannot be encoded is dropped
// without a report.
void EventLog::Append(const Event& event) {
  std::string line;
  try {
    line = base::MarshalCompact(encodeEvent(event));
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard lock(mu_);
  // The extra byte is the line feed, so size_ equals the length of what Encode returns.
  size_ += line.size() + 1;
  lines_.push_back(std::move(line));
  trim();
}

// Drops from the front until both caps hold: at 2001 short lines one goes and first_ rises by one.
// A newest line that exceeds the byte cap by itself empties the log.
void EventLog::trim() {
  size_t drop = 0;
  size_t size = size_;
  while (drop < lines_.size() && (lines_.size() - drop > kMaxEventLines || size > kMaxEventBytes)) {
    size -= lines_[drop].size() + 1;
    ++drop;
  }
  if (drop == 0) return;
  first_ += drop;
  lines_ = std::vector<std::string>(lines_.begin() + static_cast<ptrdiff_t>(drop), lines_.end());
  size_ = size;
}

std::vector<Event> EventLog::Events() const {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    // Copies under the lock and decodes after it, so slow parsing does not hold up Append.
    lines = lines_;
  }
  std::vector<Event> out;
  for (const auto& l : lines) {
    Event e;
    if (decodeEvent(l, &e)) out.push_back(std::move(e));
  }
  return out;
}

std::string EventLog::Encode() const {
  std::lock_guard lock(mu_);
  std::string out;
  out.reserve(size_);
  for (const auto& l : lines_) {
    out += l;
    out.push_back('\n');
  }
  return out;
}

// Parses everything before locking, then swaps the result in. Numbering skips one past the old
// end, so it changes even if the log was empty: a writer holding [0, 0) must rewrite its file, not
// append.
void EventLog::Load(std::string_view bytes) {
  std::vector<std::string> kept;
  size_t size = 0;
  for (const auto& line : base::Split(bytes, "\n")) {
    Event e;
    if (!decodeEvent(line, &e)) continue;
    if (e.ID <= 0) continue;
    if (e.Kind != "message" && e.Kind != "delivery" && e.Kind != "wake") continue;
    if (e.Kind == "wake") e = cleanWake(std::move(e));
    // Written again in the program's own form: unknown keys and spacing gone.
    std::string own;
    try {
      own = base::MarshalCompact(encodeEvent(e));
    } catch (const std::exception&) {
      continue;
    }
    size += own.size() + 1;
    kept.push_back(std::move(own));
  }
  std::lock_guard lock(mu_);
  // Numbered after every line held before, so that no writer takes the
  // loaded lines for the ones its file holds.
  first_ += lines_.size() + 1;
  lines_ = std::move(kept);
  size_ = size;
  trim();
}

EventLog::Tail EventLog::Since(uint64_t first, uint64_t end) const {
  std::lock_guard lock(mu_);
  Tail t;
  const uint64_t last = first_ + lines_.size();
  t.First = first_;
  t.End = last;
  size_t from = 0;
  if (first == first_ && end >= first_ && end <= last) {
    from = static_cast<size_t>(end - first_);
  } else {
    t.Whole = true;
  }
  size_t n = 0;
  for (size_t i = from; i < lines_.size(); ++i) n += lines_[i].size() + 1;
  t.Bytes.reserve(n);
  for (size_t i = from; i < lines_.size(); ++i) {
    t.Bytes += lines_[i];
    t.Bytes.push_back('\n');
  }
  return t;
}

std::string cleanTool(std::string_view name) { return CleanLine(name, 64); }

void TapLog::Add(Tap tap) {
  tap.Tool = cleanTool(tap.Tool);
  if (!tap.Understood) tap.To.clear();
  std::lock_guard lock(mu_);
  taps_.push_back(std::move(tap));
  if (taps_.size() > kMaxTaps) {
    taps_ = std::vector<Tap>(taps_.end() - static_cast<ptrdiff_t>(kMaxTaps), taps_.end());
  }
  // Counts every Add, so a change shows even when the list stays at its cap.
  ++rev_;
}

std::vector<Tap> TapLog::Taps() const {
  std::lock_guard lock(mu_);
  return taps_;
}

uint64_t TapLog::Rev() const {
  std::lock_guard lock(mu_);
  return rev_;
}

// Still returns true when the recipient cannot be read; the tap then has Understood false and To
// empty. When it returns false, out is untouched.
bool TapOf(const base::Time& now, const std::string& from, std::string_view tool,
           std::string_view toolInput, const RecipientResolver& resolve, Tap* out) {
  if (!hooks::IsSendMessage(tool)) return false;
  Tap t;
  t.Time = now;
  t.From = from;
  t.Tool = std::string(tool);
  if (auto who = hooks::SendMessageRecipient(toolInput)) {
    t.Understood = true;
    // Calling an empty std::function throws, so without a resolver To stays empty.
    if (resolve) t.To = resolve(*who);
  }
  *out = std::move(t);
  return true;
}

}  // namespace quillmoor::team

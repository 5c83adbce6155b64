// The live view of one chat session: its transcript read as it grows, one
// entry per prompt, reply and tool result, emptied when the user clears the
// conversation.

#include <cmath>
#include <mutex>
#include <unordered_map>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "session/transcript/chat.h"
#include "session/transcript/internal.h"
#include "session/transcript/stream.h"

namespace quillmoor::session::transcript {

namespace {

// Numeric times above this are milliseconds, below it seconds.
constexpr double kMillisFrom = 100'000'000'000.0;

// Outputs of the chat agent's tools that say the call did not succeed.
constexpr std::string_view kChatFailures[] = {
    "the tool failed:",          "not run:",
    "there is no tool called",   "the user did not answer",
    "the user stopped the turn", "the user declined this",
};

// The members of a transcript line the live view reads; false when the line
// is not an object of them.
struct ChatViewLine {
  std::string type, text, tool, call;
  // Points into the parsed line, so it is valid only while that Json lives; applyLine keeps it for
  // its whole body.
  const base::Json* ts = nullptr;
};

// The type of ts is not checked here: a line with an odd time is still shown, and chatTimestamp
// turns that time into "".
bool decodeChatViewLine(const base::Json& v, ChatViewLine* l) {
  if (!v.is_object()) return false;
  if (!base::GetString(v, "type", l->type) || !base::GetString(v, "text", l->text) ||
      !base::GetString(v, "tool", l->tool) || !base::GetString(v, "call", l->call)) {
    return false;
  }
  l->ts = base::Find(v, "ts");
  return true;
}

// Any of the Stream name rules: not empty, not "." or "..", no "/".
bool plainName(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos;
}

}  // namespace

// Strings pass through unchanged and numbers are scaled by size: 1700000000 is taken as seconds,
// while 1700000000123 is above kMillisFrom and gives 1700000000 seconds and 123000000 nanoseconds.
std::string chatTimestamp(const base::Json* ts) {
  if (ts == nullptr) return "";
  if (ts->is_string()) return ts->get<std::string>();
  if (!ts->is_number()) return "";
  base::Time t;
  t.offset_sec = 0;
  if (ts->is_number_float()) {
    const double v = ts->get<double>();
    // Has to come before the casts, since converting a double that int64_t cannot hold is
    // undefined; 9e18 lies just below its maximum.
    if (!std::isfinite(v) || std::fabs(v) > 9e18) return "";
    if (v > kMillisFrom) {
      const auto ms = static_cast<int64_t>(v);
      t.unix_sec = ms / 1000;
      t.nsec = static_cast<int32_t>(ms % 1000) * 1'000'000;
    } else {
      // The fraction is dropped: 1700000000.75 becomes 1700000000.
      t.unix_sec = static_cast<int64_t>(v);
      t.nsec = 0;
    }
  } else {
    // Clamping before the cast keeps a huge unsigned value from turning negative. INT64_MAX then
    // counts as milliseconds, 9223372036854775 seconds, which the range check below turns into "".
    const int64_t v = ts->is_number_unsigned()
                          ? static_cast<int64_t>(std::min<uint64_t>(ts->get<uint64_t>(), INT64_MAX))
                          : ts->get<int64_t>();
    // Negative values take the seconds branch, so the remainder below is 0 to 999 and its
    // nanoseconds fit in int32_t.
    if (v > static_cast<int64_t>(kMillisFrom)) {
      t.unix_sec = v / 1000;
      t.nsec = static_cast<int32_t>(v % 1000) * 1'000'000;
    } else {
      t.unix_sec = v;
      t.nsec = 0;
    }
  }
  // A time a file of ours never holds (before year 1, after year 9999) is no
  // time: written out it would be no date, or overflow the date's arithmetic.
  constexpr int64_t kYear1 = -62135596800, kYear10000 = 253402300800;
  if (t.unix_sec < kYear1 || t.unix_sec >= kYear10000) return "";
  return base::FormatRFC3339(t);
}

std::string chatToolLabel(const std::string& tool, const std::string& call) {
  std::string_view arg = call;
  // The call may repeat the tool's name: "read_file" with "read_file a.txt" leaves "a.txt" and
  // gives "Read a.txt". A call without that prefix is used whole.
  if (!tool.empty() && base::HasPrefix(arg, tool)) arg.remove_prefix(tool.size());
  const std::string a = base::TrimSpace(arg);
  if (tool == "glob" || tool == "grep") return "Searched for " + a;
  if (tool == "list_dir") return a.empty() ? "Listed the directory" : "Listed " + a;
  if (tool == "edit_file") return "Edited " + a;
  if (tool == "read_file") return "Read " + a;
  if (tool == "write_file") return "Wrote " + a;
  if (tool == "run_command") return "Ran " + a;
  return a.empty() ? tool : tool + " " + a;
}

namespace {

class chatStream final : public Stream {
 public:
  explicit chatStream(std::string session_id) : sessionID_(std::move(session_id)) {}

  // Takes no lock of its own: RefreshEach locks mu_, and a std::mutex must not be locked twice by
  // one thread.
  std::vector<Entry> Refresh() override {
    std::vector<Entry> out;
    RefreshEach([&](Entry&& e) { out.push_back(std::move(e)); });
    return out;
  }

  // The callback runs with mu_ held, so it must not call back into the same stream.
  void RefreshEach(const std::function<void(Entry&&)>& each) override {
    std::lock_guard lock(mu_);
    // The path is worked out on the first refresh and kept. When chatsDir fails it stays empty,
    // and the next refresh tries again.
    if (path_.empty()) {
      auto dir = chatsDir();
      if (!dir) return;
      path_ = base::JoinPath(*dir, sessionID_ + ".jsonl");
    }
    std::vector<Entry> made;
    readAppended(path_, offset_, lines_, [&](std::string_view line) {
      applyLine(line, made);
      // Entries are handed on line by line, and made is emptied so that the next line does not
      // deliver them again.
      for (auto& e : made) each(std::move(e));
      made.clear();
    });
  }

  std::vector<Entry> Snapshot() override {
    std::lock_guard lock(mu_);
    return entries_;
  }

  int EntryCount() override {
    std::lock_guard lock(mu_);
    return static_cast<int>(entries_.size());
  }

  std::optional<Detail> DetailOf(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = detail_.find(id);
    if (it == detail_.end()) return std::nullopt;
    return it->second;
  }

  bool Reset() override {
    std::lock_guard lock(mu_);
    // Reading the flag clears it, so several clears between two calls are reported as one.
    return std::exchange(resetPending_, false);
  }

  void SetLight(bool on) override {
    std::lock_guard lock(mu_);
    if (on == light_) return;
    entries_.clear();
    detail_.clear();
    // Going light keeps the position and numbering, so reading goes on where it was. Leaving light
    // rewinds to the start: the next refresh delivers the transcript again, numbered from c0, and
    // refills the entries and details dropped meanwhile.
    if (!on) {
      offset_ = 0;
      lines_.clear();
      seq_ = 0;
      resetPending_ = false;
    }
    light_ = on;
  }

 private:
  // Adds at most one entry to out; the caller holds mu_. Lines that do not decode, blank prompts
  // and replies, and other types return before seq_ is touched, so they use up no id.
  void applyLine(std::string_view text, std::vector<Entry>& out) {
    auto v = base::Parse(text);
    if (!v) return;
    ChatViewLine l;
    if (!decodeChatViewLine(*v, &l)) return;
    Entry e;
    if (l.type == "user" || l.type == "assistant") {
      std::string said = base::TrimSpace(l.text);
      if (said.empty()) return;
      if (l.type == "user") {
        e.Kind = "prompt";
        e.Text = std::move(said);
      } else {
        e.Kind = "reply";
        e.Markdown = std::move(said);
      }
    } else if (l.type == "tool") {
      e.Kind = "tool";
      e.Name = l.tool;
      e.Label = chatToolLabel(l.tool, l.call);
      e.Status = "ok";
      for (auto prefix : kChatFailures) {
        if (base::HasPrefix(l.text, prefix)) e.Status = "error";
      }
      auto [summary, more] = SummarizeToolOutput(l.text);
      e.Summary = std::move(summary);
      e.HasDetail = more;
    } else if (l.type == "clear") {
      // seq_ runs on, so ids do not repeat after a clear: if c4 was the last before it, the next
      // is c5. Entries already handed out are not called back; Reset tells the consumer to drop
      // them.
      entries_.clear();
      detail_.clear();
      resetPending_ = true;
      return;
    } else {
      return;
    }
    e.ID = "c" + std::to_string(seq_++);
    e.Ts = chatTimestamp(l.ts);
    // In light mode the entry is numbered and handed out but not kept, so Snapshot, EntryCount and
    // DetailOf find nothing.
    if (!light_) {
      if (e.HasDetail)
        detail_[e.ID] = Detail{.Text = l.text, .Diff = {}, .Entries = {}, .Data = {}};
      // Stored as a copy, because e itself is moved into out below.
      entries_.push_back(e);
    }
    out.push_back(std::move(e));
  }

  std::mutex mu_;
  const std::string sessionID_;
  std::string path_;
  int64_t offset_ = 0;
  LineCarry lines_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, Detail> detail_;
  int seq_ = 0;
  bool resetPending_ = false;
  bool light_ = false;
};

}  // namespace

std::unique_ptr<Stream> Chat::OpenStream(const agent::Spec&, const std::string& id) const {
  // Only the name is checked; the file is first looked for on a refresh, so a session can be
  // opened before its transcript exists.
  if (!plainName(id)) return nullptr;
  return std::make_unique<chatStream>(id);
}

}  // namespace quillmoor::session::transcript

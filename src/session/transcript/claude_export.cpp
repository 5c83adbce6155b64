// The export follower: a Claude Code conversation as an ordered stream of
// steps, read incrementally. Each poll opens the file, reads what was
// appended since the last one in 256 KiB positional reads and closes it
// again, so the follower never holds a file Claude Code may replace. A file
// that shrank, or one that turned up again after it vanished, is reported as
// replaced instead of being read on from the old position. At most 8 MiB of
// one line is ever held.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <deque>
#include <unordered_map>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "session/transcript/claude.h"
#include "session/transcript/internal.h"

namespace quillmoor::session::transcript {

const base::Error kErrNoConversation = base::NewSentinel("no stored conversation to export");
const base::Error kErrReplaced = base::NewSentinel("the stored conversation was replaced");
const base::Error kErrUnreadable = base::NewSentinel("could not read the stored conversation");

namespace {

constexpr size_t kFollowRead = 256 * 1024;
constexpr std::string_view kInterruptedPrompt = "[Request interrupted by user";

base::Error unreadable(const base::Error& cause) {
  return base::Error::Wrap(fmt::format("{}: {}", kErrUnreadable.Text(), cause.Text()),
                           kErrUnreadable);
}

// The members of one line the follower reads; false when the line is not an
// object or a member has the wrong type.
struct ExportLine {
  std::string type, timestamp, subtype, aiTitle, gitBranch, cwd, version;
  bool isSidechain = false, isMeta = false, isCompactSummary = false,
       isVisibleInTranscriptOnly = false;
  std::string trigger;
  double preTokens = 0, postTokens = 0;
  std::string originKind;
  std::string messageID, model, stopReason;
  std::optional<ExportUsage> usage;
  const base::Json* content = nullptr;
};

bool optionalCount(const base::Json& usage, std::string_view key, std::optional<int64_t>& out) {
  const base::Json* v = base::Find(usage, key);
  if (v == nullptr || v->is_null()) return true;
  int64_t n = 0;
  if (!base::GetInt(usage, key, n)) return false;
  if (n >= 0) out = n;  // a negative count counts as absent
  return true;
}

bool decodeExportLine(const base::Json& v, ExportLine* l) {
  if (!base::GetString(v, "type", l->type) || !base::GetString(v, "timestamp", l->timestamp) ||
      !base::GetString(v, "subtype", l->subtype) || !base::GetString(v, "aiTitle", l->aiTitle) ||
      !base::GetString(v, "gitBranch", l->gitBranch) || !base::GetString(v, "cwd", l->cwd) ||
      !base::GetString(v, "version", l->version) ||
      !base::GetBool(v, "isSidechain", l->isSidechain) || !base::GetBool(v, "isMeta", l->isMeta) ||
      !base::GetBool(v, "isCompactSummary", l->isCompactSummary) ||
      !base::GetBool(v, "isVisibleInTranscriptOnly", l->isVisibleInTranscriptOnly)) {
    return false;
  }
  if (const base::Json* m = base::Find(v, "compactMetadata"); m != nullptr && !m->is_null()) {
    if (!m->is_object() || !base::GetString(*m, "trigger", l->trigger) ||
        !base::GetDouble(*m, "preTokens", l->preTokens) ||
        !base::GetDouble(*m, "postTokens", l->postTokens)) {
      return false;
    }
  }
  if (const base::Json* o = base::Find(v, "origin"); o != nullptr && !o->is_null()) {
    if (!o->is_object() || !base::GetString(*o, "kind", l->originKind)) return false;
  }
  if (const base::Json* m = base::Find(v, "message"); m != nullptr && !m->is_null()) {
    if (!m->is_object() || !base::GetString(*m, "id", l->messageID) ||
        !base::GetString(*m, "model", l->model) ||
        !base::GetString(*m, "stop_reason", l->stopReason)) {
      return false;
    }
    if (const base::Json* u = base::Find(*m, "usage"); u != nullptr && !u->is_null()) {
      if (!u->is_object()) return false;
      ExportUsage got;
      if (!optionalCount(*u, "input_tokens", got.InputTokens) ||
          !optionalCount(*u, "output_tokens", got.OutputTokens) ||
          !optionalCount(*u, "cache_creation_input_tokens", got.CacheCreationInputTokens) ||
          !optionalCount(*u, "cache_read_input_tokens", got.CacheReadInputTokens)) {
        return false;
      }
      if (got.InputTokens || got.OutputTokens || got.CacheCreationInputTokens ||
          got.CacheReadInputTokens) {
        l->usage = got;
      }
    }
    l->content = base::Find(*m, "content");
  }
  return true;
}

int64_t wholeTokens(double v) {
  if (!(v > 0)) return 0;  // negative (and NaN) counts give 0
  if (v >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(std::trunc(v));
}

// The text the user typed on a "user" line; none for anything Claude Code
// wrote itself.
std::optional<std::string> humanPrompt(const ExportLine& l) {
  if (l.isMeta || l.isCompactSummary || l.isVisibleInTranscriptOnly) return std::nullopt;
  std::string text;
  if (l.content != nullptr && l.content->is_string()) {
    text = l.content->get<std::string>();
  } else {
    std::vector<RawBlock> blocks;
    if (!decodeBlocks(l.content, &blocks, false)) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& b : blocks) {
      if (b.type == "text" && !base::TrimSpace(b.text).empty()) texts.push_back(b.text);
    }
    text = base::Join(texts, "\n");
  }
  text = stripSystemReminders(text);
  if (text.empty() || base::HasPrefix(text, kInterruptedPrompt)) return std::nullopt;
  if (l.originKind != "human" && isSyntheticPrompt(text)) return std::nullopt;
  return text;
}

// A model name worth recording: not blank and not a "<placeholder>".
std::string turnModel(const std::string& model) {
  std::string m = base::TrimSpace(model);
  if (m.size() >= 2 && m.front() == '<' && m.back() == '>') return "";
  return m;
}

// A tool call's arguments as JSON text; arguments that are not there are the
// empty string.
std::string inputText(const base::Json* input) {
  if (input == nullptr) return "\"\"";
  return base::Marshal(*input, {.indent = "", .escape_html = false});
}

class claudeFollower final : public Follower {
 public:
  claudeFollower(std::string home, std::string id) : home_(std::move(home)), id_(std::move(id)) {}

  std::pair<ExportStats, base::Status> Poll(const Sink& sink) override {
    ExportStats stats;
    while (!pending_.empty()) {
      if (auto st = sink(pending_.front()); !st) return {stats, st};
      pending_.pop_front();
    }
    if (path_.empty()) {
      path_ = claudePath(home_, id_);
      if (path_.empty()) return {stats, base::Unexpected(kErrNoConversation)};
      if (offset_ > 0 || last_) {
        startOver();
        return {stats, base::Unexpected(kErrReplaced)};
      }
    }
    // A pipe or a device at the conversation's name is refused unread: it
    // would hold the recording, or an export, for good.
    auto file = base::OpenRegular(path_);
    if (!file) {
      if (base::IsNotExist(file.error())) {
        path_.clear();
        return {stats, base::Unexpected(kErrNoConversation)};
      }
      return {stats, base::Unexpected(unreadable(file.error()))};
    }
    const int64_t end = file->size();
    if (end < offset_) {
      startOver();
      return {stats, base::Unexpected(kErrReplaced)};
    }
    if (buf_.empty()) buf_.resize(kFollowRead);
    for (;;) {
      // Up to where the file ended at the open: what is written meanwhile is
      // the next poll's.
      if (offset_ >= end) break;
      const size_t want = static_cast<size_t>(std::min<int64_t>(end - offset_, buf_.size()));
      const ssize_t n = base::ReadAt(file->fd.get(), buf_.data(), want, offset_);
      if (n < 0) {
        return {stats, base::Unexpected(unreadable(base::Error::Sys("read", path_, errno)))};
      }
      if (n == 0) break;
      if (auto r = consume(std::string_view(buf_.data(), static_cast<size_t>(n)), sink, stats);
          !r) {
        return {stats, r};
      }
    }
    if (!lines_.carried().empty() && base::Parse(lines_.carried())) {
      // A whole last line whose newline is not written yet.
      std::string line = lines_.takeCarried();
      if (auto r = handleLine(line, sink, stats); !r) return {stats, r};
    }
    return {stats, base::Ok()};
  }

 private:
  // Handles the complete lines of one read and keeps the rest; offset moves
  // past the read, or just past a line whose step the sink refused.
  base::Status consume(std::string_view data, const Sink& sink, ExportStats& stats) {
    base::Status r;
    const size_t used = lines_.feed(
        data,
        [&](std::string_view line) {
          r = handleLine(line, sink, stats);
          return r.has_value();
        },
        [&] { ++stats.Skipped; });
    offset_ += static_cast<int64_t>(used);
    return r;
  }

  base::Status handleLine(std::string_view text, const Sink& sink, ExportStats& stats) {
    if (base::TrimSpace(text).empty()) return base::Ok();
    auto v = base::Parse(text);
    if (!v) {
      ++stats.Skipped;
      return base::Ok();
    }
    if (v->is_null()) return base::Ok();  // decodes to nothing at all
    ExportLine l;
    if (!v->is_object() || !decodeExportLine(*v, &l)) {
      ++stats.Skipped;
      return base::Ok();
    }
    if (l.isSidechain) return base::Ok();
    const bool compaction = l.type == "system" && l.subtype == "compact_boundary";
    if (l.type != "user" && l.type != "assistant" && l.type != "ai-title" && !compaction) {
      return base::Ok();
    }
    std::vector<ExportEvent> events;
    if (l.type == "ai-title") {
      std::string title = base::TrimSpace(l.aiTitle);
      if (title.empty() || title == title_ || !last_) return base::Ok();
      title_ = title;
      ExportEvent e;
      e.Time = *last_;
      e.Kind = ExportKind::ExportTitle;
      e.Text = std::move(title);
      e.GitBranch = ctx_.gitBranch;
      e.Cwd = ctx_.cwd;
      e.AgentVersion = ctx_.version;
      events.push_back(std::move(e));
      return deliver(std::move(events), sink);
    }

    std::optional<Time> when;
    if (auto t = base::ParseRFC3339(l.timestamp); t) when = t->ToSys();
    if (!when || (last_ && *when < *last_)) when = last_;
    if (!when) {
      ++stats.Skipped;
      return base::Ok();
    }
    last_ = when;
    ctx_ = {l.gitBranch, l.cwd, l.version};

    if (compaction) {
      ExportEvent e;
      e.Kind = ExportKind::ExportCompaction;
      e.Trigger = base::TrimSpace(l.trigger);
      e.TokensBefore = wholeTokens(l.preTokens);
      e.TokensAfter = wholeTokens(l.postTokens);
      events.push_back(std::move(e));
    } else if (l.type == "assistant") {
      events = assistantEvents(l);
      if (std::string model = turnModel(l.model); !model.empty()) {
        for (auto& e : events) e.Model = model;
      }
      replyDetails(l, events);
    } else if (auto prompt = humanPrompt(l)) {
      ExportEvent e;
      e.Kind = ExportKind::ExportPrompt;
      e.Text = std::move(*prompt);
      events.push_back(std::move(e));
    } else {
      events = toolResults(l);
    }
    for (auto& e : events) {
      e.Time = *when;
      e.GitBranch = l.gitBranch;
      e.Cwd = l.cwd;
      e.AgentVersion = l.version;
    }
    return deliver(std::move(events), sink);
  }

  // Hands the line's steps out in order; those the sink refuses wait for the
  // next poll.
  base::Status deliver(std::vector<ExportEvent> events, const Sink& sink) {
    pending_.assign(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    while (!pending_.empty()) {
      if (auto st = sink(pending_.front()); !st) return st;
      pending_.pop_front();
    }
    return base::Ok();
  }

  std::vector<ExportEvent> assistantEvents(const ExportLine& l) {
    std::vector<ExportEvent> out;
    std::vector<RawBlock> blocks;
    if (!decodeBlocks(l.content, &blocks, false)) {
      if (l.content == nullptr || !l.content->is_string()) return out;
      std::string text = base::TrimSpace(l.content->get_ref<const std::string&>());
      if (text.empty()) return out;
      ExportEvent e;
      e.Kind = ExportKind::ExportAssistant;
      e.Text = std::move(text);
      out.push_back(std::move(e));
      return out;
    }
    std::vector<std::string> run;
    auto closeRun = [&] {
      if (run.empty()) return;
      ExportEvent e;
      e.Kind = ExportKind::ExportAssistant;
      e.Text = base::Join(run, "\n\n");
      out.push_back(std::move(e));
      run.clear();
    };
    for (const auto& b : blocks) {
      if (b.type == "text") {
        std::string text = base::TrimSpace(b.text);
        if (!text.empty()) run.push_back(std::move(text));
      } else if (b.type == "tool_use") {
        closeRun();
        names_[b.id] = b.name;
        ExportEvent e;
        e.Kind = ExportKind::ExportToolCall;
        e.Tool = b.name;
        e.ToolUseID = b.id;
        e.Input = inputText(b.input);
        out.push_back(std::move(e));
      }
    }
    closeRun();
    return out;
  }

  // A message spread over several lines gives its usage and stop reason
  // once, on the first step of the first line that carries them.
  void replyDetails(const ExportLine& l, std::vector<ExportEvent>& events) {
    if (events.empty()) return;
    ReplyDone done;
    if (!l.messageID.empty()) {
      if (auto it = replies_.find(l.messageID); it != replies_.end()) done = it->second;
    }
    if (l.usage && (l.messageID.empty() || !done.usage)) {
      events.front().Usage = l.usage;
      done.usage = true;
    }
    if (std::string stop = base::TrimSpace(l.stopReason);
        !stop.empty() && (l.messageID.empty() || !done.stop)) {
      events.front().StopReason = std::move(stop);
      done.stop = true;
    }
    if (!l.messageID.empty()) replies_[l.messageID] = done;
  }

  std::vector<ExportEvent> toolResults(const ExportLine& l) {
    std::vector<ExportEvent> out;
    std::vector<RawBlock> blocks;
    if (!decodeBlocks(l.content, &blocks, false)) return out;
    for (const auto& b : blocks) {
      if (b.type != "tool_result") continue;
      ExportEvent e;
      e.Kind = ExportKind::ExportToolResult;
      e.ToolUseID = b.toolUseID;
      if (auto it = names_.find(b.toolUseID); it != names_.end()) e.Tool = it->second;
      e.Output = toolResultText(b.content, true);
      e.IsError = b.isError;
      e.Interrupted = b.isError && base::utf8::ToLower(e.Output).find("interrupted by user") !=
                                       std::string::npos;
      out.push_back(std::move(e));
    }
    return out;
  }

  void startOver() {
    offset_ = 0;
    lines_.clear();
    pending_.clear();
    names_.clear();
    replies_.clear();
    title_.clear();
    last_.reset();
    ctx_ = {};
  }

  struct ReplyDone {
    bool usage = false;
    bool stop = false;
  };
  struct LineContext {
    std::string gitBranch, cwd, version;
  };

  const std::string home_;
  const std::string id_;
  std::string path_;
  int64_t offset_ = 0;
  LineCarry lines_;
  std::unordered_map<std::string, std::string> names_;
  std::unordered_map<std::string, ReplyDone> replies_;
  std::string title_;
  std::optional<Time> last_;
  LineContext ctx_;
  std::vector<char> buf_;
  std::deque<ExportEvent> pending_;
};

}  // namespace

std::unique_ptr<Follower> Claude::Follow(const agent::Spec& spec, const std::string& id) const {
  return std::make_unique<claudeFollower>(ClaudeHomeFor(spec), id);
}

std::unique_ptr<Follower> followClaude(const std::string& home, const std::string& id) {
  return std::make_unique<claudeFollower>(home, id);
}

std::string Claude::Cwd(const agent::Spec& spec, const std::string& id) const {
  std::string path = claudePath(ClaudeHomeFor(spec), id);
  if (path.empty()) return "";
  return transcriptCwd(path);
}

}  // namespace quillmoor::session::transcript

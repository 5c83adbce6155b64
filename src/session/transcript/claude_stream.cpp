// The live view of one Claude Code conversation: the transcript read as it
// grows, turned into prompts, replies, thinking, tool calls completed by their
// results, subagents, images, notices and compaction marks. Bulky payloads
// (whole outputs, long diffs, thinking text, image bytes, a subagent's own
// transcript) stay apart as details, fetched one at a time.

#include <mutex>
#include <unordered_map>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "session/transcript/claude.h"
#include "session/transcript/diff.h"
#include "session/transcript/image.h"
#include "session/transcript/internal.h"
#include "session/transcript/stream.h"

namespace quillmoor::session::transcript {

namespace {

// A diff of up to this many bytes travels inside its entry; a longer one becomes a detail, with a
// summary in the entry.
constexpr size_t kInlineDiff = 65536;
constexpr size_t kReportChars = 4000;
constexpr size_t kDescriptionChars = 200;
constexpr size_t kFailureChars = 120;
constexpr size_t kCommandChars = 60;
constexpr size_t kPatternChars = 40;
// A subagent's companion file names the call that started it; more than this
// is no such file.
constexpr int64_t kMetaBytes = 1 << 20;

// ---- Notices ----

enum class NoticeRule { kNone, kPlain, kLabelled };

// Takes what stands between the first two double quotes after the prefix: [Cross-session idle
// notice] "build" waits gives "Another session is idle: build". Without a closed pair of quotes
// only the general sentence is returned.
std::string crossSessionIdleSummary(std::string_view text) {
  constexpr std::string_view kPrefix = "[Cross-session idle notice]";
  std::string_view rest = text.substr(base::HasPrefix(text, kPrefix) ? kPrefix.size() : 0);
  const size_t open = rest.find('"');
  if (open != std::string_view::npos) {
    const size_t close = rest.find('"', open + 1);
    if (close != std::string_view::npos) {
      return "Another session is idle: " + std::string(rest.substr(open + 1, close - open - 1));
    }
  }
  return "Another session is idle";
}

// A text that Claude Code wrote in the user's place is known by how it starts: kNone drops it,
// kPlain shows it as it is, kLabelled shows the label and keeps the text as detail.
struct NoticePrefix {
  std::string_view prefix;
  NoticeRule rule;
  std::string_view label;  // empty with kLabelled: the cross-session summary
};

// Searched from the top, and the first match decides, so a longer prefix must stand before a
// shorter one it begins with.
constexpr NoticePrefix kNoticePrefixes[] = {
    {"<system-reminder>", NoticeRule::kNone, ""},
    {"<user-prompt-submit-hook>", NoticeRule::kNone, ""},
    {"Caveat:", NoticeRule::kNone, ""},
    {"<command-name>", NoticeRule::kPlain, ""},
    {"<command-message>", NoticeRule::kPlain, ""},
    {"<local-command", NoticeRule::kPlain, ""},
    // Written by Claude Code when the user stops a turn, in the user's place.
    {"[Request interrupted by user", NoticeRule::kPlain, ""},
    {"<task-notification>", NoticeRule::kLabelled, "Background task finished"},
    {"[Cross-session idle notice]", NoticeRule::kLabelled, ""},
    {"Another Claude session sent a message:", NoticeRule::kLabelled, "A session sent a message"},
    {"[SYSTEM NOTIFICATION - NOT USER INPUT]", NoticeRule::kLabelled, "System notification"},
    {"This session is being continued from a previous conversation", NoticeRule::kLabelled,
     "Conversation continued from a summary"},
};

// ---- What a line holds ----

struct ViewLine {
  std::string type, subtype, uuid, timestamp, originKind, model;
  // Both pointers lead into the parsed line, so a ViewLine must not outlive the Json it was
  // decoded from.
  const base::Json* content = nullptr;
  const base::Json* wireToolInputs = nullptr;
  bool isMeta = false, isCompactSummary = false, isVisibleInTranscriptOnly = false;
};

// One member of the wrong type rejects the whole line, and false means the line is skipped. The
// model is the exception: its result is ignored, so a bad one does not lose the message.
bool decodeViewLine(const base::Json& v, ViewLine* l) {
  if (!v.is_object()) return false;
  if (!base::GetString(v, "type", l->type) || !base::GetString(v, "subtype", l->subtype) ||
      !base::GetString(v, "uuid", l->uuid) || !base::GetString(v, "timestamp", l->timestamp) ||
      !base::GetBool(v, "isMeta", l->isMeta) ||
      !base::GetBool(v, "isCompactSummary", l->isCompactSummary) ||
      !base::GetBool(v, "isVisibleInTranscriptOnly", l->isVisibleInTranscriptOnly)) {
    return false;
  }
  if (const base::Json* msg = base::Find(v, "message"); msg != nullptr && !msg->is_null()) {
    if (!msg->is_object()) return false;
    l->content = base::Find(*msg, "content");
    (void)base::GetString(*msg, "model", l->model);
  }
  if (const base::Json* o = base::Find(v, "origin"); o != nullptr && !o->is_null()) {
    if (!o->is_object() || !base::GetString(*o, "kind", l->originKind)) return false;
  }
  if (const base::Json* w = base::Find(v, "wireToolInputs"); w != nullptr && !w->is_null()) {
    if (!w->is_object()) return false;
    l->wireToolInputs = w;
  }
  return true;
}

// The members of a tool's arguments the labels and diffs use; all empty when
// the arguments do not decode.
struct ToolArgs {
  std::string filePath, oldString, newString, content, command, pattern, description, prompt;
  std::vector<EditPair> edits;
};

// All or nothing: a single member of the wrong type empties every field, so a label or diff is
// never built from half the arguments.
ToolArgs decodeToolArgs(const base::Json* raw) {
  ToolArgs a;
  if (raw == nullptr || raw->is_null()) return a;
  if (!raw->is_object()) return {};
  bool ok = base::GetString(*raw, "file_path", a.filePath) &&
            base::GetString(*raw, "old_string", a.oldString) &&
            base::GetString(*raw, "new_string", a.newString) &&
            base::GetString(*raw, "content", a.content) &&
            base::GetString(*raw, "command", a.command) &&
            base::GetString(*raw, "pattern", a.pattern) &&
            base::GetString(*raw, "description", a.description) &&
            base::GetString(*raw, "prompt", a.prompt);
  if (const base::Json* edits = base::Find(*raw, "edits"); ok && edits && !edits->is_null()) {
    if (!edits->is_array()) return {};
    for (const auto& e : *edits) {
      EditPair p;
      // A null edit is kept as an empty pair; anything else that is not an object with string
      // members voids the arguments.
      if (!e.is_null() && (!e.is_object() || !base::GetString(e, "old_string", p.OldString) ||
                           !base::GetString(e, "new_string", p.NewString))) {
        return {};
      }
      a.edits.push_back(std::move(p));
    }
  }
  return ok ? a : ToolArgs{};
}

// A tool not named here is shown by its bare name.
std::string toolLabel(const std::string& name, const ToolArgs& a) {
  if (name == "Bash") return "Ran " + ellipsize(firstLine(a.command), kCommandChars);
  if (name == "Read") return "Read " + baseName(a.filePath);
  if (name == "Edit" || name == "MultiEdit") return "Edited " + baseName(a.filePath);
  if (name == "Write") return "Wrote " + baseName(a.filePath);
  if (name == "Glob" || name == "Grep")
    return "Searched for " + ellipsize(a.pattern, kPatternChars);
  return name;
}

std::string toolDiff(const std::string& name, const ToolArgs& a) {
  if (name == "Edit") return EditDiff(a.filePath, a.oldString, a.newString);
  if (name == "MultiEdit") return MultiEditDiff(a.filePath, a.edits);
  if (name == "Write") return WriteDiff(a.filePath, a.content);
  return "";
}

// The same names toolDiff() handles. Their entry already shows the diff, so applyToolResult()
// leaves a success without a summary; a new editing tool belongs in both.
bool isEditFamily(const std::string& name) {
  return name == "Edit" || name == "MultiEdit" || name == "Write";
}

// ---- The view ----

class claudeStream final : public Stream {
 public:
  claudeStream(std::string home, std::string session_id)
      : home_(std::move(home)), sessionID_(std::move(session_id)) {}

  std::vector<Entry> Refresh() override {
    std::vector<Entry> out;
    RefreshEach([&](Entry&& e) { out.push_back(std::move(e)); });
    return out;
  }

  // Reads what was appended since the last call and hands on entries line by line. The lock is
  // held while each runs, so the callback must not call back into this stream. An entry completed
  // by a later line is handed out again under the same ID.
  void RefreshEach(const std::function<void(Entry&&)>& each) override {
    std::lock_guard lock(mu_);
    // Looked up again on each call until the file exists, then kept, so the stream stays with that
    // copy.
    if (path_.empty()) path_ = claudePath(home_, sessionID_);
    if (path_.empty()) return;
    std::vector<Entry> made;
    readAppended(path_, offset_, lines_, [&](std::string_view line) {
      applyLine(line, made);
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

  // A subagent is answered before detail_ is searched, because its detail is never stored there.
  // The lock is held while its transcript is read, so other calls wait. In light mode nothing is
  // indexed, so there is no detail for any id.
  std::optional<Detail> DetailOf(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto at = index_.find(id);
    if (at == index_.end()) return std::nullopt;
    if (entries_[at->second].Kind == "subagent") return subagentEntries(id);
    auto d = detail_.find(id);
    if (d == detail_.end()) return std::nullopt;
    return d->second;
  }

  bool Reset() override { return false; }  // a Claude Code transcript only grows

  // Light mode drops the stored entries and keeps none of the new ones, while reading goes on from
  // the same place. Leaving it starts over at the file's beginning, so the next refresh rebuilds
  // the entries and hands them all out again.
  void SetLight(bool on) override {
    std::lock_guard lock(mu_);
    if (on == light_) return;
    entries_.clear();
    index_.clear();
    detail_.clear();
    if (!on) {
      offset_ = 0;
      // A carried half line would otherwise be joined to the first line of the file.
      lines_.clear();
      // Starting the count again gives lines without a uuid the same generated ids on the second
      // reading.
      autoID_ = 0;
    }
    light_ = on;
  }

  // Reads a whole transcript (a subagent's), its last line too when no
  // newline ends it; false when it cannot be read.
  bool readWhole(std::string path) {
    // Takes no lock, as kept() does not either: both are for a stream that only its creator holds.
    path_ = std::move(path);
    std::vector<Entry> ignored;
    if (!readAppended(path_, offset_, lines_,
                      [&](std::string_view line) { applyLine(line, ignored); })) {
      return false;
    }
    // The refreshing of a live file leaves an unfinished line for later, but this file is read
    // only once, so its rest is applied now.
    std::string last = lines_.takeCarried();
    while (!last.empty() && last.back() == '\r') last.pop_back();
    if (!base::TrimSpace(last).empty()) applyLine(last, ignored);
    return true;
  }
  std::vector<Entry> kept() const { return entries_; }

 private:
  // Turns one line into entries. A line that does not parse or decode is skipped without stopping
  // the reading. The parsed value v must live until the end, since l points into it.
  void applyLine(std::string_view text, std::vector<Entry>& out) {
    auto v = base::Parse(text);
    if (!v) return;
    ViewLine l;
    if (!decodeViewLine(*v, &l)) return;
    if (l.type == "user") {
      applyUser(l, out);
    } else if (l.type == "assistant") {
      if (!placeholderReply(l)) applyAssistant(l, out);
    } else if (l.type == "system" && l.subtype == "compact_boundary") {
      Entry e;
      e.ID = lineID(l);
      e.Kind = "compaction";
      e.Ts = l.timestamp;
      add(e);
      out.push_back(std::move(e));
    }
  }

  // Claude Code writes "No response requested." in the agent's place when a
  // conversation is taken up again, under a model that is no model. The agent
  // said nothing: it is neither a reply to show nor the last one to preview.
  // Its other such lines (an API error, say) are kept.
  static bool placeholderReply(const ViewLine& l) {
    // The model and the exact text must both match, so an agent that really says these words under
    // a real model is still shown.
    if (l.model != "<synthetic>" || l.content == nullptr) return false;
    constexpr std::string_view kText = "No response requested.";
    if (l.content->is_string())
      return base::TrimSpace(l.content->get_ref<const std::string&>()) == kText;
    if (!l.content->is_array() || l.content->size() != 1) return false;
    const base::Json& b = (*l.content)[0];
    std::string type, text;
    if (!b.is_object() || !base::GetString(b, "type", type) || !base::GetString(b, "text", text)) {
      return false;
    }
    return type == "text" && base::TrimSpace(text) == kText;
  }

  // The line's uuid, or a fresh generated id each time for a line without one.
  std::string lineID(const ViewLine& l) {
    // Each call without a uuid uses up a number, so the ids depend on reading the lines in order.
    if (!l.uuid.empty()) return l.uuid;
    return "gen-" + std::to_string(++autoID_);
  }

  // Images and tool results become entries in block order, and the texts are gathered into a
  // single prompt or notice after them. Content that does not decode is passed on as empty text,
  // which makes no entry.
  void applyUser(const ViewLine& l, std::vector<Entry>& out) {
    if (l.content != nullptr && l.content->is_string()) {
      promptOrNotice(l, l.content->get<std::string>(), out);
      return;
    }
    std::vector<RawBlock> blocks;
    if (!decodeBlocks(l.content, &blocks, true)) {
      promptOrNotice(l, "", out);
      return;
    }
    std::vector<std::string> texts;
    for (size_t k = 0; k < blocks.size(); ++k) {
      const RawBlock& b = blocks[k];
      if (b.type == "image") {
        // The block's position keeps several images of one line apart, and apart from the prompt,
        // which has the bare uuid.
        addImage(lineID(l) + ":" + std::to_string(k), l.timestamp, b, out);
      } else if (b.type == "tool_result") {
        applyToolResult(l.timestamp, b, out);
      } else if (b.type == "text" && !b.text.empty()) {
        texts.push_back(b.text);
      }
    }
    promptOrNotice(l, base::Join(texts, "\n\n"), out);
  }

  // Sorts a user text into nothing, a notice or a prompt. The order counts: the summary flags come
  // first, then reminders are cut out, then the prefixes and the meta flag are tried, and what is
  // left is a prompt.
  void promptOrNotice(const ViewLine& l, std::string_view raw, std::vector<Entry>& out) {
    std::string text = base::TrimSpace(raw);
    if (text.empty()) return;
    Entry e;
    e.Kind = "notice";
    e.Ts = l.timestamp;
    if (l.isCompactSummary || l.isVisibleInTranscriptOnly) {
      labelled(l, std::move(e), "Conversation continued from a summary", text, out);
      return;
    }
    std::string stripped = stripSystemReminders(text);
    // The text was nothing but reminders, so there is nothing to show.
    if (stripped.empty()) return;
    // A text marked as typed by a person skips the prefixes, so a prompt that really begins with
    // "Caveat:" is not dropped.
    if (l.originKind != "human") {
      for (const auto& rule : kNoticePrefixes) {
        if (!base::HasPrefix(stripped, rule.prefix)) continue;
        switch (rule.rule) {
          case NoticeRule::kNone:
            return;
          case NoticeRule::kPlain:
            e.ID = lineID(l);
            e.Text = stripped;
            add(e);
            out.push_back(std::move(e));
            return;
          case NoticeRule::kLabelled: {
            std::string label =
                rule.label.empty() ? crossSessionIdleSummary(stripped) : std::string(rule.label);
            labelled(l, std::move(e), label, stripped, out);
            return;
          }
        }
      }
      // Meta lines that no prefix caught still must not pass for the user's own words.
      if (l.isMeta) {
        labelled(l, std::move(e), "System notification", stripped, out);
        return;
      }
    }
    e.ID = lineID(l);
    e.Kind = "prompt";
    e.Text = std::move(stripped);
    add(e);
    out.push_back(std::move(e));
  }

  // Shows a short label and keeps the full text as detail. The entry is moved into out last, since
  // add() and setDetail() still need it and its ID.
  void labelled(const ViewLine& l, Entry e, std::string label, std::string detail,
                std::vector<Entry>& out) {
    e.ID = lineID(l);
    e.Text = std::move(label);
    e.HasDetail = true;
    add(e);
    setDetail(e.ID, Detail{.Text = std::move(detail), .Diff = {}, .Entries = {}, .Data = {}});
    out.push_back(std::move(e));
  }

  // A string makes one reply under the line's id. A list makes an entry for each text, thinking or
  // tool call; blank texts are left out.
  void applyAssistant(const ViewLine& l, std::vector<Entry>& out) {
    if (l.content == nullptr || l.content->is_string()) {
      std::string text =
          l.content != nullptr ? base::TrimSpace(l.content->get_ref<const std::string&>()) : "";
      if (text.empty()) return;
      Entry e;
      e.ID = lineID(l);
      e.Kind = "reply";
      e.Ts = l.timestamp;
      e.Markdown = std::move(text);
      add(e);
      out.push_back(std::move(e));
      return;
    }
    std::vector<RawBlock> blocks;
    if (!decodeBlocks(l.content, &blocks, true)) return;
    for (size_t k = 0; k < blocks.size(); ++k) {
      const RawBlock& b = blocks[k];
      // The position counts all blocks, skipped ones too: with a blank first block, the text after
      // it has the id uuid:1.
      const std::string id = lineID(l) + ":" + std::to_string(k);
      if (b.type == "text") {
        std::string text = base::TrimSpace(b.text);
        if (text.empty()) continue;
        Entry e;
        e.ID = id;
        e.Kind = "reply";
        e.Ts = l.timestamp;
        e.Markdown = std::move(text);
        add(e);
        out.push_back(std::move(e));
      } else if (b.type == "thinking") {
        // Claude Code keeps the reasoning under "thinking", as the model API
        // sends it; "text" is read when that is missing.
        const std::string& thought = b.thinking.empty() ? b.text : b.thinking;
        Entry e;
        e.ID = id;
        e.Kind = "thinking";
        e.Ts = l.timestamp;
        // Counts characters rather than bytes, so "é" is 1 and not 2. An empty thought still makes
        // an entry, with 0 and no detail.
        e.Chars = static_cast<int64_t>(base::utf8::RuneCount(thought));
        add(e);
        if (!thought.empty())
          setDetail(id, Detail{.Text = thought, .Diff = {}, .Entries = {}, .Data = {}});
        out.push_back(std::move(e));
      } else if (b.type == "tool_use") {
        const base::Json* input = b.input;
        // An input recorded on the line under this call's id takes the place of the one in the
        // block.
        if (l.wireToolInputs != nullptr) {
          if (auto it = l.wireToolInputs->find(b.id); it != l.wireToolInputs->end()) input = &*it;
        }
        startTool(b.id, b.name, input, l.timestamp, out);
      }
    }
  }

  // The call's own id becomes the entry's ID, which is how applyToolResult() finds it again; until
  // then it stays "running".
  void startTool(const std::string& id, const std::string& name, const base::Json* input,
                 const std::string& ts, std::vector<Entry>& out) {
    ToolArgs args = decodeToolArgs(input);
    Entry e;
    e.ID = id;
    e.Ts = ts;
    e.Status = "running";
    // A subagent gets no label or diff. Its detail is read only when DetailOf() asks for it.
    if (name == "Agent" || name == "Task") {
      e.Kind = "subagent";
      e.HasDetail = true;
      e.Description =
          !args.description.empty() ? args.description : ellipsize(args.prompt, kDescriptionChars);
      add(e);
      out.push_back(std::move(e));
      return;
    }
    e.Kind = "tool";
    e.Name = name;
    e.Label = toolLabel(name, args);
    std::string diff = toolDiff(name, args);
    // The summary is made before the diff is moved into the detail, which empties it.
    if (diff.size() > kInlineDiff) {
      e.HasDetail = true;
      e.Summary = DiffSummary(diff);
      setDetail(id, Detail{.Text = {}, .Diff = std::move(diff), .Entries = {}, .Data = {}});
    } else {
      e.Diff = std::move(diff);
    }
    add(e);
    out.push_back(std::move(e));
  }

  // Completes the entry of the call that this result answers, then adds the images it carries.
  // When the call is not indexed, as in light mode, no update goes out but the images still do.
  void applyToolResult(const std::string& ts, const RawBlock& b, std::vector<Entry>& out) {
    const std::string status = b.isError ? "error" : "ok";
    const std::string output = toolResultText(b.content, false);
    if (auto at = index_.find(b.toolUseID); at != index_.end()) {
      Entry& e = entries_[at->second];
      e.Status = status;
      if (e.Kind == "tool" && isEditFamily(e.Name)) {
        // On success the diff already tells what happened; only a failure needs a line of its own.
        if (b.isError) e.Summary = OneLine(output, kFailureChars);
      } else if (e.Kind == "tool") {
        auto [summary, more] = SummarizeToolOutput(output);
        e.Summary = std::move(summary);
        // The whole output is stored only when the summary left something out.
        if (more) {
          e.HasDetail = true;
          setDetail(e.ID, Detail{.Text = output, .Diff = {}, .Entries = {}, .Data = {}});
        }
      } else if (e.Kind == "subagent") {
        e.Report = ellipsize(base::TrimSpace(output), kReportChars);
      }
      // Copied out before any image is added: addImage() may grow entries_, which would leave the
      // reference e dangling.
      out.push_back(e);
    }
    std::vector<RawBlock> inner;
    if (b.content == nullptr || !decodeBlocks(b.content, &inner, true)) return;
    int n = 0;
    for (const auto& block : inner) {
      if (block.type != "image") continue;
      // The number goes up even when addImage() makes no entry, so if the second of three images
      // fails, the ids end in 0 and 2.
      addImage(b.toolUseID + ":image:" + std::to_string(n++), ts, block, out);
    }
  }

  // An image that is not base64, has no data, does not decode or is refused by prepareImage()
  // makes no entry.
  void addImage(const std::string& id, const std::string& ts, const RawBlock& b,
                std::vector<Entry>& out) {
    if (b.sourceType != "base64" || b.data.empty()) return;
    auto bytes = base::Base64Decode(b.data);
    if (!bytes) return;
    auto img = prepareImage(b.mediaType, *bytes);
    if (!img) return;
    Entry e;
    e.ID = id;
    e.Kind = "image";
    e.Ts = ts;
    e.MediaType = img->MediaType;
    // Size and bytes are those of the prepared image, which is also what the detail holds, and not
    // those of the data in the transcript.
    e.Bytes = static_cast<int64_t>(img->Bytes.size());
    e.Width = img->Width;
    e.Height = img->Height;
    e.HasDetail = true;
    add(e);
    setDetail(
        id, Detail{.Text = {}, .Diff = {}, .Entries = {}, .Data = base::Base64Encode(img->Bytes)});
    out.push_back(std::move(e));
  }

  // A subagent's own conversation, read afresh from its transcript beside
  // this one; nothing of it is kept.
  std::optional<Detail> subagentEntries(const std::string& tool_use_id) {
    if (path_.empty()) return std::nullopt;
    // The folder is named after the session and lies beside its transcript: for p/abc.jsonl it is
    // p/abc/subagents.
    const std::string folder =
        base::JoinPath(base::JoinPath(base::DirName(path_), sessionID_), "subagents");
    auto names = base::ReadDirNames(folder);
    if (!names) return std::nullopt;
    constexpr std::string_view kMeta = ".meta.json";
    for (const auto& name : *names) {
      // Goes through the companion files until one names this call. An unreadable or undecodable
      // one is passed over, so it does not hide the right one.
      if (!base::HasSuffix(name, kMeta)) continue;
      auto meta = base::ReadRegularFile(
          base::JoinPath(folder, name),
          {.maxBytes = kMetaBytes, .within = kReadTime, .link = base::FinalLink::kFollow});
      if (!meta) continue;
      auto v = base::Parse(*meta);
      std::string owner;
      if (!v || !v->is_object() || !base::GetString(*v, "toolUseId", owner)) continue;
      if (owner != tool_use_id) continue;
      // The transcript shares the companion's name: x.meta.json leads to x.jsonl.
      const std::string file =
          base::JoinPath(folder, name.substr(0, name.size() - kMeta.size()) + ".jsonl");
      // A separate stream with its own lock and state, so reading it leaves this stream's offset
      // and entries alone.
      claudeStream sub(home_, sessionID_);
      if (!sub.readWhole(file)) return std::nullopt;
      return Detail{.Text = {}, .Diff = {}, .Entries = sub.kept(), .Data = {}};
    }
    return std::nullopt;
  }

  void add(const Entry& e) {
    if (light_) return;
    // The index is taken before the push, so it is the new entry's place. If an ID comes twice,
    // both entries stay and the index leads to the later one.
    index_[e.ID] = entries_.size();
    entries_.push_back(e);
  }

  void setDetail(const std::string& id, Detail d) {
    if (light_) return;
    detail_[id] = std::move(d);
  }

  std::mutex mu_;
  const std::string home_;
  const std::string sessionID_;
  // Empty until the transcript has been found.
  std::string path_;
  // The offset and the carried partial line in lines_ describe one reading position and must be
  // reset together.
  int64_t offset_ = 0;
  LineCarry lines_;
  std::vector<Entry> entries_;
  // Holds positions and not pointers, because entries_ moves its elements as it grows; entries are
  // only appended or all cleared, so the positions stay right.
  std::unordered_map<std::string, size_t> index_;
  std::unordered_map<std::string, Detail> detail_;
  int autoID_ = 0;
  bool light_ = false;
};

}  // namespace

// Null when there is no id or no home folder. The transcript itself need not exist yet, since the
// stream looks for it at each refresh.
std::unique_ptr<Stream> Claude::OpenStream(const agent::Spec& spec, const std::string& id) const {
  if (id.empty()) return nullptr;
  std::string home = ClaudeHomeFor(spec);
  if (home.empty()) return nullptr;
  return std::make_unique<claudeStream>(std::move(home), id);
}

// For a caller that already knows the home folder; the same empty values give null.
std::unique_ptr<Stream> newClaudeStream(const std::string& home, const std::string& id) {
  if (id.empty() || home.empty()) return nullptr;
  return std::make_unique<claudeStream>(home, id);
}

}  // namespace quillmoor::session::transcript

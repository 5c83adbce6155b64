// What the agents store of their conversations, as the rest of the program
// sees it: one reader per agent (Claude Code's, the built-in chat agent's, the
// null reader for agents that store nothing readable), the records they answer
// in, and the choice of reader for an agent.
//
// The readers only read: the stores belong to the agents, which write them
// while we read. Every reader is a stateless value that may be called from
// any thread; whatever has to remember something (a live view of one
// conversation, a follower of it) is an object a reader makes for one
// conversation and its caller owns.
//
//   const Reader& r = For(spec);
//   std::string file = r.Path(spec, id);       // "" when none is stored
//   auto replies = r.Replies(spec, id, 3);     // newest first
//   bool resumable = Exists(spec, id);         // can the agent resume it
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/spec.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace quillmoor::session::transcript {

using Time = std::chrono::system_clock::time_point;

// One stored conversation, as a list of past conversations shows it.
struct Conversation {
  std::string ID;        // for Claude Code, the file name without ".jsonl"
  std::string Agent;     // the catalog agent it belongs to
  std::string Cwd;       // the folder the listing was asked for
  std::string Summary;   // one line of what it was about
  std::string Title;     // its title; empty when it has none
  Time Modified{};       // the file's modification time
  int64_t Messages = 0;  // records (lines) it holds
  int64_t Size = 0;      // bytes
};

// One item of a structured conversation view. Kinds: "prompt", "reply",
// "thinking", "tool", "subagent", "image", "notice", "compaction".
struct Entry {
  std::string ID;
  std::string Kind;
  std::string Ts;        // the producer's own time text
  std::string Text;      // a prompt's or notice's text
  std::string Markdown;  // a reply
  int64_t Chars = 0;     // "thinking": code points of the reasoning
  std::optional<int64_t> Seconds;
  std::string Name;     // "tool": the tool as called
  std::string Label;    // "tool": what the call did, in words
  std::string Status;   // "running", "ok" or "error"
  std::string Summary;  // "tool": one line of output or error
  std::string Diff;     // "tool": an inline unified diff
  bool HasDetail = false;
  std::string Description;  // "subagent": what it was asked
  std::string Report;       // "subagent": its final report
  std::optional<int64_t> Turns;
  std::string MediaType;  // "image"
  int64_t Bytes = 0;      // "image": bytes held in the detail
  int64_t Width = 0;      // "image": pixels; 0 when unknown
  int64_t Height = 0;

  bool operator==(const Entry&) const = default;
};

// The full content behind an entry.
struct Detail {
  std::string Text;
  std::string Diff;
  std::vector<Entry> Entries;  // a subagent's own conversation
  std::string Data;            // image bytes in standard Base64 with padding

  bool operator==(const Detail&) const = default;
};

// The JSON forms: "id", "kind" and "ts" always, every other key only when it
// is not empty, zero, false or absent, in the record's order.
base::Json EntryJSON(const Entry& e);
base::Json DetailJSON(const Detail& d);

// The kinds of steps a followed conversation yields.
enum class ExportKind : int {
  ExportPrompt = 0,      // a prompt the user typed
  ExportAssistant = 1,   // the assistant's text of one turn
  ExportToolCall = 2,    // one tool call
  ExportToolResult = 3,  // one tool result
  ExportTitle = 4,       // the conversation got a (new) title
  ExportCompaction = 5,  // the conversation was compacted
};

// Token counts of one model response; an absent count is not a zero.
struct ExportUsage {
  std::optional<int64_t> InputTokens;
  std::optional<int64_t> OutputTokens;
  std::optional<int64_t> CacheCreationInputTokens;
  std::optional<int64_t> CacheReadInputTokens;

  // Each count absent in both or present in both with equal values.
  bool Same(const ExportUsage& other) const;
};

// One step of a followed conversation.
struct ExportEvent {
  std::chrono::system_clock::time_point Time{};  // never earlier than the previous event's
  ExportKind Kind = ExportKind::ExportPrompt;
  std::string Text;
  std::string Tool;
  std::string ToolUseID;
  std::string Model;
  std::optional<ExportUsage> Usage;  // on the first step of a response only
  std::string StopReason;
  std::string GitBranch;
  std::string Cwd;
  std::string AgentVersion;
  std::string Trigger;
  int64_t TokensBefore = 0;
  int64_t TokensAfter = 0;
  std::string Input;  // the call's arguments, as raw JSON text
  std::string Output;
  bool IsError = false;
  bool Interrupted = false;
};

struct ExportStats {
  int64_t Skipped = 0;  // lines one poll could not use
};

// One replacement of a multi-edit.
struct EditPair {
  std::string OldString;
  std::string NewString;
};

// The stored conversations of one agent. Stateless; any thread.
class Reader {
 public:
  virtual ~Reader() = default;
  // The conversations stored for a working folder.
  virtual base::Result<std::vector<Conversation>> Conversations(
      const agent::Spec& spec, const std::string& folder) const = 0;
  // The file holding the conversation; "" when there is none.
  virtual std::string Path(const agent::Spec& spec, const std::string& id) const = 0;
  // Up to n of the conversation's last replies, newest first.
  virtual std::vector<std::string> Replies(const agent::Spec& spec, const std::string& id,
                                           int n) const = 0;
};

// One live structured view of one conversation; every method locks the view,
// so any thread may call it.
class Stream {
 public:
  virtual ~Stream() = default;
  // The full content of an entry; none when the entry has no more to show.
  virtual std::optional<Detail> DetailOf(const std::string& entry) = 0;
  virtual int EntryCount() = 0;
  // Reads what was appended since the last call; the entries added or
  // changed (a changed one comes again with its id).
  virtual std::vector<Entry> Refresh() = 0;
  // The same reading, with each entry handed to each as it is made rather
  // than gathered, so that the first reading of a long conversation by a
  // caller that keeps little of it (a light view's preview) holds one entry
  // at a time, not all of them.
  virtual void RefreshEach(const std::function<void(Entry&&)>& each) {
    for (auto& e : Refresh()) each(std::move(e));
  }
  // True once after the conversation itself emptied the view.
  virtual bool Reset() = 0;
  // A light view keeps reading but holds no entries; leaving light mode
  // empties the view and rereads from the start.
  virtual void SetLight(bool on) = 0;
  virtual std::vector<Entry> Snapshot() = 0;
};

// A reader that can give a live view of a conversation.
class Streamer {
 public:
  virtual ~Streamer() = default;
  // Null when the id cannot name a conversation or nothing can be read.
  virtual std::unique_ptr<Stream> OpenStream(const agent::Spec& spec,
                                             const std::string& id) const = 0;
};

// The errors of a follower's Poll, told apart with base::Is:
// kErrNoConversation: "no stored conversation to export" (none stored, or it
// vanished); kErrReplaced: "the stored conversation was replaced" (it shrank,
// or turned up again after it vanished: what was built from earlier steps is
// to be thrown away, and the next poll reads it from the start);
// kErrUnreadable: "could not read the stored conversation: <cause>" (the
// position stays, so a later poll retries).
extern const base::Error kErrNoConversation;
extern const base::Error kErrReplaced;
extern const base::Error kErrUnreadable;

// Hands out a followed conversation's steps; one caller at a time. A poll
// reads the file on the caller's thread: callers run it off the command loop.
class Follower {
 public:
  using Sink = std::function<base::Status(const ExportEvent&)>;
  virtual ~Follower() = default;
  // Every step that became available since the last poll, in order; the
  // sink's error stops the poll and is returned.
  virtual std::pair<ExportStats, base::Status> Poll(const Sink& sink) = 0;
};

// A reader whose conversations can be followed step by step.
class Exporter {
 public:
  virtual ~Exporter() = default;
  // The working folder the conversation recorded; "" when none.
  virtual std::string Cwd(const agent::Spec& spec, const std::string& id) const = 0;
  virtual std::unique_ptr<Follower> Follow(const agent::Spec& spec,
                                           const std::string& id) const = 0;
};

// The reader of agents that store nothing readable.
class Null final : public Reader {
 public:
  base::Result<std::vector<Conversation>> Conversations(const agent::Spec&,
                                                        const std::string&) const override {
    return std::vector<Conversation>{};
  }
  std::string Path(const agent::Spec&, const std::string&) const override { return ""; }
  std::vector<std::string> Replies(const agent::Spec&, const std::string&, int) const override {
    return {};
  }
};

// ---- Choosing a reader ----

// The reader of an agent: Null without the transcript capability, else the
// chat agent's for an agent of the "api" runner, else the reader registered
// for its program name ("claude": Claude Code's), else Null.
const Reader& For(const agent::Spec& spec);
// The agent's live view of a conversation; null when its reader has none or
// declines.
std::unique_ptr<Stream> StreamFor(const agent::Spec& spec, const std::string& id);
// The agent's reader when it can follow conversations, else null.
const Exporter* ExporterFor(const agent::Spec& spec);

// The conversations of the given agents for a working folder, newest first
// (equal times by id), and the first error met; the list comes back even with
// an error. Agents sharing a Claude Code home are listed once; the chat
// agents' sessions are listed once and each given to the chat agent that
// holds it.
std::pair<std::vector<Conversation>, base::Error> All(const std::vector<agent::Spec>& specs,
                                                      const std::string& folder);

// Whether the agent can resume that conversation: it can resume, its reader
// names a file for the id, and the file exists and is not empty.
bool Exists(const agent::Spec& spec, const std::string& id);

// The agents whose conversations a listing covers: the catalog, loaded afresh.
std::vector<agent::Spec> AgentSpecs();

}  // namespace quillmoor::session::transcript

// Turning Claude Code's hook input into the Event that crosses the agent API:
// the short summary of a tool call, the clipped details kept for recordings
// and views, and the recognition of background work (shells, subagents and
// tasks) starting and ending. Every helper is a pure function that falls back
// to an empty result; secret-looking text is masked and long text cut before
// it leaves the pane's process.
//
// Event names and tool names are compared exactly, letter case included.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "hooks/api.h"

namespace quillmoor::hooks {

// Limits of the translation, in bytes.
inline constexpr size_t kPromptLimit = 4096;           // Event.Prompt
inline constexpr size_t kToolInputFieldLimit = 65536;  // each text of the summary, and all edits
inline constexpr size_t kClipString = 16384;           // strings inside a clipped input, results
inline constexpr size_t kClipInputLimit = 49152;       // a clipped input as a whole
inline constexpr size_t kClipMessage = 49152;          // last message and prompt of the detail
inline constexpr size_t kBackgroundTextLimit = 200;    // background descriptions and commands
inline constexpr size_t kBackgroundTypeLimit = 32;     // a background item's type
inline constexpr size_t kBackgroundInfoEntries = 32;   // descriptions of listed items
inline constexpr std::string_view kOmittedInput = R"({"_omitted":"too large to record"})";

// The keys of Claude Code's hook input that are read. A listed key of the
// wrong JSON type makes the whole input unreadable.
struct ClaudePayload {
  std::string SessionID;
  std::string ToolName;
  std::string Cwd;
  std::string Prompt;
  std::string Source;
  std::string How;
  std::string Trigger;
  std::string NotificationType;
  bool IsInterrupt = false;
  std::optional<base::Json> ToolInput;     // absent or null: nullopt
  std::optional<base::Json> ToolResponse;  // absent or null: nullopt
  std::string ToolUseID;
  std::string AgentID;
  std::optional<base::Json> AgentType;
  std::optional<base::Json> Description;
  std::optional<base::Json> BackgroundTasks;
  std::string LastAssistantMessage;
  std::string Error;
};

base::Result<ClaudePayload> DecodeClaudePayload(const base::Json& v);

// The compact JSON summary of a tool input, or empty. budget is the cut of
// each text and the shared budget of the edits.
std::string buildToolInput(const std::optional<base::Json>& input,
                           size_t budget = kToolInputFieldLimit);
// The clipped details of a call, or nullopt when none (or all empty).
std::optional<Detail> buildDetail(std::string_view event, const ClaudePayload& p);
// Every string inside clipped; the whole as compact JSON, or the omitted mark
// when longer than kClipInputLimit. nullopt for an absent value.
std::optional<std::string> clipInput(const std::optional<base::Json>& v);
// A string's text or another value's compact JSON, clipped; empty for none.
std::string clipResult(const std::optional<base::Json>& v);

// ("start" or "end", item id), or two empty texts.
std::pair<std::string, std::string> backgroundOf(std::string_view event, const ClaudePayload& p);
// What a starting item is (asked only for "start").
std::optional<BackgroundInfo> backgroundInfoOf(std::string_view event, const ClaudePayload& p);

struct BackgroundList {
  bool reported = false;
  std::vector<std::string> ids;
  std::map<std::string, BackgroundInfo> info;
};
BackgroundList backgroundTasksOf(const std::optional<base::Json>& v);

std::optional<BackgroundInfo> newBackgroundInfo(std::string_view type, std::string_view agentType,
                                                std::string_view description,
                                                std::string_view command);
// Secrets masked, white space folded to single spaces, at most 200 bytes.
std::string backgroundText(std::string_view text);
// The text of a JSON string; empty for anything else.
std::string wireString(const std::optional<base::Json>& v);

// Text cut to at most n bytes without splitting a UTF-8 sequence.
std::string cutUTF8(std::string_view s, size_t n);

// A prompt that is one task-notification block: the task id, the status in
// lower case; ok false when the prompt is not such a notice.
struct TaskNotice {
  std::string id;
  std::string status;
  bool ok = false;
};
TaskNotice ParseTaskNotification(std::string_view prompt);
// Whether a task status means the task has ended.
bool taskEnded(std::string_view status);

// The event (and, when not empty, the token) as the /hook body.
base::Json EventJSON(const Event& ev, std::string_view token = {});
// An Event from a /hook body; a known key of the wrong type is an error.
base::Result<Event> DecodeEvent(const base::Json& v);

}  // namespace quillmoor::hooks

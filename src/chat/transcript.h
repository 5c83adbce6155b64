// A chat session's transcript: chats/<session id>.jsonl in the state
// directory, one JSON object a line, appended as the conversation goes. The
// session reads it back to resume and for /output and /history; the
// instance's conversation readers list it, show it live and export it.
//
//   auto log = chat::OpenLog(*chat::Dir(), session, cwd);  // mode 0600, append only
//   (*log)->agent = "anthropic";
//   (*log)->Append({.type = "user", .text = prompt});
//   auto entries = chat::readTail((*log)->Path(), chat::kWholeFile);
//   auto messages = chat::Messages(*entries);  // the conversation to send again
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "chat/wire.h"

namespace quillmoor::chat {

inline constexpr std::string_view kEntryUser = "user";
inline constexpr std::string_view kEntryAssistant = "assistant";
inline constexpr std::string_view kEntryTool = "tool";
inline constexpr std::string_view kEntryClear = "clear";

struct Entry {
  std::string type{};
  base::Time ts{};  // zero: the time it is written
  std::string text{};
  std::string tool{};
  std::string call{};
  std::string cwd{};
  std::string agent{};
  std::string model{};
  int64_t in = 0;
  int64_t out = 0;
};

// The line an entry is written as (without its line feed).
std::string MarshalEntry(const Entry& e);
// An entry read back; nothing for a line that is not a JSON object. "ts" is
// RFC 3339 (with or without a fraction), "YYYY-MM-DD hh:mm:ss" (UTC), or a
// number of seconds or, above 10^11, milliseconds; anything else is zero.
std::optional<Entry> UnmarshalEntry(std::string_view line);

// The chats folder of the state directory, made (0700) when missing.
base::Result<std::string> Dir();

class Log {
 public:
  ~Log();
  // Writes one entry as one line; a zero ts becomes now, an empty cwd and
  // agent the log's.
  base::Status Append(Entry e);
  base::Status Close();
  const std::string& Path() const { return path_; }

  std::string agent;
  // The time of an entry written without one.
  std::function<base::Time()> clock;

 private:
  friend base::Result<std::unique_ptr<Log>> OpenLog(const std::string&, const std::string&,
                                                    const std::string&);
  std::mutex mu_;
  int fd_ = -1;
  std::string path_;
  std::string cwd_;
};

// Opens (creating it 0600, for appending) <dir>/<session>.jsonl, making dir
// (0700) when missing.
base::Result<std::unique_ptr<Log>> OpenLog(const std::string& dir, const std::string& session,
                                           const std::string& cwd);

// The session reads its transcripts whole.
inline constexpr int64_t kWholeFile = int64_t{1} << 62;

// The entries of a transcript, or of its last limit bytes (a partial first
// line skipped); lines that are too long, empty, not JSON or without a
// "type" are passed over.
base::Result<std::vector<Entry>> readTail(const std::string& path, int64_t limit);

// The conversation rebuilt from entries: a "clear" drops what came before,
// prompts and tool results become user text, answers assistant text, and
// neighbours of one role are joined by a blank line. It holds no tool calls.
std::vector<Message> Messages(const std::vector<Entry>& entries);

}  // namespace quillmoor::chat

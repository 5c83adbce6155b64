// Looking for signs that background work an idle Claude Code pane still
// counts has ended, or is still alive: in its stored conversation and in the
// work files Claude Code writes beside it. The events that say a piece of
// work ended do not always arrive, so without these checks a finished
// background shell would be counted until the 30-minute unverified rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/spec.h"
#include "base/json_fwd.h"
#include "session/session.h"

namespace quillmoor::workspace {

using BgTime = std::chrono::system_clock::time_point;

// What scanning a conversation has learnt across reads.
struct backgroundScan {
  // Stop calls (tool-use id to task id) whose results are not seen yet.
  std::map<std::string, std::string> stops;
  // Monitors started with a timeout: task id to deadline.
  std::map<std::string, BgTime> monitors;
};

// One sign about a piece of work.
struct backgroundEvidence {
  std::string id;  // the task id it is about
  bool ended = false;  // false: the work is alive
  BgTime at{};         // when the sign was written; zero when unknown
  std::string what;

  bool operator==(const backgroundEvidence&) const = default;
};

// The checks' record of one pane.
struct backgroundCheck {
  bool running = false;
  std::string path;
  int64_t offset = 0;
  BgTime next{};
  std::chrono::seconds interval{45};
  std::string seen;
  backgroundScan scan;
};

// One due check of one pane: the record it reports to is shared, so a check
// still running for a pane that went away finishes on a record nobody keeps.
struct BackgroundJob {
  std::string PaneID;
  std::shared_ptr<session::Session> Session;
  agent::Spec Spec;
  std::string Conversation;
  std::shared_ptr<backgroundCheck> Check;
};

// The bounds of the scan, in bytes and entries.
inline constexpr int64_t kBgFirstWindow = 8 << 20;
inline constexpr int64_t kBgNextWindow = 4 << 20;
inline constexpr size_t kBgMaxEntries = 1024;

// The work id after its first ":"; the whole id when there is none.
std::string bareBackgroundID(std::string_view id);

// The evidence in complete JSON lines of a Claude Code conversation; learns
// stop calls and monitors into scan.
std::vector<backgroundEvidence> scanConversation(const std::vector<std::string_view>& lines,
                                                 backgroundScan& scan);

// The evidence in the part of the file after offset (the last 8 MiB on a
// first read, at most 4 MiB later), and the offset to continue from.
std::pair<std::vector<backgroundEvidence>, int64_t> scanConversationFile(const std::string& path,
                                                                         int64_t offset,
                                                                         backgroundScan& scan);

// Records a monitor's deadline from a tool result written at `at`.
void monitorStarted(backgroundScan& scan, const base::Json& tool_result, BgTime at);

// Ends and forgets the monitors whose deadline has passed.
std::vector<backgroundEvidence> monitorsTimedOut(backgroundScan& scan, BgTime now);

// Signs in subagent transcripts and task outputs for the counted work.
std::vector<backgroundEvidence> checkWorkFiles(const std::string& conversation,
                                               const std::string& tmp,
                                               const std::vector<session::BackgroundWork>& work,
                                               BgTime now);

// The time of a subagent's hand-back when its transcript's last line is
// one; zero otherwise.
BgTime subagentEnded(const std::string& transcript);

}  // namespace quillmoor::workspace

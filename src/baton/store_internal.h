// What the baton store's files share: time texts, file times, careful stats,
// and the process-wide state (the records lock and the memories kept per
// batons folder).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "baton/store.h"

namespace quillmoor::baton::storeinternal {

inline constexpr std::string_view kUsed = "used.json";
inline constexpr std::string_view kOverflow = "overflow.json";
inline constexpr std::string_view kPrune = "prune.json";
inline constexpr std::string_view kRetries = "overflow-retries.json";
inline constexpr std::string_view kSources = "sources.json";

// The record table, in the order records are examined and cleared.
inline constexpr std::string_view kRecordTable[] = {kUsed, kOverflow, kPrune, kRetries, kSources};

// UTC, whole seconds: "2026-01-02T03:04:05Z".
std::string timeText(WallTime t);
// Any RFC 3339 time; none for anything else.
std::optional<WallTime> parseTimeText(std::string_view s);

// A file of the batons folder read whole: a regular file (never a pipe or a
// device put at its name), at most 64 MiB, within 10 s.
base::Result<std::string> readRecordFile(const std::string& path);

// The path's status without following a final link, when it is a regular file.
std::optional<struct stat> statRegular(const std::string& path);

// The clock of uses, marks and the clock watch (the machine's unless a test
// installed another).
base::Clock& storeClock();

// Everything the process keeps across stores.
struct processState {
  std::mutex records;  // the records lock: every read-modify-write of a record

  std::mutex mu;                                                         // guards the rest
  std::map<std::string, std::chrono::steady_clock::time_point> settled;  // record path -> pause
  std::set<std::string> noMoreKeptLogged;                                // batons folders
  std::map<std::string, WallTime> fileTimeOnlyLogged;  // batons folder -> last log
  std::set<std::string> markFailureLogged;             // batons folders
  std::map<std::string, std::string> lastHold;         // batons folder -> hold_until
};
processState& state();

// Takes the records lock after the settle pause of the named records.
std::unique_lock<std::mutex> lockRecords(const Store& s,
                                         const std::vector<std::string_view>& names);

// A record of texts (null: empty); none when the bytes are not one.
std::optional<std::map<std::string, std::string>> decodeTexts(std::string_view bytes);

// Copies a damaged record's bytes beside it (<path>.bad, then .bad.1 to
// .bad.999, each created exclusively); what names the record in the error
// when every name is taken.
base::Status keepBad(const std::string& path, std::string_view data, std::string_view what);

// Runs fn on a thread of its own that nothing waits for; finished threads
// are joined by later starts.
void startBackground(std::function<void()> fn);

// Removes a file through the removal seam; whether it worked.
bool removeFile(const std::string& path);

// Sleeps for d of real time (pauses between tries of the file system).
void pause(std::chrono::milliseconds d);

}  // namespace quillmoor::baton::storeinternal

// The one reader of a process's status line, /proc/<pid>/stat, and the clock
// tick its times are counted in.
//
// Fields are counted from 0: 0 the process id, 1 the command name (the text
// between the first "(" and the last ")", which may itself hold spaces and
// parentheses), then the rest split at runs of white space: 2 the state, 3 the
// parent, 4 the process group, 5 the session, 13 and 14 the user and system
// time in ticks, 21 the start time in ticks after boot, 23 the resident pages.
// Callers check that the fields they read are there.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::base {

// Splits one status line; nullopt when the parentheses are missing or the
// last ")" comes before the first "(".
std::optional<std::vector<std::string>> SplitProcStat(std::string_view line);

// Reads and splits the status line of pid; nullopt when it cannot be read or
// split (pid 0 or below included).
std::optional<std::vector<std::string>> ReadProcStat(int pid);

// The process clock's ticks per second, as the system reports it.
int64_t ClockTicksPerSecond();

// A count of process clock ticks as a duration.
std::chrono::nanoseconds TicksToDuration(int64_t ticks);

}  // namespace quillmoor::base

/*
 * Turns a process's status line into a list of fields and its tick counts into durations.
 * ReadProcStat fetches the line and hands it to SplitProcStat; TicksToDuration relies on the rate
 * that ClockTicksPerSecond asks the system for once and then keeps.
 */
#include "base/proc_stat.h"

#include <unistd.h>

#include "base/fs.h"
#include "base/text.h"

namespace quillmoor::base {

std::optional<std::vector<std::string>> SplitProcStat(std::string_view line) {
  const size_t open = line.find('(');
  // Searches from the end because the name may itself contain ")": "42 (a) (b) S" has the name "a)
  // (b".
  const size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  std::vector<std::string> f;
  f.push_back(TrimSpace(line.substr(0, open)));
  f.emplace_back(line.substr(open + 1, close - open - 1));
  for (auto& x : Fields(line.substr(close + 1))) f.push_back(std::move(x));
  return f;
}

std::optional<std::vector<std::string>> ReadProcStat(int pid) {
  if (pid <= 0) return std::nullopt;
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return SplitProcStat(*text);
}

int64_t ClockTicksPerSecond() {
  static const int64_t rate = [] {
    const long r = ::sysconf(_SC_CLK_TCK);
    // Linux has counted process times in hundredths of a second on every
    // architecture for decades; that is the answer when the system has none.
    return r > 0 ? static_cast<int64_t>(r) : int64_t{100};
  }();
  return rate;
}

std::chrono::nanoseconds TicksToDuration(int64_t ticks) {
  const int64_t rate = ClockTicksPerSecond();
  // Whole seconds are split off first so that the multiplication by a billion works on less than
  // one second's ticks and cannot overflow for large counts. At 100 ticks per second, 250 ticks
  // are 2 s plus 50 * 1000000000 / 100 = 500000000 ns.
  const int64_t whole = ticks / rate;
  const int64_t part = ticks % rate;
  return std::chrono::seconds(whole) + std::chrono::nanoseconds(part * 1'000'000'000 / rate);
}

}  // namespace quillmoor::base

#include "base/errorlog.h"

#include <mutex>

#include "base/fs.h"
#include "base/text.h"

namespace quillmoor::base {

Status AppendErrorLog(const std::string& path, std::string_view text, Clock& clock) {
  static std::mutex mu;  // one line at a time from this process
  std::string line = FormatRFC3339Seconds(Time::FromSys(clock.Now()));
  line += ' ';
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lk(mu);
  return AppendFile(path, line, 0600);
}

}  // namespace quillmoor::base

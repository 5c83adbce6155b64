/*
 * Turns one event into a line of JSON and appends it to a log that is kept under a size cap. A
 * write cleans the event's texts and builds the line first; under the mutex it then finds and
 * creates the folder, rotates a log the line would overfill, and appends. The file is opened and
 * closed within the call, so rotation needs no more than renames and no descriptor has to follow
 * the log to its new name.
 */
#include "artifacts/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "store/store.h"

namespace quillmoor::artifacts {

namespace {

constexpr size_t kTidyRunes = 200;
constexpr int64_t kDefaultCap = 1'048'576;

// Works from the oldest file to the newest, so .1 has moved to .2 before the live log takes its
// name. A missing .1 or .2 is normal in a young log, and a failed step does not stop the write.
void rotateAudit(const std::string& log) {
  (void)base::Remove(log + ".2");
  (void)base::Rename(log + ".1", log + ".2");
  (void)base::Remove(log + ".1");
  (void)base::Rename(log, log + ".1");
}

}  // namespace

std::string tidy(std::string_view text) {
  std::string out;
  size_t i = 0, runes = 0;
  while (i < text.size() && runes < kTidyRunes) {
    size_t n = 1;
    char32_t r = base::utf8::Decode(text.substr(i), &n);
    if (base::utf8::IsControl(r) || base::utf8::IsFormat(r) || r == 0x2028 || r == 0x2029) {
      out += ' ';
    } else if (r == base::utf8::kRuneError && n == 1) {
      base::utf8::Append(out, r);  // an undecodable byte reads as U+FFFD
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
    ++runes;
  }
  // Trimming follows the count, so spaces use up the 200: 199 letters, a space and a "b" give back
  // 199 letters.
  return base::TrimSpace(out);
}

std::string auditLine(const AuditEvent& e) {
  base::Json j = base::Json::object();
  j["time"] = base::FormatRFC3339(base::Time::FromSysUTC(e.time));
  j["event"] = e.event;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("device", e.device);
  put("deviceName", e.deviceName);
  put("kind", e.kind);
  put("pane", e.pane);
  put("name", e.name);
  if (e.bytes != 0) j["bytes"] = e.bytes;
  put("reason", e.reason);
  if (e.suppressed != 0) j["suppressed"] = e.suppressed;
  return base::MarshalCompact(j);
}

AuditLog::AuditLog(std::function<base::Result<std::string>()> folder, int64_t cap)
    : folder_(std::move(folder)), cap_(cap < 1 ? kDefaultCap : cap) {
  if (!folder_) folder_ = [] { return store::Dir(); };
}

base::Status AuditLog::write(AuditEvent e) {
  if (e.time == std::chrono::system_clock::time_point{}) e.time = std::chrono::system_clock::now();
  for (std::string* s :
       {&e.event, &e.device, &e.deviceName, &e.kind, &e.pane, &e.name, &e.reason}) {
    *s = tidy(*s);
  }
  std::string line = auditLine(e) + "\n";
  std::lock_guard lock(mu_);
  auto dir = folder_();
  if (!dir) return base::Unexpected(dir.error());
  if (auto made = base::MkdirAll(*dir, 0700); !made) return made;
  std::string path = base::JoinPath(*dir, kFileName);
  // A line that fills the log exactly to the cap still goes in: 1,048,500 bytes and a line of 76
  // stay, a line of 77 rotates.
  if (auto st = base::Stat(path); st && st->st_size + static_cast<int64_t>(line.size()) > cap_) {
    rotateAudit(path);
  }
  auto fd = base::Open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return base::Unexpected(fd.error());
  auto wrote = base::WriteAll(fd->get(), line);
  // Closed before the write's result is looked at, so a failed write leaks no descriptor;
  // release() keeps the owner from closing it a second time.
  int closed = ::close(fd->release());
  if (!wrote) return wrote;
  if (closed != 0) return base::Unexpected(base::Error::Sys("close", path, errno));
  return base::Ok();
}

}  // namespace quillmoor::artifacts

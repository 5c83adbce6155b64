/*
 * Writes chat entries as JSON lines and turns such lines back into a conversation. OpenLog makes
 * the folder and opens the file, Append fills in missing fields and writes one line under a lock,
 * and Close ends writing. On the way back, readTail picks the lines out of the whole file or its
 * end, UnmarshalEntry reads each one leniently, and Messages folds the entries into alternating
 * user and assistant turns.
 */
#include "chat/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fs.h"
#include "base/json.h"
#include "chat/input.h"
#include "store/store.h"

namespace quillmoor::chat {

namespace {

using base::Json;

base::Time readTime(const Json& v) {
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (auto t = base::ParseRFC3339(s)) return *t;
    // An older writer's "YYYY-MM-DD hh:mm:ss", in UTC.
    if (s.size() == 19 && s[10] == ' ') {
      std::string iso = s;
      iso[10] = 'T';
      if (auto t = base::ParseRFC3339(iso + "Z")) return *t;
    }
    return {};
  }
  if (v.is_number()) {
    const double n = v.get<double>();
    base::Time t;
    // As seconds, 10^11 lies beyond the year 5000; as milliseconds it falls in 1973. So
    // 1700000000123 is read as milliseconds: 1700000000 seconds and 123000000 nanoseconds.
    if (n > 1e11) {
      const auto ms = static_cast<int64_t>(n);
      t.unix_sec = ms / 1000;
      t.nsec = static_cast<int32_t>((ms % 1000) * 1'000'000);
    } else {
      t.unix_sec = static_cast<int64_t>(n);
    }
    return t;
  }
  return {};
}

// Members are matched without regard to case, as every JSON the program reads.
std::string entryString(const Json& j, const char* key) {
  const Json* v = base::Find(j, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A missing member, a string or a number with a fraction counts as zero, so one odd field does not
// cost the whole entry.
int64_t entryCount(const Json& j, const char* key) {
  const Json* v = base::Find(j, key);
  return v != nullptr && v->is_number_integer() ? v->get<int64_t>() : 0;
}

// Joins text to the last message when it has the same role, else adds one.
void joinOrAdd(std::vector<Message>& out, std::string_view role, const std::string& text) {
  if (!out.empty() && out.back().role == role) {
    out.back().text += "\n\n" + text;
    return;
  }
  out.push_back(Message{.role = std::string(role), .text = text});
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

// type, ts and text are always written. The other members are left out when empty or zero, and
// UnmarshalEntry gives them the same values when they are missing. Line feeds inside strings are
// escaped by JSON, so an entry stays on one line.
std::string MarshalEntry(const Entry& e) {
  Json j = Json::object();
  j["type"] = e.type;
  j["ts"] = base::FormatRFC3339(e.ts);
  j["text"] = e.text;
  if (!e.tool.empty()) j["tool"] = e.tool;
  if (!e.call.empty()) j["call"] = e.call;
  if (!e.cwd.empty()) j["cwd"] = e.cwd;
  if (!e.agent.empty()) j["agent"] = e.agent;
  if (!e.model.empty()) j["model"] = e.model;
  if (e.in != 0) j["in"] = e.in;
  if (e.out != 0) j["out"] = e.out;
  return base::Marshal(j, {.indent = "", .escape_html = false});
}

std::optional<Entry> UnmarshalEntry(std::string_view line) {
  auto j = base::Parse(line);
  if (!j || !j->is_object()) return std::nullopt;
  Entry e;
  e.type = entryString(*j, "type");
  if (const Json* ts = base::Find(*j, "ts")) e.ts = readTime(*ts);
  e.text = entryString(*j, "text");
  e.tool = entryString(*j, "tool");
  e.call = entryString(*j, "call");
  e.cwd = entryString(*j, "cwd");
  e.agent = entryString(*j, "agent");
  e.model = entryString(*j, "model");
  e.in = entryCount(*j, "in");
  e.out = entryCount(*j, "out");
  return e;
}

base::Result<std::string> Dir() {
  auto state = store::Dir();
  if (!state)
    return base::Unexpected(
        base::Errorf("create the chat transcript directory: {}", state.error()));
  std::string dir = *state + "/chats";
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    return base::Unexpected(base::Errorf("create the chat transcript directory: {}", st.error()));
  }
  return dir;
}

Log::~Log() { (void)Close(); }

base::Status Log::Append(Entry e) {
  // Held through the write, so that Close cannot give up the descriptor while a line is being
  // written to it.
  std::lock_guard lk(mu_);
  // After Close an entry is dropped without an error.
  if (fd_ < 0) return base::Ok();
  if (e.ts.IsZero()) e.ts = clock ? clock() : base::Time::FromSys(std::chrono::system_clock::now());
  if (e.cwd.empty()) e.cwd = cwd_;
  if (e.agent.empty()) e.agent = agent;
  std::string line = MarshalEntry(e) + "\n";
  // The line and its line feed go out in one call on a descriptor opened for appending, so the
  // entry lands at the current end of the file. A short write is reported and not retried.
  const ssize_t n = ::write(fd_, line.data(), line.size());
  if (n < 0) return base::Unexpected(base::Error::Sys("write", path_, errno));
  if (static_cast<size_t>(n) != line.size()) {
    return base::Unexpected(
        base::Errorf("write {}: only {} of {} bytes were written", path_, n, line.size()));
  }
  return base::Ok();
}

base::Status Log::Close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return base::Ok();
  const int fd = fd_;
  // Cleared before the close, so a descriptor is closed only once even if close fails; a second
  // Close, or the destructor after it, finds nothing to do.
  fd_ = -1;
  if (::close(fd) != 0) return base::Unexpected(base::Error::Sys("close", path_, errno));
  return base::Ok();
}

base::Result<std::unique_ptr<Log>> OpenLog(const std::string& dir, const std::string& session,
                                           const std::string& cwd) {
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    return base::Unexpected(base::Errorf("create the chat transcript directory: {}", st.error()));
  }
  auto log = std::unique_ptr<Log>(new Log());
  log->path_ = dir + "/" + session + ".jsonl";
  log->cwd_ = cwd;
  // O_NOFOLLOW refuses a link in the place of the transcript. The mode applies only when the file
  // is created; an existing file keeps its own.
  log->fd_ =
      ::open(log->path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log->fd_ < 0) {
    return base::Unexpected(
        base::Errorf("open the chat transcript: {}", base::Error::Sys("open", log->path_, errno)));
  }
  return log;
}

base::Result<std::vector<Entry>> readTail(const std::string& path, int64_t limit) {
  // Without O_NONBLOCK, opening a named pipe that has no writer would hang before the file type
  // could be checked. The flag is cleared again once the file is known to be regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Unexpected(base::Error::Sys("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Unexpected(base::Error::Sys("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Unexpected(base::Errorf("read {}: not a regular file", path));
  }
  ::fcntl(fd, F_SETFL, 0);
  LineReader r(fd);
  std::string line;
  bool too_long = false;
  if (st.st_size > limit) {
    // The byte just before the tail tells whether the tail starts on a line. For 100 bytes and a
    // limit of 30, byte 69 is read and reading starts at 70; if byte 69 is a line feed, nothing is
    // skipped.
    const off_t at = static_cast<off_t>(st.st_size - limit - 1);
    char c = 0;
    if (::pread(fd, &c, 1, at) != 1) return base::Unexpected(base::Error::Sys("read", path, errno));
    if (::lseek(fd, at + 1, SEEK_SET) < 0) {
      return base::Unexpected(base::Error::Sys("seek", path, errno));
    }
    if (c != '\n') {
      const auto s = r.Next(&line, &too_long, kMaxLine);
      // The tail lies wholly inside one line, so it holds no complete entry.
      if (s == LineReader::Status::kEnd) return std::vector<Entry>{};
      if (s == LineReader::Status::kError) {
        return base::Unexpected(base::Error::Sys("read", path, r.Errno()));
      }
    }
  }
  std::vector<Entry> out;
  for (;;) {
    const auto s = r.Next(&line, &too_long, kMaxLine);
    // The line is used before the status is looked at, so a last line without a line feed still
    // counts.
    if (!too_long && !line.empty()) {
      if (auto e = UnmarshalEntry(line); e && !e->type.empty()) out.push_back(std::move(*e));
    }
    if (s == LineReader::Status::kEnd) break;
    if (s == LineReader::Status::kError) {
      return base::Unexpected(base::Error::Sys("read", path, r.Errno()));
    }
  }
  return out;
}

std::vector<Message> Messages(const std::vector<Entry>& entries) {
  std::vector<Message> out;
  for (const auto& e : entries) {
    if (e.type == kEntryClear) {
      out.clear();
    } else if (e.type == kEntryUser) {
      if (!blank(e.text)) joinOrAdd(out, kRoleUser, e.text);
    } else if (e.type == kEntryTool) {
      // The label is the call, or else the tool's name, or else the word "tool". Because one
      // branch is a literal, the choice yields a temporary string, which this reference keeps
      // alive.
      const std::string& what = !e.call.empty() ? e.call : !e.tool.empty() ? e.tool : "tool";
      std::string text = "[" + what + "]\n" + e.text;
      if (!blank(text)) joinOrAdd(out, kRoleUser, text);
    } else if (e.type == kEntryAssistant) {
      if (!blank(e.text)) joinOrAdd(out, kRoleAssistant, e.text);
    }
  }
  return out;
}

}  // namespace quillmoor::chat

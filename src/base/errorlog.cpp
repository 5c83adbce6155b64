/*
 * Appends timestamped lines to an error log and reports panics, masking registered secrets in
 * both. One mutex guards the secret list and the log path, and stays held while a line is masked
 * and appended. LogPanic ties the parts together: it gathers the stack, masks the report, prints
 * it to standard error and then appends it to the log if a path was set.
 */
#include "base/errorlog.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace quillmoor::base {

namespace {

struct LogState {
  std::mutex mu;  // guards what follows; held while a line is masked and written
  std::vector<std::string> secrets;
  std::string path;
};

LogState& state() {
  static auto* s = new LogState;  // never destroyed: threads may log during exit
  return *s;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Resuming after the inserted text means a replacement is never searched again, so the loop
    // ends even if to contains from.
    pos += to.size();
  }
}

std::string maskLocked(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& sec : secrets) {
    replaceAll(text, sec, "…");
    // Escaping can change how a secret is spelled inside a URL, so those forms are masked too.
    replaceAll(text, QueryEscape(sec), "…");
    replaceAll(text, PathEscape(sec), "…");
  }
  return text;
}

}  // namespace

Status AppendErrorLog(const std::string& path, std::string_view text, Clock& clock) {
  std::string line = FormatRFC3339Seconds(Time::FromSys(clock.Now()));
  line += ' ';
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  LogState& st = state();
  std::lock_guard lk(st.mu);  // one line at a time from this process
  return AppendFile(path, maskLocked(std::move(line), st.secrets), 0600);
}

void RegisterLogSecret(std::string secret) {
  if (secret.empty()) return;
  LogState& st = state();
  std::lock_guard lk(st.mu);
  for (const auto& s : st.secrets) {
    if (s == secret) return;
  }
  st.secrets.push_back(std::move(secret));
}

std::string MaskLogSecrets(std::string text) {
  LogState& st = state();
  std::lock_guard lk(st.mu);
  return maskLocked(std::move(text), st.secrets);
}

void SetErrorLogPath(std::string path) {
  LogState& st = state();
  std::lock_guard lk(st.mu);
  st.path = std::move(path);
}

std::string ErrorLogPath() {
  LogState& st = state();
  std::lock_guard lk(st.mu);
  return st.path;
}

bool LogPanic(std::string_view label, std::string_view what) {
  std::string stack = StackText();
  // The mutex is not recursive: MaskLogSecrets, ErrorLogPath and AppendErrorLog each take and
  // release it in turn, so LogPanic must not hold it across these calls.
  std::string text = MaskLogSecrets(std::string("panic ") + std::string(label) + ": " +
                                    std::string(what) + "\n" + stack);
  std::string err = "quillmoor: " + text + "\n";
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::string path = ErrorLogPath();
  if (path.empty()) return false;
  return AppendErrorLog(path, text).has_value();
}

std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  if (names == nullptr) return "(no stack)";
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += names[i];
  }
  // backtrace_symbols puts the array and its strings in one allocated block, so a single free
  // releases both.
  std::free(names);
  return out;
}

std::string CurrentExceptionText() {
  try {
    // Rethrows the exception being handled to learn its type, so call this only from within a
    // handler; with no exception active, throw ends the program through std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string("unknown exception");
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace quillmoor::base

/*
 * Puts messages in front of the user and into error.log: Fail, ShutdownFailed and Logf each print
 * first and then log, so a log that cannot be written costs no message. The two sentinel errors
 * are told apart by identity, and the masking helpers keep a running instance's token out of text.
 */
#include "cmd/failure.h"

#include <unistd.h>

#include <cstdio>

#include "base/errorlog.h"
#include "base/fs.h"
#include "base/text.h"
#include "cmd/version.h"
#include "selfupdate/source.h"
#include "store/store.h"

namespace quillmoor::cmd {

const base::Error kErrAlreadyReported = base::NewSentinel("already reported");
const base::Error kErrUsageShown = base::NewSentinel("usage shown");

bool EnvBool(const char* name) {
  std::string v = base::ToLowerASCII(base::TrimSpace(base::Getenv(name)));
  return v == "1" || v == "true";
}

void RegisterSecret(std::string secret) { base::RegisterLogSecret(std::move(secret)); }

std::string LogError(std::string_view text) {
  // An empty path is the only sign of failure; the callers here ignore it, so an unusable log does
  // not stop them.
  auto dir = store::Dir();
  if (!dir) return "";
  std::string path = base::JoinPath(*dir, "error.log");
  // The log masks every registered secret itself.
  if (!base::AppendErrorLog(path, text)) return "";
  return path;
}

void Say(std::string_view text) {
  std::string line = "quillmoor: ";
  line += text;
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Fail(const base::Error& err) {
  Say(err.Text());
  LogError(err.Text());
}

void ShutdownFailed(std::string_view what, const base::Error& err) {
  std::string text = std::string(what) + ": " + err.Text();
  Say(text);
  LogError(text);
}

void Logf(std::string_view text) {
  Say(text);
  LogError(text);
}

namespace {
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Goes on behind the replacement, so text just put in is not searched again.
    pos += to.size();
  }
}
}  // namespace

// For `a b+c` the escaped forms are `a+b%2Bc` and `a%20b+c`; for a plain token they equal it and
// find nothing more.
std::string MaskToken(std::string text, std::string_view token) {
  if (token.empty()) return text;
  replaceAll(text, token, "…");
  replaceAll(text, base::QueryEscape(token), "…");
  replaceAll(text, base::PathEscape(token), "…");
  return text;
}

const std::string& ProgramPath() {
  static const std::string path = [] {
    auto p = base::Readlink("/proc/self/exe");
    return p ? *p : std::string();
  }();
  return path;
}

std::string DisplayVersion() {
#ifdef QM_UPDATE_TEST_SEAM
  if (std::string v = selfupdate::TestVersion(); !v.empty()) return v;
#endif
  return kVersion;
}

}  // namespace quillmoor::cmd

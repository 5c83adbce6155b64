/*
 * Holds the one update source the whole process shares, guarded by a mutex, and hands it out by
 * value so callers never keep a reference into it. The host and repository helpers work from such
 * a copy. Test builds can read replacements from a JSON file; these end in SetSourceForTest, which
 * swaps the source first and reloads the signing keys after.
 */
#include "selfupdate/source.h"

#include <atomic>
#include <mutex>

#include "base/text.h"
#include "selfupdate/trust.h"
#include "selfupdate_build.h"

#ifdef QM_UPDATE_TEST_SEAM
#include "base/fs.h"
#include "base/json.h"
#endif

namespace quillmoor::selfupdate {

namespace {

Source builtIn() {
  return Source{.site = QM_UPDATE_SITE,
                .api = "https://api.github.com",
                .download = "https://github.com",
                .owner = QM_UPDATE_OWNER,
                .repo = QM_UPDATE_REPO,
                .primary_key = QM_RELEASE_KEY_PRIMARY,
                .standby_key = QM_RELEASE_KEY_STANDBY,
                .ca_file = ""};
}

std::mutex& sourceLock() {
  static std::mutex mu;
  return mu;
}
// Returns a reference into shared state, so hold sourceLock for as long as it is used.
Source& sourceSlot() {
  static Source s = builtIn();
  return s;
}
// Atomic because it is read and written without sourceLock.
std::atomic<int64_t> g_stall_ms{60'000};
#ifdef QM_UPDATE_TEST_SEAM
std::string& testVersionSlot() {
  static std::string v;
  return v;
}
#endif

}  // namespace

Source CurrentSource() {
  std::lock_guard lock(sourceLock());
  return sourceSlot();
}

// With "u@h:8443/dl" after the scheme, cutting the path leaves "u@h:8443", then the user part and
// the port go and "h" remains.
std::string siteHost() {
  std::string base = CurrentSource().site;
  size_t scheme = base.find("://");
  if (scheme == std::string::npos) return base;
  std::string_view rest = std::string_view(base).substr(scheme + 3);
  // The path goes first, so that an '@' or ':' inside it is not taken for part of the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // Colons inside brackets belong to the address, so no port is looked for: "[::1]:8443" gives
  // "::1".
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close != std::string_view::npos) rest = rest.substr(1, close - 1);
  } else if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) return base;
  return std::string(rest);
}

std::string releaseRepo() {
  Source s = CurrentSource();
  return s.owner + "/" + s.repo;
}

std::chrono::milliseconds stallTime() { return std::chrono::milliseconds(g_stall_ms.load()); }

#ifdef QM_UPDATE_TEST_SEAM
void SetSourceForTest(const Source& s) {
  {
    std::lock_guard lock(sourceLock());
    sourceSlot() = s;
  }
  (void)TrustedKeys();  // the first load is done, so it cannot come after this one
  loadTrustedKeys();
}

void SetStallTimeForTest(std::chrono::milliseconds d) { g_stall_ms = d.count(); }

bool UseSourceFileForTest(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return false;
  auto j = base::Parse(*text);
  if (!j || !j->is_object()) return false;
  Source s = CurrentSource();
  base::GetString(*j, "site", s.site);
  base::GetString(*j, "api", s.api);
  base::GetString(*j, "download", s.download);
  base::GetString(*j, "owner", s.owner);
  base::GetString(*j, "repo", s.repo);
  base::GetString(*j, "primaryKey", s.primary_key);
  base::GetString(*j, "standbyKey", s.standby_key);
  base::GetString(*j, "caFile", s.ca_file);
  int64_t stall = 0;
  // Zero or a negative number leaves the stall time as it is.
  if (base::GetInt(*j, "stallMs", stall) && stall > 0)
    SetStallTimeForTest(std::chrono::milliseconds(stall));
  std::string version;
  base::GetString(*j, "version", version);
  {
    // The lock ends with this block: SetSourceForTest takes the same mutex, which is not
    // recursive.
    std::lock_guard lock(sourceLock());
    testVersionSlot() = version;
  }
  SetSourceForTest(s);
  return true;
}

std::string TestVersion() {
  std::lock_guard lock(sourceLock());
  return testVersionSlot();
}
#endif

}  // namespace quillmoor::selfupdate

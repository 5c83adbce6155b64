// Installing a helper in two moves. PlanVersion reads the helper's signed
// release from its own source (latest.json, manifest.json and its signature,
// checksums.txt and its signature), checks it, applies the version rules and
// the high-water mark, and gives a Plan sealed with an HMAC under a key that
// this installer drew at random and never lets out of the process: only the
// installer that made a plan can carry it out, and any change to a sealed
// field breaks the seal. InstallPlan re-checks what may have moved, downloads
// and unpacks into a staging folder, moves the new version in by rename and
// switches current.json in one atomic write; until then the previous version
// stays current, and after it a failure puts the previous state back.
//
// Every request goes to the helper's own source over https on the standard
// port, follows no redirect, gives up on a server that stops sending, and
// caps what it reads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "helpers/catalog.h"
#include "helpers/store.h"
#include "selfupdate/release.h"

namespace quillmoor::helpers {

using selfupdate::Ctx;

// The parts of an address the source test looks at.
struct Address {
  std::string scheme, host, port, path, query;
  bool user = false;    // a user name or password was given
  bool opaque = false;  // no "//" after the scheme
};
base::Result<Address> parseAddress(std::string_view url);
using AllowFn = std::function<bool(const Address&)>;
// Accepts only https addresses on the source's host, port absent or 443,
// without user information.
AllowFn SourceAllowURL(std::string_view source);

// Typed errors callers tell apart.
struct ChecksumError {
  std::string Got, Want;
};
struct MismatchError {
  std::string Msg;
};
struct SignatureError {
  std::string File;
};
struct SignedRequiredError {
  std::string Name, Version;
};
base::Error checksumError(std::string got, std::string want);
base::Error mismatchError(std::string msg);

extern const base::Error kErrNotFound;      // "not found"
extern const base::Error kErrRunning;       // "the helper is running; stop it first"
extern const base::Error kErrNotAvailable;  // "not available for this platform"

struct Plan {
  Entry entry;
  std::string Version, Archive, URL, SHA256;
  int64_t Size = 0;
  base::Time Date;
  std::string Installed;
  bool Repair = false;

  bool mayDowngrade() const { return may_downgrade_; }

 private:
  friend class Installer;
  bool may_downgrade_ = false;
  std::string seal_;
};

struct InstallerOptions {
  Store* store = nullptr;
  AllowFn Allow{};
  std::chrono::milliseconds Stall{0};
  std::string OS{}, Arch{};
  std::function<bool(std::string_view id)> Busy{};
  std::function<std::chrono::system_clock::time_point()> Now{};
  std::function<std::pair<Entry, bool>(std::string_view id)> Lookup{};
};

class Installer {
 public:
  explicit Installer(InstallerOptions o);
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  const std::string& OS() const { return os_; }
  bool Installing(std::string_view id) const;
  base::Result<Plan> PlanVersion(const Ctx& ctx, std::string_view id, std::string_view version,
                                 bool mayDowngrade);
  base::Result<std::string> CheckUpdate(const Ctx& ctx, std::string_view id);
  base::Result<InstallInfo> InstallPlan(const Ctx& ctx, const Plan& p);

  // The requests, exposed for tests.
  base::Result<std::string> fetchSmall(const Ctx& ctx, const AllowFn& allow, const std::string& url,
                                       size_t cap) const;
  base::Status download(const Ctx& ctx, const AllowFn& allow, const std::string& url,
                        const std::string& path, int64_t limit, const std::string& sha256,
                        int64_t size) const;
  bool sealed(const Plan& p) const;

 private:
  std::string planMAC(const Plan& p) const;
  AllowFn allowFor(const Entry& e) const;
  base::Result<std::string> latestVersion(const Ctx& ctx, const Entry& e) const;
  base::Result<Plan> plan(const Ctx& ctx, const Entry& e, const std::string& version,
                          bool mayDowngrade) const;
  base::Status crossCheck(const Ctx& ctx, const AllowFn& allow, const std::string& folder,
                          const std::string& archive, const std::string& sha256) const;
  base::Result<InstallInfo> install(const Ctx& ctx, const Plan& p, const Entry& e);
  bool begin(const std::string& id);
  void end(const std::string& id);
  std::chrono::system_clock::time_point now() const;

  Store& store_;
  AllowFn allow_;
  std::chrono::milliseconds stall_;
  std::string os_, arch_;
  std::function<bool(std::string_view)> busy_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::function<std::pair<Entry, bool>(std::string_view)> lookup_;
  mutable std::mutex mu_;
  std::set<std::string> installing_;
  std::array<unsigned char, 32> sealKey_{};
};

}  // namespace quillmoor::helpers

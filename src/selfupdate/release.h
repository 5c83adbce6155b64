// Finding releases of the program and downloading their files: the download
// site's files (an unsigned pointer to the latest release, one signed
// manifest per release, a signed index of recent releases and a signed recall
// list), GitHub's REST API as the fallback, the archive for this platform,
// its SHA-256 from a signed checksums.txt, and the download itself, kept only
// when its size and digest are the published ones.
//
// Every lookup asks the site first and GitHub only when the site step failed
// and the caller has not stopped; why is logged. Signed data is verified over
// the exact bytes received before it is parsed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "selfupdate/trust.h"

namespace quillmoor::selfupdate {

// The caller's stop and deadline: what a lookup or a download runs under.
struct Ctx {
  std::stop_token stop{};
  std::optional<std::chrono::steady_clock::time_point> deadline{};

  bool Ended() const;
  // Why it ended (base::kErrCanceled or base::kErrDeadline).
  base::Error EndedError() const;
};

// The two kinds of error that mark a source as suspicious rather than merely
// unreachable: something unsigned, and signed data that contradicts what was
// asked for or another signed file.
extern const base::Error kErrSignature;
extern const base::Error kErrMismatch;
base::Error signatureError(std::string_view file, std::string_view from, const base::Error& err);
base::Error mismatchError(std::string message);
bool suspicious(const base::Error& err);

// The package's log lines ("quillmoor: ..."); standard error with the local
// date and time unless replaced.
void SetLog(std::function<void(const std::string&)> fn);
void logLine(const std::string& text);

struct Asset {
  std::string Name, URL;
  int64_t Size = 0;
};

struct Release {
  std::string Version, Notes, URL;
  bool Draft = false, Pre = false;
  std::vector<Asset> Assets;
  std::optional<base::Time> Published;
  // From a signed manifest: the address of checksums.txt.sig, and every
  // listed file's signed SHA-256 (lower case).
  std::string SumSigURL;
  std::shared_ptr<const std::map<std::string, std::string>> Sums;
  // The same release on GitHub (only beside a manifest's record).
  std::shared_ptr<const Release> Mirror;

  // This platform's archive: the first asset whose name ends in
  // "_<os>_<arch>.tar.gz" (".zip" for windows).
  std::optional<Asset> assetFor(std::string_view os, std::string_view arch) const;
  // The size of this platform's archive, 0 when there is none.
  int64_t DownloadSize() const;
  // The archive's SHA-256 from checksums.txt at url, checked by its
  // signature and against the manifest.
  base::Result<std::string> fetchSum(const Ctx& ctx, const std::string& url,
                                     const std::string& archive) const;
};

struct ManifestFile {
  std::string name, url, sha256;
  int64_t size = 0;
};
struct Manifest {
  std::string version, date, notes_url, notes;
  std::vector<ManifestFile> files;
};
struct IndexedRelease {
  std::string version, date, notes_url, notes;
};
struct RecalledVersion {
  std::string version, reason, upgrade;
};

// Caps of the small files.
inline constexpr size_t kPointerCap = 1024;
inline constexpr size_t kSignatureCap = 1024;
inline constexpr size_t kManifestCap = 1 << 20;
inline constexpr size_t kReleaseListCap = 4 << 20;

// The checks of the site's files (no network).
base::Result<std::string> CheckPointer(std::string_view bytes);
base::Result<Manifest> ParseManifest(std::string_view bytes);
base::Result<Manifest> CheckManifest(const std::vector<PublicKey>& keys, std::string_view bytes,
                                     std::string_view sig);
base::Result<std::vector<IndexedRelease>> CheckReleaseIndex(const std::vector<PublicKey>& keys,
                                                            std::string_view bytes,
                                                            std::string_view sig);
base::Result<std::vector<RecalledVersion>> CheckRecalled(const std::vector<PublicKey>& keys,
                                                         std::string_view bytes,
                                                         std::string_view sig);
Release releaseFromManifest(const Manifest& m);
// The address of a release file on GitHub.
std::string githubDownload(std::string_view version, std::string_view file);
// A checksums.txt's digest of name.
base::Result<std::string> sumIn(std::string_view text, std::string_view name);

// A small file read whole under cap: "%s is larger than %d bytes" beyond it.
base::Result<std::string> fetchSmall(const Ctx& ctx, const std::string& url, size_t cap);
// Downloads url to dest, kept only with the wanted SHA-256 and at most the
// published size (when above 0); nothing is left on failure.
base::Status download(const Ctx& ctx, const std::string& url, const std::string& dest,
                      const std::string& sha256, int64_t size);

// The site steps.
base::Result<Release> latestFromSite(const Ctx& ctx);
base::Result<Release> releaseFromSite(const Ctx& ctx, const std::string& version);
base::Result<std::vector<Release>> releaseIndexFromSite(const Ctx& ctx, int n);
// The recall entry of version from the signed recall list, or nothing.
std::optional<RecalledVersion> Recall(const Ctx& ctx, const std::string& version);

// The lookups: the site first, GitHub second.
base::Result<Release> Latest(const Ctx& ctx);
base::Result<std::vector<Release>> List(const Ctx& ctx, int n);
base::Result<Release> Fetch(const Ctx& ctx, const std::string& version);

// Newest first by version order.
void sortReleasesNewestFirst(std::vector<Release>& rs);

}  // namespace quillmoor::selfupdate

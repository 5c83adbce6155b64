/*
 * Finds releases, checks what the download site and GitHub say about them, and downloads their
 * archives. A lookup asks the site first, whose manifest and lists count only when signed by a
 * trusted key, and turns to GitHub if that fails while the caller still has time. Both routes end
 * in a Release; one built from a site manifest also carries the signed sums and a mirror pointing
 * at GitHub. From there assetFor picks the archive, fetchSum obtains its checksum and download
 * keeps the file only if the hash agrees. The log function is shared by the whole process and
 * guarded by a lock.
 */
#include "selfupdate/release.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "base/sha256.h"
#include "httpclient/http_client.h"
#include "selfupdate/source.h"
#include "selfupdate/version.h"

namespace quillmoor::selfupdate {

// Found with base::Is through the wrapping, so the wording of the outer message can change without
// affecting suspicious().
const base::Error kErrSignature = base::NewSentinel("not signed by the release key");
const base::Error kErrMismatch = base::NewSentinel("contradicts signed data");

namespace {

// Upper bound for one request when the caller sets no deadline or a later one; a transfer that
// stops sending is given up on sooner, after stallTime().
constexpr auto kRequestLimit = std::chrono::hours(1);
constexpr std::string_view kChecksums = "checksums.txt";
constexpr std::string_view kChecksumsSig = "checksums.txt.sig";

// A static inside a function is built at its first use, so a log call made while other files'
// globals are still being set up finds a working mutex.
std::mutex& logLock() {
  static std::mutex mu;
  return mu;
}
std::function<void(const std::string&)>& logSlot() {
  static std::function<void(const std::string&)> fn;
  return fn;
}

// Takes both letter cases, so sums need lower-casing before they are compared as text. The cast
// keeps a byte above 127 from reaching isxdigit as a negative number, which is undefined.
bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string hostOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::string_view rest = std::string_view(url).substr(scheme + 3);
  // The path has to go before the searches below, as it may hold an "@" or ":" of its own.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A host in brackets is an IPv6 address, whose own colons would be mistaken for the one before
  // the port, so it is left as it stands, port included. front() is reached only after a colon was
  // found, so rest is not empty then.
  if (size_t colon = rest.rfind(':'); colon != std::string_view::npos && rest.front() != '[') {
    rest = rest.substr(0, colon);
  }
  return std::string(rest);
}

httpclient::Request baseRequest(const Ctx& ctx, const std::string& url) {
  httpclient::Request req;
  req.url = url;
  req.headers = {{"User-Agent", "quillmoor-updater"}, {"X-GitHub-Api-Version", "2022-11-28"}};
  auto limit = std::chrono::steady_clock::now() + kRequestLimit;
  // Whichever comes first: a caller with 5 minutes left gives the request 5 minutes, one with 3
  // hours left or no deadline gives it the hour of kRequestLimit.
  req.deadline = ctx.deadline ? std::min(*ctx.deadline, limit) : limit;
  req.stop = ctx.stop;
  req.follow_redirects = true;
  req.stall = stallTime();
  req.ca_file = CurrentSource().ca_file;
  return req;
}

// A request that ended without a whole answer, worded for the user.
base::Error requestFailed(const std::string& url, const base::Error& err) {
  if (base::Is(err, httpclient::kErrStalled)) {
    return base::Error::Wrap(
        fmt::format("{} stopped sending for {}, so the request was given up on; try again",
                    hostOf(url), base::FormatDuration(stallTime())),
        err);
  }
  return err;
}

// A status other than 200: GitHub's rate limit explained, else the status.
base::Error statusError(const std::string& url, const httpclient::Response& r) {
  // The exhausted count marks the limit, not the status, because GitHub may refuse with 403 as
  // well as 429. The reset time comes as seconds since 1970 and is shown in local time; if it is
  // missing or unreadable the message says "later".
  if (r.Header("X-RateLimit-Remaining") == "0") {
    std::string when = "later";
    int64_t reset = 0;
    if (base::ParseInt(r.Header("X-RateLimit-Reset"), &reset)) {
      std::time_t t = static_cast<std::time_t>(reset);
      std::tm tm{};
      if (::localtime_r(&t, &tm)) when = fmt::format("after {:02}:{:02}", tm.tm_hour, tm.tm_min);
    }
    return base::Errorf(
        "GitHub is limiting how often this address may ask for releases; try again {}", when);
  }
  std::string_view reason = httpclient::StatusText(r.status);
  return base::Errorf("{}: {}{}{}", httpclient::RedactURL(url), r.status, reason.empty() ? "" : " ",
                      reason);
}

// Trailing slashes are dropped, so a site set with or without one gives the same address; path has
// to bring its own leading slash.
std::string joinSite(std::string_view path) {
  std::string base = CurrentSource().site;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

// Called before a site step requests anything, since without a key nothing it fetched could be
// verified.
base::Status needKeys() {
  if (TrustedKeys().empty()) return base::Unexpected(base::Error::New(std::string(kNoKeyText)));
  return {};
}

// A missing, unreadable or zero time becomes nullopt, so a bad date costs the release its date and
// nothing more.
std::optional<base::Time> parseTime(const std::string& s) {
  if (s.empty()) return std::nullopt;
  auto t = base::ParseRFC3339(s);
  if (!t || t->IsZero()) return std::nullopt;
  return *t;
}

// A missing key and a value of another type both read as an empty string, so a caller that depends
// on the field has to check it, as ParseManifest does for names and versions.
std::string str(const base::Json& o, std::string_view key) {
  std::string out;
  const base::Json* v = base::Find(o, key);
  if (v && v->is_string()) out = v->get<std::string>();
  return out;
}

// A JSON object, or an error naming the file.
base::Result<base::Json> parseObject(std::string_view bytes) {
  auto j = base::Parse(bytes);
  if (!j) return base::Unexpected(j.error());
  if (!j->is_object()) return base::Unexpected(base::Error::New("not a JSON object"));
  return j;
}

// A list of objects under key; a missing key or null is an empty list.
base::Result<std::vector<base::Json>> objects(const base::Json& o, std::string_view key) {
  std::vector<base::Json> out;
  const base::Json* v = base::Find(o, key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return base::Unexpected(base::Errorf("{} is not a list", key));
  for (const auto& item : *v) {
    if (!item.is_object())
      return base::Unexpected(base::Errorf("{} holds a value that is not an object", key));
    out.push_back(item);
  }
  return out;
}

Release fromGitHub(const base::Json& o) {
  Release r;
  r.Version = str(o, "tag_name");
  r.Notes = str(o, "body");
  r.URL = str(o, "html_url");
  base::GetBool(o, "draft", r.Draft);
  base::GetBool(o, "prerelease", r.Pre);
  r.Published = parseTime(str(o, "published_at"));
  // A malformed asset list is passed over without an error: the release keeps its version and
  // notes, but assetFor will find nothing in it.
  if (auto assets = objects(o, "assets")) {
    for (const auto& a : *assets) {
      Asset as{.Name = str(a, "name"), .URL = str(a, "browser_download_url")};
      base::GetInt(a, "size", as.Size);
      r.Assets.push_back(std::move(as));
    }
  }
  return r;
}

std::string apiRepo(std::string_view path) {
  Source s = CurrentSource();
  std::string base = s.api;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return fmt::format("{}/repos/{}/{}{}", base, s.owner, s.repo, path);
}

// The ending tested below is the text fetchSmall builds for an oversized body, so the two wordings
// have to change together; otherwise such an error loses its "read ..." prefix.
base::Result<base::Json> githubJSON(const Ctx& ctx, const std::string& url, size_t cap,
                                    std::string_view what) {
  auto body = fetchSmall(ctx, url, cap);
  if (!body) {
    // A body cut at its limit is a decoding failure of the answer.
    if (base::HasSuffix(body.error().Text(), fmt::format("is larger than {} bytes", cap))) {
      return base::Unexpected(base::Errorf("read {}: {}", what, body.error()));
    }
    return base::Unexpected(body.error());
  }
  auto j = base::Parse(*body);
  if (!j) return base::Unexpected(base::Errorf("read {}: {}", what, j.error()));
  return j;
}

// Text that is not a version gives false as well, so this filters pre-releases but does not
// validate.
bool hasPre(const std::string& version) {
  auto v = parseVersion(version);
  return v && !v->pre.empty();
}

base::Result<Release> latestFromGitHub(const Ctx& ctx) {
  auto j = githubJSON(ctx, apiRepo("/releases/latest"), kManifestCap, "release");
  if (!j) return base::Unexpected(j.error());
  if (!j->is_object())
    return base::Unexpected(base::Error::New("read release: not a release object"));
  Release r = fromGitHub(*j);
  // GitHub's flag does not decide alone: a version whose own text has a pre-release part is
  // refused even when GitHub has not marked it.
  if (r.Pre || hasPre(r.Version)) {
    return base::Unexpected(
        base::Errorf("GitHub names {}, a pre-release, which is never the latest", r.Version));
  }
  return r;
}

base::Result<std::vector<Release>> listFromGitHub(const Ctx& ctx, int n) {
  Source s = CurrentSource();
  std::string base = s.api;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto j =
      githubJSON(ctx, fmt::format("{}/repos/{}/{}/releases?per_page={}", base, s.owner, s.repo, n),
                 kReleaseListCap, "releases");
  if (!j) return base::Unexpected(j.error());
  if (!j->is_array())
    return base::Unexpected(base::Error::New("read releases: not a list of releases"));
  std::vector<Release> out;
  for (const auto& item : *j) {
    if (!item.is_object()) continue;
    Release r = fromGitHub(item);
    // Filtering comes after GitHub has cut the list to n, so fewer may come back: of 10 items with
    // 3 drafts or pre-releases, 7 remain.
    if (r.Draft || r.Pre || hasPre(r.Version)) continue;
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<Release> fetchFromGitHub(const Ctx& ctx, const std::string& version) {
  auto j = githubJSON(ctx, apiRepo("/releases/tags/" + base::PathEscape(version)), kManifestCap,
                      "release");
  if (!j) return base::Unexpected(j.error());
  if (!j->is_object())
    return base::Unexpected(base::Error::New("read release: not a release object"));
  Release r = fromGitHub(*j);
  // Compared as text, so another spelling of the same version is refused too.
  if (r.Version != version) {
    return base::Unexpected(
        base::Errorf("GitHub's release tagged {} reports version {}", version, r.Version));
  }
  return r;
}

void fellBack(const std::string& phrase, const base::Error& err) {
  // Both branches go on to GitHub; an answer that failed verification is marked as a warning,
  // while an outage is just noted.
  if (suspicious(err)) {
    logLine(fmt::format("quillmoor: warning: {}: {}; using GitHub instead", phrase, err));
  } else {
    logLine(fmt::format("quillmoor: {}: {}; using GitHub instead", phrase, err));
  }
}

// Runs site and returns its success; otherwise logs the reason and returns whatever hub gives. If
// both fail, the caller gets GitHub's error, and the site's is found in the log alone.
template <class T, class Site, class Hub>
base::Result<T> siteThenGitHub(const Ctx& ctx, Site site, const std::string& phrase, Hub hub) {
  auto r = site();
  if (r) return r;
  // Asked before the fallback is logged: once the caller has stopped or run out of time, a request
  // to GitHub would be cut off too, and the log would blame the site for it.
  if (ctx.Ended()) return base::Unexpected(ctx.EndedError());
  fellBack(phrase, r.error());
  return hub();
}

}  // namespace

bool Ctx::Ended() const {
  return stop.stop_requested() || (deadline && std::chrono::steady_clock::now() >= *deadline);
}

base::Error Ctx::EndedError() const {
  // A stop wins over a deadline that has passed as well. Meant to be called after Ended() has said
  // yes, since whatever is not a stop is reported as the deadline.
  if (stop.stop_requested()) return base::kErrCanceled;
  return base::kErrDeadline;
}

// The cause goes into the message as text and kErrSignature is what gets wrapped, so base::Is
// finds the sentinel but no longer the cause.
base::Error signatureError(std::string_view file, std::string_view from, const base::Error& err) {
  return base::Error::Wrap(
      fmt::format("{} from {} is not signed by the release key: {}", file, from, err),
      kErrSignature);
}

base::Error mismatchError(std::string message) {
  return base::Error::Wrap(std::move(message), kErrMismatch);
}

// Tells a wrong answer from a missing one: a bad signature or a contradiction counts, while a lost
// connection, a 404 or unreadable JSON does not.
bool suspicious(const base::Error& err) {
  return base::Is(err, kErrSignature) || base::Is(err, kErrMismatch);
}

void SetLog(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(logLock());
  logSlot() = std::move(fn);
}

void logLine(const std::string& text) {
  std::function<void(const std::string&)> fn;
  {
    // The function is copied under the lock and called after it is released; a log function that
    // itself calls logLine or SetLog would otherwise wait for a lock its own thread holds.
    std::lock_guard lock(logLock());
    fn = logSlot();
  }
  if (fn) {
    fn(text);
    return;
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The line is put together
  // first and handed over in one call, so its parts do not go out separately.
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  (void)base::WriteAll(2, line);
}

// --- The site's files ------------------------------------------------------

base::Result<std::string> CheckPointer(std::string_view bytes) {
  // Takes no keys, unlike the other checks: the pointer merely chooses which manifest is fetched
  // next, and that one has to be signed and name the same version.
  auto j = parseObject(bytes);
  if (!j)
    return base::Unexpected(
        base::Errorf("{} does not name a release: {}", "latest.json", j.error()));
  std::string v = str(*j, "version");
  if (!parseVersion(v)) {
    return base::Unexpected(
        base::Errorf("{} names {}, which is not a version", "latest.json", base::Quote(v)));
  }
  return v;
}

// Looks at form alone and knows nothing of signatures, so the bytes should have been verified
// first, as CheckManifest does. The first faulty file entry rejects the whole manifest.
base::Result<Manifest> ParseManifest(std::string_view bytes) {
  constexpr std::string_view kFile = "manifest.json";
  auto j = parseObject(bytes);
  if (!j) return base::Unexpected(base::Errorf("{} is not a manifest: {}", kFile, j.error()));
  Manifest m;
  m.version = str(*j, "version");
  m.date = str(*j, "date");
  m.notes_url = str(*j, "notes_url");
  m.notes = str(*j, "notes");
  if (!parseVersion(m.version)) {
    return base::Unexpected(
        base::Errorf("{} names {}, which is not a version", kFile, base::Quote(m.version)));
  }
  auto files = objects(*j, "files");
  if (!files)
    return base::Unexpected(base::Errorf("{} is not a manifest: {}", kFile, files.error()));
  for (const auto& f : *files) {
    ManifestFile mf{.name = str(f, "name"), .url = str(f, "url"), .sha256 = str(f, "sha256")};
    base::GetInt(f, "size", mf.size);
    // A slash or backslash would let the name act as a path wherever it is used as a file name.
    if (mf.name.empty() || mf.url.empty() || mf.name.find_first_of("/\\") != std::string::npos) {
      return base::Unexpected(
          base::Errorf("{} lists a file without a plain name and a URL", kFile));
    }
    if (!isHex64(mf.sha256)) {
      return base::Unexpected(base::Errorf("{} lists {} without a SHA-256", kFile, mf.name));
    }
    m.files.push_back(std::move(mf));
  }
  // Both are needed later by fetchSum. Without the .sig entry SumSigURL would stay empty, and
  // checksums.txt would be compared with the manifest's sums but its own signature not checked.
  for (std::string_view need : {kChecksums, kChecksumsSig}) {
    bool found = std::any_of(m.files.begin(), m.files.end(),
                             [&](const ManifestFile& f) { return f.name == need; });
    if (!found) return base::Unexpected(base::Errorf("{} does not list {}", kFile, need));
  }
  return m;
}

base::Result<Manifest> CheckManifest(const std::vector<PublicKey>& keys, std::string_view bytes,
                                     std::string_view sig) {
  // Verified over the exact bytes received and before parsing, so unsigned text does not reach the
  // JSON reader; even a change of white space in the file breaks the signature.
  if (auto st = VerifyAny(keys, bytes, sig); !st) {
    return base::Unexpected(signatureError("manifest.json", siteHost(), st.error()));
  }
  return ParseManifest(bytes);
}

base::Result<std::vector<IndexedRelease>> CheckReleaseIndex(const std::vector<PublicKey>& keys,
                                                            std::string_view bytes,
                                                            std::string_view sig) {
  constexpr std::string_view kFile = "releases.json";
  if (auto st = VerifyAny(keys, bytes, sig); !st) {
    return base::Unexpected(signatureError(kFile, siteHost(), st.error()));
  }
  auto j = parseObject(bytes);
  // Unreadable JSON and a "versions" value of the wrong kind are brought into one result, so that
  // both are reported in the same words below.
  base::Result<std::vector<base::Json>> items =
      j ? objects(*j, "versions")
        : base::Result<std::vector<base::Json>>(base::Unexpected(j.error()));
  if (!items)
    return base::Unexpected(base::Errorf("{} is not a release index: {}", kFile, items.error()));
  std::vector<IndexedRelease> out;
  for (const auto& o : *items) {
    IndexedRelease r{.version = str(o, "version"),
                     .date = str(o, "date"),
                     .notes_url = str(o, "notes_url"),
                     .notes = str(o, "notes")};
    // One bad version fails the whole index, since a signed list is expected to be well formed;
    // listFromGitHub, in contrast, skips an item that is not an object.
    if (!parseVersion(r.version)) {
      return base::Unexpected(
          base::Errorf("{} names {}, which is not a version", kFile, base::Quote(r.version)));
    }
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::vector<RecalledVersion>> CheckRecalled(const std::vector<PublicKey>& keys,
                                                         std::string_view bytes,
                                                         std::string_view sig) {
  constexpr std::string_view kFile = "recalled.json";
  // The signature comes first here as well, so a forged list can neither recall a version nor
  // suggest an upgrade.
  if (auto st = VerifyAny(keys, bytes, sig); !st) {
    return base::Unexpected(signatureError(kFile, siteHost(), st.error()));
  }
  auto j = parseObject(bytes);
  base::Result<std::vector<base::Json>> items =
      j ? objects(*j, "versions")
        : base::Result<std::vector<base::Json>>(base::Unexpected(j.error()));
  if (!items)
    return base::Unexpected(base::Errorf("{} is not a recall list: {}", kFile, items.error()));
  std::vector<RecalledVersion> out;
  for (const auto& o : *items) {
    RecalledVersion r{
        .version = str(o, "version"), .reason = str(o, "reason"), .upgrade = str(o, "upgrade")};
    if (!parseVersion(r.version)) {
      return base::Unexpected(
          base::Errorf("{} names {}, which is not a version", kFile, base::Quote(r.version)));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Version and file are escaped separately, so a slash inside either stays part of its own path
// segment.
std::string githubDownload(std::string_view version, std::string_view file) {
  Source s = CurrentSource();
  std::string base = s.download;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return fmt::format("{}/{}/{}/releases/download/{}/{}", base, s.owner, s.repo,
                     base::PathEscape(version), base::PathEscape(file));
}

// Builds two records from one verified manifest: the release with the site's URLs and a mirror
// with the same files at GitHub. They share one map of sums, so a file taken from the mirror is
// still held against the signed manifest.
Release releaseFromManifest(const Manifest& m) {
  Release r;
  r.Version = m.version;
  r.Notes = m.notes;
  r.URL = m.notes_url;
  r.Published = parseTime(m.date);
  auto sums = std::make_shared<std::map<std::string, std::string>>();
  // Lower-cased because fetchSum compares these as plain text with what sumIn returns, which is
  // lower-case too.
  for (const auto& f : m.files) (*sums)[f.name] = base::ToLowerASCII(f.sha256);
  r.Sums = sums;
  auto mirror = std::make_shared<Release>();
  mirror->Version = r.Version;
  mirror->Notes = r.Notes;
  mirror->URL = r.URL;
  mirror->Published = r.Published;
  mirror->Sums = sums;
  for (const auto& f : m.files) {
    // The signature file becomes SumSigURL and is an asset of neither record. The mirror gets no
    // SumSigURL, so for it fetchSum relies on the shared sums.
    if (f.name == kChecksumsSig) {
      r.SumSigURL = f.url;
      continue;
    }
    r.Assets.push_back({.Name = f.name, .URL = f.url, .Size = f.size});
    mirror->Assets.push_back(
        {.Name = f.name, .URL = githubDownload(m.version, f.name), .Size = f.size});
  }
  r.Mirror = std::move(mirror);
  return r;
}

base::Result<std::string> sumIn(std::string_view text, std::string_view name) {
  for (const std::string& line : base::Split(text, "\n")) {
    std::vector<std::string> f = base::Fields(line);
    // A line has to consist of exactly a sum and a name, parted by white space, and the name has
    // to match in full. Blank lines and other shapes are skipped, and the first match decides.
    if (f.size() != 2 || f[1] != name) continue;
    std::string sum = base::ToLowerASCII(f[0]);
    // A damaged sum for the right name is an error at once; the search does not go on to a later
    // line.
    if (!isHex64(sum))
      return base::Unexpected(base::Errorf("checksums.txt lists {} without a SHA-256", name));
    return sum;
  }
  return base::Unexpected(base::Errorf("checksums.txt does not list {}", name));
}

// --- Requests --------------------------------------------------------------

base::Result<std::string> fetchSmall(const Ctx& ctx, const std::string& url, size_t cap) {
  httpclient::Request req = baseRequest(ctx, url);
  // One byte beyond the limit is allowed in, to tell a full body from an oversized one: with cap
  // 100, a body of 100 bytes passes, while the 101st byte proves it too large.
  req.max_body = cap + 1;
  auto resp = httpclient::Do(req);
  if (!resp) return base::Unexpected(requestFailed(url, resp.error()));
  if (resp->status != 200) return base::Unexpected(statusError(url, *resp));
  if (resp->truncated || resp->body.size() > cap) {
    return base::Unexpected(
        base::Errorf("{} is larger than {} bytes", httpclient::RedactURL(url), cap));
  }
  return std::move(resp->body);
}

base::Status download(const Ctx& ctx, const std::string& url, const std::string& dest,
                      const std::string& sha256, int64_t size) {
  httpclient::Request req = baseRequest(ctx, url);
  // A size of 0 or less means that none was published, so no limit is set from it and the checksum
  // alone decides.
  if (size > 0) req.max_body = static_cast<size_t>(size);
  auto got = httpclient::Download(req, dest);
  if (!got) {
    if (base::Is(got.error(), httpclient::kErrTooLarge)) {
      return base::Unexpected(mismatchError(
          fmt::format("download is larger than the {} bytes published for it", size)));
    }
    return base::Unexpected(requestFailed(url, got.error()));
  }
  // Hashed as it lies on disk, a piece at a time: memory does not grow with
  // the archive.
  base::Sha256 h;
  {
    auto fd = base::Open(dest, O_RDONLY | O_CLOEXEC);
    if (!fd) {
      (void)base::Remove(dest);
      return base::Unexpected(fd.error());
    }
    std::string buf(1 << 16, '\0');
    for (;;) {
      ssize_t n = ::read(fd->get(), buf.data(), buf.size());
      // A signal interrupted the read before it delivered anything, so it is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Kept before Remove runs, which may overwrite errno.
        int e = errno;
        (void)base::Remove(dest);
        return base::Unexpected(base::Error::Sys("read", dest, e));
      }
      if (n == 0) break;
      h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
  }
  std::string got_sum = h.Hex();
  // A file with the wrong content is removed, so that nothing later finds it at dest and takes it
  // for the release. The message shows the first 12 digits of both sums, enough to tell them
  // apart.
  if (got_sum != base::ToLowerASCII(sha256)) {
    (void)base::Remove(dest);
    return base::Unexpected(mismatchError(
        fmt::format("download does not match its published checksum (got {}, want {})",
                    got_sum.substr(0, 12), base::ToLowerASCII(sha256).substr(0, 12))));
  }
  return {};
}

// --- The release record ----------------------------------------------------

std::optional<Asset> Release::assetFor(std::string_view os, std::string_view arch) const {
  // For "linux" and "amd64" the name has to end in "_linux_amd64.tar.gz". The extension is part of
  // the test, so a file such as "..._linux_amd64.tar.gz.sig" does not match, and the first fitting
  // asset is taken.
  std::string suffix = fmt::format("_{}_{}{}", os, arch, os == "windows" ? ".zip" : ".tar.gz");
  for (const Asset& a : Assets) {
    if (base::HasSuffix(a.Name, suffix)) return a;
  }
  return std::nullopt;
}

// Gives 0 when the release has no such archive, as entries from releaseIndexFromSite do, which
// carry no assets.
int64_t Release::DownloadSize() const {
  auto a = assetFor("linux", "amd64");
  return a ? a->Size : 0;
}

// What vouches for checksums.txt depends on the record. A site release has SumSigURL and Sums, so
// the signature is verified and the sum compared with the manifest. Its mirror has Sums alone, so
// only the comparison is made. A release read from GitHub has neither, so its own assets must
// include the signature.
base::Result<std::string> Release::fetchSum(const Ctx& ctx, const std::string& url,
                                            const std::string& archive) const {
  std::string source = siteHost();
  std::string sigURL = SumSigURL;
  if (sigURL.empty() && !Sums) {
    auto sig = std::find_if(Assets.begin(), Assets.end(),
                            [](const Asset& a) { return a.Name == kChecksumsSig; });
    if (sig == Assets.end()) {
      return base::Unexpected(signatureError(
          kChecksums, "GitHub", base::Errorf("release {} carries no {}", Version, kChecksumsSig)));
    }
    // The signature covers the text of checksums.txt but not the tag it hangs on, so the signed
    // files of an older release could be attached to a newer tag. For Version "v1.2.0" the archive
    // therefore has to begin with "quillmoor_v1.2.0_".
    if (!base::HasPrefix(archive, "quillmoor_" + Version + "_")) {
      return base::Unexpected(
          mismatchError(fmt::format("GitHub's release {} carries {}, which is not an archive of {}",
                                    Version, archive, Version)));
    }
    sigURL = sig->URL;
    source = "GitHub";
  }
  auto text = fetchSmall(ctx, url, kManifestCap);
  if (!text) return base::Unexpected(text.error());
  if (!sigURL.empty()) {
    auto sig = fetchSmall(ctx, sigURL, kSignatureCap);
    if (!sig) return base::Unexpected(sig.error());
    if (auto st = VerifyAny(TrustedKeys(), *text, *sig); !st) {
      return base::Unexpected(signatureError(kChecksums, source, st.error()));
    }
  }
  auto sum = sumIn(*text, archive);
  if (!sum) return base::Unexpected(sum.error());
  // Two signed sources have to agree: a sum that differs from the manifest's is an error even if
  // the signature of checksums.txt was good.
  if (Sums) {
    auto it = Sums->find(archive);
    if (it != Sums->end() && it->second != *sum) {
      return base::Unexpected(mismatchError(fmt::format(
          "checksums.txt gives {} a SHA-256 other than the signed manifest does", archive)));
    }
  }
  return sum;
}

// --- Site steps ------------------------------------------------------------

base::Result<Release> releaseFromSite(const Ctx& ctx, const std::string& version) {
  if (auto st = needKeys(); !st) return base::Unexpected(st.error());
  std::string url = joinSite("/" + base::PathEscape(version) + "/manifest.json");
  auto bytes = fetchSmall(ctx, url, kManifestCap);
  if (!bytes) return base::Unexpected(bytes.error());
  auto sig = fetchSmall(ctx, url + ".sig", kSignatureCap);
  if (!sig) return base::Unexpected(sig.error());
  auto m = CheckManifest(TrustedKeys(), *bytes, *sig);
  if (!m) return base::Unexpected(m.error());
  // A signature shows who made the manifest, not that it is the one asked for: a genuine manifest
  // of v1.1.0 served in the place of v1.2.0 passes CheckManifest and is stopped here.
  if (m->version != version) {
    return base::Unexpected(mismatchError(fmt::format(
        "the manifest {} serves as {}'s is signed for {}", siteHost(), version, m->version)));
  }
  return releaseFromManifest(*m);
}

base::Result<Release> latestFromSite(const Ctx& ctx) {
  if (auto st = needKeys(); !st) return base::Unexpected(st.error());
  auto bytes = fetchSmall(ctx, joinSite("/latest.json"), kPointerCap);
  if (!bytes) return base::Unexpected(bytes.error());
  auto v = CheckPointer(*bytes);
  if (!v) return base::Unexpected(v.error());
  // Refused before the manifest is fetched, so a pointer to a pre-release costs no further
  // request; Latest then falls back to GitHub.
  if (hasPre(*v)) {
    return base::Unexpected(
        base::Errorf("{} names {}, a pre-release, which is never the latest", "latest.json", *v));
  }
  return releaseFromSite(ctx, *v);
}

// The versions have to parse: an unreadable one counts as equal to its neighbours, which gives no
// consistent order among readable ones. CheckReleaseIndex ensures this for releaseIndexFromSite.
// Equal versions keep their order.
void sortReleasesNewestFirst(std::vector<Release>& rs) {
  std::stable_sort(rs.begin(), rs.end(), [](const Release& a, const Release& b) {
    auto va = parseVersion(a.Version), vb = parseVersion(b.Version);
    if (!va || !vb) return false;
    return compare(*va, *vb) > 0;
  });
}

base::Result<std::vector<Release>> releaseIndexFromSite(const Ctx& ctx, int n) {
  if (auto st = needKeys(); !st) return base::Unexpected(st.error());
  std::string url = joinSite("/releases.json");
  auto bytes = fetchSmall(ctx, url, kManifestCap);
  if (!bytes) return base::Unexpected(bytes.error());
  auto sig = fetchSmall(ctx, url + ".sig", kSignatureCap);
  if (!sig) return base::Unexpected(sig.error());
  auto idx = CheckReleaseIndex(TrustedKeys(), *bytes, *sig);
  if (!idx) return base::Unexpected(idx.error());
  std::vector<Release> out;
  for (const auto& e : *idx) {
    if (hasPre(e.version)) continue;
    // Filled for display alone: the index names no files, so this record has no assets, sums or
    // mirror. Fetch gives the one to install from.
    Release r;
    r.Version = e.version;
    r.Notes = e.notes;
    r.URL = e.notes_url;
    r.Published = parseTime(e.date);
    out.push_back(std::move(r));
  }
  sortReleasesNewestFirst(out);
  // Cut after pre-releases are dropped and the rest is sorted, so the newest n stay whatever order
  // the index had: 12 entries with 1 pre-release and n = 10 give the newest 10 of 11. An n of 0 or
  // less keeps the whole list.
  if (n > 0 && static_cast<size_t>(n) < out.size()) out.resize(static_cast<size_t>(n));
  return out;
}

// No answer means that no recall is known, not that the version is proven good: a missing key, a
// failed fetch and an unreadable list all end the same way as a version that is not listed. GitHub
// is not asked.
std::optional<RecalledVersion> Recall(const Ctx& ctx, const std::string& version) {
  if (TrustedKeys().empty()) return std::nullopt;
  std::string url = joinSite("/recalled.json");
  auto bytes = fetchSmall(ctx, url, kManifestCap);
  if (!bytes) return std::nullopt;
  auto sig = fetchSmall(ctx, url + ".sig", kSignatureCap);
  if (!sig) return std::nullopt;
  auto list = CheckRecalled(TrustedKeys(), *bytes, *sig);
  if (!list) {
    // Other failures stay silent, so being offline does not fill the log, but a list that is not
    // properly signed is worth a warning.
    if (suspicious(list.error())) {
      logLine(fmt::format("quillmoor: warning: {} from {}: {}", "recalled.json", siteHost(),
                          list.error()));
    }
    return std::nullopt;
  }
  for (const auto& r : *list) {
    if (r.version == version) return r;
  }
  return std::nullopt;
}

// --- Lookups ---------------------------------------------------------------

base::Result<Release> Latest(const Ctx& ctx) {
  return siteThenGitHub<Release>(
      ctx, [&] { return latestFromSite(ctx); },
      "could not read the latest release from " + siteHost(),
      [&] { return latestFromGitHub(ctx); });
}

base::Result<std::vector<Release>> List(const Ctx& ctx, int n) {
  // Settled before either route runs, so both get the same number; a 0 passed on would make the
  // site route return its whole index.
  if (n <= 0) n = 10;
  return siteThenGitHub<std::vector<Release>>(
      ctx, [&] { return releaseIndexFromSite(ctx, n); },
      "could not list recent releases from " + siteHost(), [&] { return listFromGitHub(ctx, n); });
}

base::Result<Release> Fetch(const Ctx& ctx, const std::string& version) {
  // Both routes compare version as text with what the release itself reports, so it has to be
  // spelled as published: "1.2.0" does not find "v1.2.0".
  return siteThenGitHub<Release>(
      ctx, [&] { return releaseFromSite(ctx, version); },
      "could not read " + version + " from " + siteHost(),
      [&] { return fetchFromGitHub(ctx, version); });
}

}  // namespace quillmoor::selfupdate

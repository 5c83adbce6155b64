/*
 * Plans and carries out the installation of helper programs fetched from their release source.
 * Planning settles on a version, verifies the signed manifest, compares it with the signed
 * checksums.txt and returns a Plan sealed with a key that belongs to this Installer. InstallPlan
 * accepts a plan only with a matching seal, so the plan has to come from the same object and stay
 * unchanged. The install then downloads into a staging folder, hashes and unpacks the archive
 * there, and moves the result into place by renames that are undone if a later step fails. A mutex
 * guards the set of helper ids being installed, which keeps two installs of one helper apart.
 */
#include "helpers/installer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/defer.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "helpers/extract.h"
#include "httpclient/http_client.h"
#include "selfupdate/source.h"
#include "selfupdate/trust.h"
#include "selfupdate/version.h"
#include "store/store.h"

namespace quillmoor::helpers {

// crossCheck and plan look for this sentinel with base::Is after checkStatus has passed it through
// Errorf. A message that merely spelled out "not found" would not be recognised, and a missing
// signature would then be reported as a plain fetch failure.
const base::Error kErrNotFound = base::NewSentinel("not found");
const base::Error kErrRunning = base::NewSentinel("the helper is running; stop it first");
const base::Error kErrNotAvailable = base::NewSentinel("not available for this platform");

// The message shows the first 12 digits of each sum, while the detail keeps both in full. The text
// must be built before the strings are moved into the detail.
base::Error checksumError(std::string got, std::string want) {
  std::string text =
      fmt::format("the download does not match the checksum in checksums.txt (got {}, want {})",
                  got.substr(0, 12), want.substr(0, 12));
  return base::Error::WithDetail(std::move(text), ChecksumError{std::move(got), std::move(want)});
}

base::Error mismatchError(std::string msg) {
  std::string text = msg;
  return base::Error::WithDetail(std::move(text), MismatchError{std::move(msg)});
}

namespace {

// The cause is kept beside the typed detail, so a caller can learn which file failed as well as
// why verification refused it.
base::Error signatureError(std::string file, const base::Error& cause) {
  std::string text = file + " does not carry a valid signature: " + cause.Text();
  return base::Error::WithDetail(std::move(text), SignatureError{std::move(file)}, cause);
}

// Used when the manifest's signature answers 404. It has a type of its own, so a caller can tell
// an unsigned release from one whose signature is wrong.
base::Error signedRequired(const std::string& name, const std::string& version) {
  return base::Error::WithDetail(
      fmt::format("{} {} is not signed, and {} requires every release to be signed. It was "
                  "refused and cannot be overridden",
                  name, version, name),
      SignedRequiredError{name, version});
}

// scheme://host/path, as messages show an address.
std::string describe(const Address& a) {
  // The query and any user part are left out, so neither ends up in a message.
  return a.scheme + "://" + a.host + (a.port.empty() ? "" : ":" + a.port) + a.path;
}
std::string schemeHost(const Address& a) {
  return a.scheme + "://" + a.host + (a.port.empty() ? "" : ":" + a.port);
}

}  // namespace

base::Result<Address> parseAddress(std::string_view url) {
  auto bad = [&] { return base::Unexpected(base::Errorf("{} is not a URL", base::Quote(url))); };
  for (unsigned char c : url) {
    // Refuses controls, spaces, DEL and anything beyond ASCII. The backslash goes too, because
    // some URL readers treat it as a slash and would see a different host.
    if (c <= 32 || c >= 127 || c == '\\') return bad();
  }
  Address a;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  a.scheme = std::string(url.substr(0, colon));
  for (char c : a.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return bad();
    }
  }
  std::string_view rest = url.substr(colon + 1);
  // An address such as "mailto:x" has no host to judge. It is returned as opaque with just its
  // scheme, and the rule from SourceAllowURL turns it down.
  if (!rest.starts_with("//")) {
    a.opaque = true;
    return a;
  }
  rest.remove_prefix(2);
  // The authority ends at the first slash, question mark or hash. When none is there, end is npos
  // and substr takes the whole rest.
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  if (auth.find('@') != std::string_view::npos) {
    a.user = true;
    // Cutting at the last "@" means "a@b@host" yields "host". The user text is dropped and only
    // the flag remembers that there was one.
    auth = auth.substr(auth.rfind('@') + 1);
  }
  std::string_view host = auth, port;
  // An IPv6 host contains colons, so its port can only follow the closing bracket: "[::1]:8080"
  // gives host "[::1]", brackets kept, and port "8080".
  if (auth.starts_with("[")) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return bad();
    host = auth.substr(0, close + 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad();
      port = after.substr(1);
    }
  } else if (size_t c = auth.rfind(':'); c != std::string_view::npos) {
    host = auth.substr(0, c);
    port = auth.substr(c + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return bad();
  }
  a.host = base::ToLowerASCII(host);
  a.port = std::string(port);
  size_t q = tail.find_first_of("?#");
  a.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos && tail[q] == '?') {
    // Takes what lies between "?" and "#". In "/a?b=1#c" q is 2 and the hash is at 6, so 3
    // characters are taken. Without a hash the length comes out huge and substr stops at the end
    // of the string.
    a.query = std::string(tail.substr(q + 1, tail.find('#', q) - q - 1));
  }
  return a;
}

// Builds the default fetch rule from a helper's source address. A source that is not a plain https
// address with a host yields a rule that refuses everything, so a bad entry cannot widen access.
AllowFn SourceAllowURL(std::string_view source) {
  auto src = parseAddress(source);
  if (!src || src->opaque || src->scheme != "https" || src->host.empty()) {
    return [](const Address&) { return false; };
  }
  std::string host = src->host;
  // The host is captured by copy, since the parsed source is gone by the time the rule is called.
  // The match is exact, so a subdomain of the source is refused, and the path is not looked at.
  return [host](const Address& a) {
    return a.scheme == "https" && !a.user && !a.opaque && (a.port.empty() || a.port == "443") &&
           a.host == host;
  };
}

// Fills in defaults for options left empty: a stall time of zero or less becomes 60 seconds and
// the platform falls back to linux and amd64. The store pointer is dereferenced at once, so it
// must not be null.
Installer::Installer(InstallerOptions o)
    : store_(*o.store),
      allow_(std::move(o.Allow)),
      stall_(o.Stall.count() > 0 ? o.Stall : std::chrono::seconds(60)),
      os_(o.OS.empty() ? "linux" : o.OS),
      arch_(o.Arch.empty() ? "amd64" : o.Arch),
      busy_(std::move(o.Busy)),
      now_(std::move(o.Now)),
      lookup_(o.Lookup ? std::move(o.Lookup)
                       : std::function<std::pair<Entry, bool>(std::string_view)>(helpers::Lookup)) {
  // The seal key is drawn afresh for each Installer, so a plan made by another one, or before a
  // restart, fails the check in sealed.
  auto key = base::TryRandomBytes(sealKey_.size());
  if (!key) {
    // With a guessable key the seal would prove nothing, so the process ends here instead of
    // carrying on. _Exit leaves without running destructors or exit handlers.
    std::fputs("helpers: no randomness for the plan seal: the secure random source failed\n",
               stderr);
    std::_Exit(2);
  }
  std::copy(key->begin(), key->end(), sealKey_.begin());
}

std::chrono::system_clock::time_point Installer::now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

// A rule given in the options replaces the per-source rule for every entry. Without one, each
// entry may be fetched from the host of its own source.
AllowFn Installer::allowFor(const Entry& e) const {
  return allow_ ? allow_ : SourceAllowURL(e.Source);
}

bool Installer::Installing(std::string_view id) const {
  std::lock_guard lock(mu_);
  return installing_.contains(std::string(id));
}

// Tests and marks in one step under the lock: insert reports false if the id was already there, so
// of two callers racing for one helper a single one gets true. That caller must call end later.
bool Installer::begin(const std::string& id) {
  std::lock_guard lock(mu_);
  return installing_.insert(id).second;
}

void Installer::end(const std::string& id) {
  std::lock_guard lock(mu_);
  installing_.erase(id);
}

// ---- Requests ----

namespace {

// Keeps the parsed address next to the request, since the callbacks and error texts need it after
// the URL has been handed over.
struct Get {
  Address addr;
  httpclient::Request req;
};

// Both fetching methods go through here, so the allow rule is asked before any connection is made.
// An empty rule refuses, just like one that says no.
base::Result<Get> prepare(const Ctx& ctx, const AllowFn& allow, const std::string& url,
                          std::chrono::milliseconds stall) {
  auto a = parseAddress(url);
  if (!a) return base::Unexpected(a.error());
  if (!allow || !allow(*a)) {
    return base::Unexpected(
        base::Errorf("refused to fetch {}: a helper is only fetched from its own source over https",
                     schemeHost(*a)));
  }
  Get g{*a, {}};
  g.req.url = url;
  g.req.headers = {{"User-Agent", "quillmoor-helpers"}};
  // One hour is the upper bound for a request. The caller's deadline can shorten it but not extend
  // it.
  auto limit = std::chrono::steady_clock::now() + std::chrono::hours(1);
  g.req.deadline = ctx.deadline ? std::min(*ctx.deadline, limit) : limit;
  g.req.stop = ctx.stop;
  // Following a redirect would lead to an address the allow rule has not seen. With redirects off,
  // a 3xx answer comes back as it is and checkStatus refuses it.
  g.req.follow_redirects = false;
  g.req.stall = stall;
  g.req.ca_file = selfupdate::CurrentSource().ca_file;
  return g;
}

// Nothing but 200 is accepted, so other success codes such as 204 or 206 are errors as well. Both
// fetching methods call this from on_head, before they take any of the body.
base::Status checkStatus(const Address& a, const httpclient::Response& r) {
  if (r.status == 200) return {};
  // If the client has no text for a code, the line would end in a space, which the loop below
  // trims: "599 " becomes "599".
  std::string line = fmt::format("{} {}", r.status, httpclient::StatusText(r.status));
  while (!line.empty() && line.back() == ' ') line.pop_back();
  // The sentinel itself is passed on, which lets the planning code recognise a missing signature
  // file.
  if (r.status == 404) return base::Unexpected(base::Errorf("{}: {}", describe(a), kErrNotFound));
  if (r.status >= 300 && r.status <= 399) {
    return base::Unexpected(base::Errorf("refused a redirect from {}: {}", describe(a), line));
  }
  return base::Unexpected(base::Errorf("{}: {}", describe(a), line));
}

// Rewords a stall so that the message names the host and the waiting time. The original error
// stays wrapped inside, and any other error is returned unchanged.
base::Error requestError(const Address& a, const base::Error& err,
                         std::chrono::milliseconds stall) {
  if (base::Is(err, httpclient::kErrStalled)) {
    std::string host = a.host + (a.port.empty() ? "" : ":" + a.port);
    return base::Error::Wrap(
        fmt::format("{} stopped sending for {}, so the request was given up on; try again", host,
                    base::FormatDuration(stall)),
        err);
  }
  return err;
}

// Gives -1 when the length is missing or is not a number. That value is below any cap, so such an
// answer gets past the header test and the callers count the bytes themselves.
int64_t announced(const httpclient::Response& r) {
  int64_t n = -1;
  std::string v = r.Header("Content-Length");
  if (v.empty() || !base::ParseInt(v, &n)) return -1;
  return n;
}

}  // namespace

// Reads a short answer into memory. The cap is tested twice: against the announced length before
// the body is taken, and against the bytes that really arrive, since the header may be absent or
// wrong.
base::Result<std::string> Installer::fetchSmall(const Ctx& ctx, const AllowFn& allow,
                                                const std::string& url, size_t cap) const {
  auto g = prepare(ctx, allow, url, stall_);
  if (!g) return base::Unexpected(g.error());
  const base::Error tooLarge =
      base::Errorf("{} is larger than the {} bytes allowed", httpclient::RedactURL(url), cap);
  std::string body;
  bool over = false;
  g->req.on_head = [&](const httpclient::Response& r) -> base::Status {
    if (auto st = checkStatus(g->addr, r); !st) return st;
    if (announced(r) > static_cast<int64_t>(cap)) return base::Unexpected(tooLarge);
    return {};
  };
  g->req.on_body = [&](std::string_view piece) -> base::Status {
    // Keeps at most one byte more than the cap, which is enough to show that it was passed. With a
    // cap of 1024 and 1000 bytes held, a piece of 100 adds 25 and the size becomes 1025. As body
    // never grows beyond cap + 1, the subtraction cannot wrap.
    body.append(piece.substr(0, std::min(piece.size(), cap + 1 - body.size())));
    if (body.size() > cap) {
      over = true;
      return base::Unexpected(httpclient::kErrStopReading);
    }
    return {};
  };
  auto resp = httpclient::Do(g->req);
  if (!resp) return base::Unexpected(requestError(g->addr, resp.error(), stall_));
  if (over || body.size() > cap) return base::Unexpected(tooLarge);
  return body;
}

// Streams the answer to a new file and hashes it on the way. The file is left behind only when
// both size and checksum agree, and any other outcome removes it.
base::Status Installer::download(const Ctx& ctx, const AllowFn& allow, const std::string& url,
                                 const std::string& path, int64_t limit, const std::string& sha256,
                                 int64_t size) const {
  // A size of 0 or less means it is not known. Otherwise it tightens the limit: with a limit of
  // 1000000 and a size of 5000, byte 5001 already stops the transfer.
  if (size > 0 && size < limit) limit = size;
  auto g = prepare(ctx, allow, url, stall_);
  if (!g) return base::Unexpected(g.error());
  base::UniqueFd fd;
  base::Sha256 h;
  int64_t copied = 0;
  base::Error writeErr;
  bool created = false;
  g->req.on_head = [&](const httpclient::Response& r) -> base::Status {
    if (auto st = checkStatus(g->addr, r); !st) return st;
    if (int64_t n = announced(r); n > limit) {
      return base::Unexpected(
          base::Errorf("the download is {} bytes, over the {} byte limit", n, limit));
    }
    // The file is created only once the status and the announced length have passed. O_EXCL makes
    // the open fail if the name exists, even as a link, so nothing already there is overwritten.
    auto f = base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!f) return base::Unexpected(f.error());
    fd = std::move(*f);
    created = true;
    return {};
  };
  g->req.on_body = [&](std::string_view piece) -> base::Status {
    // Lets through one byte beyond the limit, so that copied > limit can tell a body that is too
    // long from one that fits exactly.
    int64_t take = std::min<int64_t>(static_cast<int64_t>(piece.size()), limit + 1 - copied);
    std::string_view part = piece.substr(0, static_cast<size_t>(take));
    if (auto st = base::WriteAll(fd.get(), part); !st) return st;
    h.Update(part);
    copied += take;
    if (copied > limit) return base::Unexpected(httpclient::kErrStopReading);
    return {};
  };
  bool keep = false;
  // The created flag matters when O_EXCL refused the open: the file at that path then belongs to
  // someone else and must not be unlinked.
  base::Defer removeIt([&] {
    if (created && !keep) ::unlink(path.c_str());
  });
  auto resp = httpclient::Do(g->req);
  // release gives up ownership before close, so the descriptor is not closed a second time. A
  // close failure can mean that data was not stored, but it is reported only if the request itself
  // succeeded, as the request's error says more.
  if (fd.valid() && ::close(fd.release()) != 0 && resp) {
    return base::Unexpected(base::Error::Sys("close", path, errno));
  }
  if (!resp) return base::Unexpected(requestError(g->addr, resp.error(), stall_));
  if (!created) {
    return base::Unexpected(base::Errorf("{}: the answer had no body", describe(g->addr)));
  }
  if (copied > limit) {
    return base::Unexpected(base::Errorf("the download is larger than the {} byte limit", limit));
  }
  // The limit is no higher than a known size and longer bodies were refused above, so a difference
  // here means that the body came up short. It is reported as a size mismatch, not as a wrong
  // checksum.
  if (size < 1 || size == copied) {
    std::string got = h.Hex();
    // The comparison is exact, which is why plan puts the manifest's digits in lower case before
    // storing them.
    if (got == sha256) {
      keep = true;
      return {};
    }
    return base::Unexpected(checksumError(got, sha256));
  }
  return base::Unexpected(mismatchError(
      fmt::format("the download is {} bytes, not the {} the signed manifest gives", copied, size)));
}

// ---- Seals ----

std::string Installer::planMAC(const Plan& p) const {
  // The seal covers the fields listed here, so a new Plan field that affects the install has to be
  // added too. Of the entry just the ID is included, which is why InstallPlan looks the entry up
  // again and does not rely on the rest of p.entry.
  base::Json j = base::Json::object();
  j["ID"] = p.entry.ID;
  j["Version"] = p.Version;
  j["Archive"] = p.Archive;
  j["URL"] = p.URL;
  j["SHA256"] = p.SHA256;
  j["Installed"] = p.Installed;
  j["Size"] = p.Size;
  j["Date"] = base::FormatRFC3339(p.Date);
  j["Repair"] = p.Repair;
  j["MayDowngrade"] = p.may_downgrade_;
  const std::string text = base::MarshalCompact(j);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC with SHA-256 yields 32 bytes, the length that sealed insists on before it compares.
  HMAC(EVP_sha256(), sealKey_.data(), static_cast<int>(sealKey_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// Recomputes the seal and compares it with the one in the plan. CRYPTO_memcmp takes the same time
// wherever the first difference lies, so timing does not reveal how much of a forged seal was
// right.
bool Installer::sealed(const Plan& p) const {
  if (p.seal_.size() != 32) return false;
  const std::string want = planMAC(p);
  return want.size() == p.seal_.size() &&
         CRYPTO_memcmp(want.data(), p.seal_.data(), want.size()) == 0;
}

// ---- Planning ----

base::Result<std::string> Installer::latestVersion(const Ctx& ctx, const Entry& e) const {
  // The pointer merely chooses a version number. plan still verifies that version's manifest and
  // holds it against the installed version and the high-water mark.
  auto bytes = fetchSmall(ctx, allowFor(e), e.Source + "/latest.json", 1024);
  if (!bytes) return base::Unexpected(base::Errorf("fetch latest.json: {}", bytes.error()));
  auto v = selfupdate::CheckPointer(*bytes);
  if (!v) return base::Unexpected(v.error());
  // The pointer carries a tag and the rest of the code works with bare versions, so "v1.2.3" is
  // returned as "1.2.3".
  if (!v->starts_with("v") || !validVersion(v->substr(1))) {
    return base::Unexpected(base::Errorf(
        "latest.json names {}, which is not a release tag like v1.2.3", base::Quote(*v)));
  }
  // A tag such as v1.2.3-rc1 is refused here even if validVersion lets it through.
  if (v->find('-') != std::string::npos) {
    return base::Unexpected(
        base::Errorf("latest.json names {}, a pre-release, which is never the latest", *v));
  }
  return v->substr(1);
}

// An empty version asks for the latest release, while a named one is checked for form before it
// becomes part of any URL.
base::Result<Plan> Installer::PlanVersion(const Ctx& ctx, std::string_view id,
                                          std::string_view version, bool mayDowngrade) {
  auto [e, ok] = lookup_(id);
  if (!ok) {
    return base::Unexpected(base::Errorf("{} is not a helper Quillmoor knows", base::Quote(id)));
  }
  std::string v(version);
  if (v.empty()) {
    auto latest = latestVersion(ctx, e);
    if (!latest) return base::Unexpected(latest.error());
    v = *latest;
    // Permission to downgrade belongs to a version the caller named. When the pointer chose it,
    // the permission is dropped, so a pointer to an older release cannot use it.
    mayDowngrade = false;
  } else if (!validVersion(v)) {
    return base::Unexpected(base::Errorf("{} is not a version like 1.2.3", base::Quote(v)));
  }
  return plan(ctx, e, v, mayDowngrade);
}

// Asks a second signed file for the archive's checksum and demands that it agree with the
// manifest. The signature is checked on the bytes as fetched, before any line is read.
base::Status Installer::crossCheck(const Ctx& ctx, const AllowFn& allow, const std::string& folder,
                                   const std::string& archive, const std::string& sha256) const {
  auto sums = fetchSmall(ctx, allow, folder + "checksums.txt", 1048576);
  if (!sums) return base::Unexpected(base::Errorf("fetch checksums.txt: {}", sums.error()));
  auto sig = fetchSmall(ctx, allow, folder + "checksums.txt.sig", 1024);
  if (!sig) {
    // The manifest was signed, so a missing signature here counts as a signature failure and not
    // as an unsigned release.
    if (base::Is(sig.error(), kErrNotFound)) {
      return base::Unexpected(signatureError(
          "checksums.txt",
          base::Error::New("the manifest is signed, but checksums.txt.sig is missing")));
    }
    return base::Unexpected(base::Errorf("fetch checksums.txt.sig: {}", sig.error()));
  }
  if (auto st = selfupdate::VerifyAny(selfupdate::TrustedKeys(), *sums, *sig); !st) {
    return base::Unexpected(signatureError("checksums.txt", st.error()));
  }
  std::vector<std::string> found;
  for (const std::string& line : base::Split(*sums, "\n")) {
    // A line counts if it has exactly two fields, the sum and the file name, and the name matches
    // in full. Other lines are passed over. Sums are compared in lower case on both sides.
    auto f = base::Fields(line);
    if (f.size() == 2 && f[1] == archive) found.push_back(base::ToLowerASCII(f[0]));
  }
  // Exactly one line must name the archive. With two there would be no telling which sum is meant,
  // even if one of them agreed with the manifest.
  if (found.empty()) {
    return base::Unexpected(mismatchError(fmt::format("checksums.txt does not list {}", archive)));
  }
  if (found.size() > 1) {
    return base::Unexpected(
        mismatchError(fmt::format("checksums.txt lists {} more than once", archive)));
  }
  if (found[0] != base::ToLowerASCII(sha256)) {
    return base::Unexpected(mismatchError(
        fmt::format("checksums.txt gives {} a SHA-256 other than the manifest does", archive)));
  }
  return {};
}

// Turns a version into a sealed Plan, working from the signature inwards: manifest signature, tag,
// date, file list, checksums.txt, and last the versions known to the store. Nothing is downloaded
// but the small release files.
base::Result<Plan> Installer::plan(const Ctx& ctx, const Entry& e, const std::string& version,
                                   bool mayDowngrade) const {
  const AllowFn allow = allowFor(e);
  const std::string tag = "v" + version;
  const std::string folder = e.Source + "/" + tag + "/";
  auto bytes = fetchSmall(ctx, allow, folder + "manifest.json", 1048576);
  if (!bytes) return base::Unexpected(base::Errorf("fetch manifest.json: {}", bytes.error()));
  auto sig = fetchSmall(ctx, allow, folder + "manifest.json.sig", 1024);
  // Only a 404 means that the release is unsigned. Any other failure, such as a lost connection,
  // is reported as a fetch error, so a network fault is not mistaken for a missing signature.
  if (!sig) {
    if (base::Is(sig.error(), kErrNotFound)) {
      return base::Unexpected(signedRequired(e.Name, version));
    }
    return base::Unexpected(base::Errorf("fetch manifest.json.sig: {}", sig.error()));
  }
  // The signature is checked on the raw bytes before they are parsed, so no field of an unverified
  // manifest is acted on.
  if (auto st = selfupdate::VerifyAny(selfupdate::TrustedKeys(), *bytes, *sig); !st) {
    return base::Unexpected(signatureError("manifest.json", st.error()));
  }
  auto m = selfupdate::ParseManifest(*bytes);
  if (!m) return base::Unexpected(m.error());
  // A genuine manifest of some other release would pass the signature check if it were served from
  // this folder. Comparing the tag catches that.
  if (m->version != tag) {
    return base::Unexpected(
        mismatchError(fmt::format("the manifest served as {} is for {}", tag, m->version)));
  }
  if (m->date.empty()) {
    return base::Unexpected(mismatchError(fmt::format("the manifest for {} has no date", tag)));
  }
  auto date = base::ParseRFC3339(m->date);
  if (!date) {
    return base::Unexpected(mismatchError(fmt::format("the manifest for {} has no date", tag)));
  }
  const auto clock = now();
  // A day of slack allows for clocks that differ: a manifest dated 23 hours ahead passes and one
  // dated 25 hours ahead does not. Old dates are not limited here.
  if (date->ToSys() - clock > std::chrono::hours(24)) {
    return base::Unexpected(mismatchError(fmt::format(
        "the manifest for {} is dated {}, more than a day ahead of this machine's clock ({}). "
        "Either the clock is wrong, which is the usual cause, or the manifest is not what it says",
        tag, base::FormatRFC3339(*date), base::FormatRFC3339(base::Time::FromSysUTC(clock)))));
  }
  // findFile
  std::set<std::string> names;
  // Any repeated name refuses the whole manifest. The search below takes the first match, so a
  // second entry with another sum or address would otherwise go unnoticed.
  for (const auto& f : m->files) {
    if (!names.insert(f.name).second) {
      return base::Unexpected(
          mismatchError(fmt::format("the manifest lists {} more than once", f.name)));
    }
  }
  const std::string want = e.ArchiveName(version, os_, arch_);
  auto it = std::find_if(m->files.begin(), m->files.end(),
                         [&](const selfupdate::ManifestFile& f) { return f.name == want; });
  if (it == m->files.end()) {
    return base::Unexpected(base::Errorf("{} {}: {}", e.Name, tag, kErrNotAvailable));
  }
  // The address must be exactly the one built from source, tag and file name. The default allow
  // rule compares only the host, so this is what ties the download to the release's own folder.
  if (it->url != e.Source + "/" + tag + "/" + want) {
    auto listed = parseAddress(it->url);
    std::string shown =
        listed && !listed->opaque ? describe(*listed) : "an address that is not a URL";
    return base::Unexpected(mismatchError(fmt::format(
        "the manifest lists {} at {}, not at {}/{}/{}", want, shown, e.Source, tag, want)));
  }
  // Besides bounding the download, this guarantees a size of at least 1, so download always has a
  // real size to compare with.
  if (it->size < 1 || it->size > e.maxArchive()) {
    return base::Unexpected(mismatchError(
        fmt::format("the manifest gives {} a size of {} bytes, outside the 1 to {} allowed", want,
                    it->size, e.maxArchive())));
  }
  const std::string sha = base::ToLowerASCII(it->sha256);
  if (auto st = crossCheck(ctx, allow, folder, want, sha); !st) {
    return base::Unexpected(st.error());
  }
  auto [current, installed] = store_.Current(e.ID);
  bool repair = false;
  // Asking for the version already installed becomes a repair if VerifyInstall finds fault with
  // it. checkVersion then gets an empty current version, as if nothing were installed, and the
  // high-water test is skipped.
  if (installed && current == version) repair = !store_.VerifyInstall(os_, e).has_value();
  if (auto st = checkVersion(version, repair ? "" : current, mayDowngrade, e); !st) {
    return base::Unexpected(st.error());
  }
  if (!repair) {
    // The mark is read through a call that can fail, and a failure ends the planning. Going on
    // without it would drop the guard against older versions.
    auto mark = store_.highWaterChecked(e.ID);
    if (!mark) return base::Unexpected(mark.error());
    if (auto st = checkHighWater(version, *mark, mayDowngrade); !st) {
      return base::Unexpected(st.error());
    }
  }
  Plan p;
  p.entry = e;
  p.Version = version;
  p.Archive = want;
  p.URL = it->url;
  p.SHA256 = sha;
  p.Size = it->size;
  p.Date = *date;
  p.Installed = installed ? current : "";
  p.Repair = repair;
  p.may_downgrade_ = mayDowngrade;
  // Must stay the last assignment, since the seal is computed from the fields above and a later
  // change would make InstallPlan refuse the plan.
  p.seal_ = planMAC(p);
  return p;
}

// Returns an empty string when the installed version is not older than the latest, before any
// manifest is fetched. Otherwise a full plan is made, so a version is offered only if its manifest
// checks out and holds an archive for this platform. The plan is then dropped, and an install
// needs a new one.
base::Result<std::string> Installer::CheckUpdate(const Ctx& ctx, std::string_view id) {
  auto [e, ok] = lookup_(id);
  if (!ok) {
    return base::Unexpected(base::Errorf("{} is not a helper Quillmoor knows", base::Quote(id)));
  }
  auto latest = latestVersion(ctx, e);
  if (!latest) return base::Unexpected(latest.error());
  auto [current, installed] = store_.Current(e.ID);
  if (installed && !selfupdate::Newer(*latest, current)) return std::string();
  auto p = plan(ctx, e, *latest, false);
  if (!p) return base::Unexpected(p.error());
  return p->Version;
}

// ---- Carrying out a plan ----

namespace {

// Sets modes by position in the tree, so those stored in the archive do not matter. Lstat does not
// follow links, and anything but folders and plain files is left alone.
base::Status setModes(const std::string& top, const std::string& program) {
  auto st = base::Lstat(top);
  if (!st) return base::Unexpected(st.error());
  std::vector<std::string> stack{top};
  if (auto c = base::Chmod(top, 0755); !c) return c;
  while (!stack.empty()) {
    std::string dir = stack.back();
    stack.pop_back();
    auto names = base::ReadDirNames(dir);
    if (!names) return base::Unexpected(names.error());
    for (const std::string& n : *names) {
      std::string p = base::JoinPath(dir, n);
      auto s = base::Lstat(p);
      if (!s) return base::Unexpected(s.error());
      if (S_ISDIR(s->st_mode)) {
        // The folder gets its mode before it goes on the stack, so it can be listed when its turn
        // comes even if it was unpacked without read permission.
        if (auto c = base::Chmod(p, 0755); !c) return c;
        stack.push_back(p);
      } else if (S_ISREG(s->st_mode)) {
        // Just the program directly in the top folder becomes executable: top/tarn gets 0755,
        // while a file of the same name in top/a gets 0644.
        if (auto c = base::Chmod(p, dir == top && n == program ? 0755 : 0644); !c) return c;
      }
    }
  }
  return {};
}

}  // namespace

// The gate in front of install: it checks the seal first, then the names, and then claims the
// helper so that no second install of it can run at the same time.
base::Result<InstallInfo> Installer::InstallPlan(const Ctx& ctx, const Plan& p) {
  if (!sealed(p)) {
    return base::Unexpected(base::Error::New(
        "refusing to install a plan that this installer did not make, or that has been changed "
        "since"));
  }
  // Both strings become parts of folder names further on, so their form is checked here once more.
  if (!validID(p.entry.ID) || !validVersion(p.Version)) {
    return base::Unexpected(
        base::Errorf("refusing to install {} {}", base::Quote(p.entry.ID), base::Quote(p.Version)));
  }
  auto [e, ok] = lookup_(p.entry.ID);
  if (!ok) {
    return base::Unexpected(
        base::Errorf("{} is not a helper Quillmoor knows", base::Quote(p.entry.ID)));
  }
  if (!begin(e.ID)) {
    return base::Unexpected(base::Errorf("{}: it is already being installed", kErrRunning));
  }
  // Registered only after begin has succeeded. Placed earlier, it would let a refused second call
  // clear the mark of the install still running.
  base::Defer done([&] { end(e.ID); });
  return install(ctx, p, e);
}

// Does the work once InstallPlan holds the claim on the helper. The store may have changed since
// planning, so its version checks are made again before anything is written.
base::Result<InstallInfo> Installer::install(const Ctx& ctx, const Plan& p, const Entry& e) {
  const std::string& id = e.ID;
  if ((busy_ && busy_(id)) || store_.RunningPID(id).second) return base::Unexpected(kErrRunning);
  auto [current, installed] = store_.Current(id);
  if (!p.Repair && installed && current == p.Version) {
    return base::Unexpected(base::Errorf("{}: {}", kErrAlreadyInstalled, p.Version));
  }
  // If 1.2.0 was installed when the plan was made and 1.3.0 is now, the user agreed to a change
  // that no longer applies, so a new plan is asked for.
  if ((installed ? current : "") != p.Installed) {
    return base::Unexpected(base::Errorf(
        "{} {} was planned when {} was installed, and {} is now, so it was not installed; plan "
        "it again",
        e.Name, p.Version, p.Installed.empty() ? "nothing" : p.Installed,
        installed ? current : "nothing"));
  }
  if (auto st = checkVersion(p.Version, p.Repair ? "" : current, p.mayDowngrade(), e); !st) {
    return base::Unexpected(st.error());
  }
  if (!p.Repair) {
    auto mark = store_.highWaterChecked(id);
    if (!mark) return base::Unexpected(mark.error());
    if (auto st = checkHighWater(p.Version, *mark, p.mayDowngrade()); !st) {
      return base::Unexpected(st.error());
    }
  }
  const std::string dir = store_.helperDir(id);
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Unexpected(st.error());
  store_.SweepStaging(id, now());
  const std::string staging = base::JoinPath(dir, "staging.new-" + base::RandomHex(8));
  // mkdir fails if the name is taken, so this install works in a folder it made itself, open to
  // its own user alone.
  if (::mkdir(staging.c_str(), 0700) != 0) {
    return base::Unexpected(base::Error::Sys("mkdir", staging, errno));
  }
  // Runs on success too. By then the unpacked tree has been renamed out of staging, so what goes
  // is the archive and any old version that was set aside.
  base::Defer cleanup([&] { (void)base::RemoveAll(staging); });
  const bool zip = os_ == "windows";
  const std::string archive = base::JoinPath(staging, zip ? "archive.zip" : "archive.tar.gz");
  // The planned address goes through the allow rule again inside download, and the planned size
  // and sum decide whether the file is kept.
  if (auto st = download(ctx, allowFor(e), p.URL, archive, e.maxArchive(), p.SHA256, p.Size); !st) {
    return base::Unexpected(st.error());
  }
  // The archive is unpacked one level down, so its members cannot collide with the archive file or
  // with the set-aside folder in staging.
  const std::string x = base::JoinPath(staging, "x");
  if (::mkdir(x.c_str(), 0755) != 0) return base::Unexpected(base::Error::Sys("mkdir", x, errno));
  // extractVerified: the archive is hashed again from the disk before a byte
  // of it is unpacked.
  ExtractLimits lim{.Root = fmt::format("{}_v{}_{}_{}", id, p.Version, os_, arch_),
                    .Binary = e.BinaryName(os_),
                    .MaxFiles = e.maxFiles(),
                    .MaxUnpacked = e.maxUnpacked(),
                    .MaxFile = e.maxUnpacked(),
                    .ArchiveSize = 0,
                    .MaxRatio = 100};
  {
    // One descriptor serves for both hashing and unpacking, so replacing the file's name in
    // between would not change what is read.
    auto fd = base::Open(archive, O_RDONLY | O_CLOEXEC);
    if (!fd) return base::Unexpected(fd.error());
    base::Sha256 h;
    std::string buf(1 << 16, '\0');
    int64_t total = 0;
    for (;;) {
      ssize_t n = ::read(fd->get(), buf.data(), buf.size());
      // A read interrupted by a signal has failed without losing data, so it is simply tried
      // again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Unexpected(base::Error::Sys("read", archive, errno));
      if (n == 0) break;
      h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
      total += n;
    }
    std::string got = h.Hex();
    if (got != p.SHA256) return base::Unexpected(checksumError(got, p.SHA256));
    // Hashing left the position at the end of the file, and ExtractFile expects to begin at its
    // start.
    if (::lseek(fd->get(), 0, SEEK_SET) != 0) {
      return base::Unexpected(base::Error::Sys("seek", archive, errno));
    }
    // The ratio rule uses the bytes counted while hashing, not a size taken from elsewhere.
    lim.ArchiveSize = total;
    if (auto st = ExtractFile(fd->get(), zip, x, lim); !st) return base::Unexpected(st.error());
  }
  // For id "tarn" and version "1.2.3" on linux and amd64 the root is "tarn_v1.2.3_linux_amd64".
  // The extractor insists on this one top folder, so the path exists once it has succeeded.
  const std::string top = base::JoinPath(x, lim.Root);
  if (auto st = setModes(top, lim.Binary); !st) return base::Unexpected(st.error());
  // This sum is of the program file itself. The archive's sum cannot be compared with an installed
  // program, so both are recorded.
  auto binSum = fileSHA256(base::JoinPath(top, lim.Binary));
  if (!binSum) return base::Unexpected(binSum.error());
  InstallInfo info{.version = p.Version,
                   .source = p.URL,
                   .sha256 = p.SHA256,
                   .binarySha256 = *binSum,
                   .installedAt = base::Time::FromSysUTC(now())};
  base::Json j = base::Json::object();
  j["version"] = info.version;
  j["source"] = info.source;
  j["sha256"] = info.sha256;
  j["binarySha256"] = info.binarySha256;
  j["installedAt"] = base::FormatRFC3339(info.installedAt);
  // The record is written while the tree is still in staging, so a version folder never appears
  // under its final name without it.
  if (auto st = base::WriteFile(base::JoinPath(top, "install.json"),
                                base::Marshal(j, base::MarshalOptions{.indent = "  "}), 0644);
      !st) {
    return base::Unexpected(st.error());
  }
  // Sets the mode explicitly, so the result does not depend on the process's umask.
  if (auto st = base::Chmod(base::JoinPath(top, "install.json"), 0644); !st) {
    return base::Unexpected(st.error());
  }
  const std::string versions = store_.versionsDir(id);
  if (auto st = base::MkdirAll(versions, 0755); !st) return base::Unexpected(st.error());
  if (auto st = base::MkdirAll(store_.DataDir(id), 0700); !st) return base::Unexpected(st.error());
  // Read again because the download may have taken a long time. The value is also what a rollback
  // restores and what the clean-up at the end spares.
  auto [before, had] = store_.Current(id);
  const std::string previous = had ? before : "";
  if (!p.Repair && previous == p.Version) {
    return base::Unexpected(base::Errorf("{}: {}", kErrAlreadyInstalled, p.Version));
  }
  const std::string target = store_.versionDir(id, p.Version);
  const std::string aside = base::JoinPath(staging, "aside");
  bool setAside = false;
  // A folder may already be there, as in a repair. It is renamed and not deleted, so it can be
  // brought back if a later step fails.
  if (base::Lstat(target)) {
    if (auto st = store::RenameWithRetry(target, aside); !st) return base::Unexpected(st.error());
    setAside = true;
  }
  // Undoes the rename above and does nothing if there was no old folder. The target name must be
  // free first, so the failure paths that have already moved the new tree in remove it before
  // calling this.
  auto putBack = [&] {
    if (setAside) (void)store::RenameWithRetry(aside, target);
  };
  if (auto st = store::RenameWithRetry(top, target); !st) {
    putBack();
    return base::Unexpected(st.error());
  }
  base::Json cur = base::Json::object();
  cur["version"] = p.Version;
  // The current file is switched after the new tree is in place, so it does not point to a version
  // that has yet to arrive.
  if (auto st = writeFileAtomic(store_.currentFile(id), base::MarshalCompact(cur), 0644); !st) {
    (void)base::RemoveAll(target);
    putBack();
    return base::Unexpected(st.error());
  }
  // The mark is raised after the switch, so an install that failed earlier leaves it untouched. If
  // raising it fails, the switch is undone: the current file gets its former version back, or is
  // removed when there was none, and the old folder returns.
  if (auto st = store_.raiseHighWater(id, p.Version); !st) {
    // restoreCurrent
    if (!previous.empty()) {
      base::Json back = base::Json::object();
      back["version"] = previous;
      (void)writeFileAtomic(store_.currentFile(id), base::MarshalCompact(back), 0644);
    } else {
      (void)::unlink(store_.currentFile(id).c_str());
    }
    (void)base::RemoveAll(target);
    putBack();
    return base::Unexpected(st.error());
  }
  // Keeps the new version and the one it replaced: going from 1.2.0 to 1.3.0 removes 1.1.0 but
  // leaves 1.2.0. Failures are ignored, since the install is already complete. A repair replaces a
  // version with itself, so pruning then would delete the older one that was kept.
  if (!p.Repair) {
    if (auto names = base::ReadDirNames(versions)) {
      for (const std::string& n : *names) {
        if (n != p.Version && n != previous) (void)base::RemoveAll(base::JoinPath(versions, n));
      }
    }
  }
  return info;
}

}  // namespace quillmoor::helpers

/*
 * Builds a signed release site on disk with command-line tools and serves it from a forked Python
 * process. The constructor makes the keys and certificate in a temporary folder, starts the server
 * and learns its port from the child's standard output; later calls write files under root_ or
 * read the request log. PublishRelease ties the helpers together: Archive packs, Sign signs the
 * checksums, and Put lays the results out in each tree. SetLatest is a separate step, so
 * publishing a version leaves latest.json as it was.
 */
#include "testsupport/release_site.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/sha256.h"
#include "testsupport/temp_state.h"

namespace quillmoor::testsupport {

namespace {

// The site's server, from the source tree (tests/release-site/server.py).
std::string serverScript() { return std::string(QM_SOURCE_DIR) + "/tests/release-site/server.py"; }

// The shell expands nothing inside single quotes. A quote in s closes the string, adds an escaped
// quote and opens it again, so a'b becomes 'a'\''b'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// An unreadable file looks the same as an empty one, so Requests gives an empty list while there
// is no log.
std::string readAll(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : std::string();
}

}  // namespace

std::string Sha256OfText(const std::string& data) { return base::Sha256Hex(data); }

std::string ReleaseSite::run(const std::string& cmd) const {
  // The cd happens in the shell popen starts, so relative names resolve in dir_ while the test's
  // own working directory stays put.
  std::string full = "cd " + shellQuote(dir_) + " && " + cmd + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (!p) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe is drained first, because closing it early could kill a command that is still
  // writing. A nonzero status fails the test but does not stop it, and the output is still
  // returned.
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

std::string ReleaseSite::keyFile(Key k) const {
  switch (k) {
    case Key::kPrimary:
      return dir_ + "/primary.pem";
    case Key::kStandby:
      return dir_ + "/standby.pem";
    case Key::kStranger:
      break;
  }
  return dir_ + "/stranger.pem";
}

ReleaseSite::ReleaseSite() {
  dir_ = MakeTempDir("qmsite");
  root_ = dir_ + "/www";
  (void)base::MkdirAll(root_, 0755);
  // These names must match the ones keyFile builds, since Sign finds the private keys through it.
  for (const char* k : {"primary", "standby", "stranger"}) {
    run(fmt::format("openssl genpkey -algorithm ed25519 -out {}.pem", k));
  }
  run("openssl pkey -in primary.pem -pubout -out primary.pub");
  primary_pem_ = readAll(dir_ + "/primary.pub");
  run("openssl pkey -in standby.pem -pubout -outform DER -out standby.der");
  std::string der = readAll(dir_ + "/standby.der");
  // An Ed25519 public key in DER is 44 bytes, a 12-byte header and then the raw key, so the last
  // 32 bytes are the key itself.
  standby_b64_ = base::Base64Encode(der.substr(der.size() - 32));
  // The certificate is self-signed, so the same file serves as the CA file for clients. They
  // connect by address, which is why it needs the IP subject alternative name.
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout site.key "
      "-out site.crt -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1");
  cert_ = dir_ + "/site.crt";

  int out[2];
  // On this early return pid_ stays -1, so the destructor skips the kill and still removes the
  // folder.
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // The site ends with the test, however the test ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::string script = serverScript(), key = dir_ + "/site.key", log = dir_ + "/requests.log";
    ::execlp("python3", "python3", script.c_str(), root_.c_str(), cert_.c_str(), key.c_str(),
             log.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  pid_ = pid;
  // With the parent's write end closed, a child that dies before printing gives end of file here
  // instead of a read that blocks for good.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  EXPECT_FALSE(line.empty()) << "the test site did not start";
  base_ = "https://127.0.0.1:" + line;
}

ReleaseSite::~ReleaseSite() {
  // A pid of -1 must not reach kill, where it means every process the user may signal. The child
  // is reaped before the folder holding its log is removed.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  (void)base::RemoveAll(dir_);
}

// The scratch names are fixed, so each call overwrites the last one's files and calls on one site
// must not overlap.
std::string ReleaseSite::Sign(const std::string& data, Key key) const {
  std::string in = dir_ + "/to-sign.bin", sig = dir_ + "/sig.bin";
  (void)base::WriteFile(in, data);
  // With -rawin openssl takes the message itself, not a digest made beforehand.
  run("openssl pkeyutl -sign -rawin -inkey " + shellQuote(keyFile(key)) +
      " -in to-sign.bin -out sig.bin");
  return base::Base64Encode(readAll(sig)) + "\n";
}

void ReleaseSite::Put(const std::string& rel, const std::string& data) const {
  std::string path = root_ + "/" + rel;
  (void)base::MkdirAll(base::DirName(path), 0755);
  EXPECT_TRUE(base::WriteFile(path, data).has_value()) << path;
}

void ReleaseSite::PutSigned(const std::string& rel, const std::string& data, Key key) const {
  Put(rel, data);
  Put(rel + ".sig", Sign(data, key));
}

// Reads all rules, replaces the one for path and writes them back, so rules for other paths
// survive. A missing or unparsable file counts as no rules.
void ReleaseSite::SetRule(const std::string& path, const Rule& r) const {
  base::Json rules = base::Json::object();
  if (auto t = base::ReadFile(root_ + "/_rules.json")) {
    if (auto j = base::Parse(*t)) rules = *j;
  }
  base::Json o = base::Json::object();
  o["status"] = r.status;
  base::Json h = base::Json::object();
  for (const auto& [k, v] : r.headers) h[k] = v;
  o["headers"] = h;
  o["body"] = r.body;
  o["stall"] = r.stall;
  o["unsized"] = r.unsized;
  // Milliseconds become seconds, 250 giving 0.25; an integer division would turn that into 0.
  o["trickle"] = r.trickle_ms / 1000.0;
  o["file"] = r.file;
  rules[path] = o;
  Put("_rules.json", base::Marshal(rules));
}

void ReleaseSite::ClearRules() const { (void)base::Remove(root_ + "/_rules.json"); }

std::string ReleaseSite::Archive(const std::string& name,
                                 const std::map<std::string, std::string>& files) const {
  // The work folder is emptied first, so a second archive of the same name starts without the
  // first one's files.
  std::string work = dir_ + "/pack-" + name;
  (void)base::RemoveAll(work);
  (void)base::MkdirAll(work, 0755);
  std::string list;
  for (const auto& [path, data] : files) {
    std::string p = work + "/" + path;
    (void)base::MkdirAll(base::DirName(p), 0755);
    (void)base::WriteFile(p, data, 0755);
    list += " " + shellQuote(path);
  }
  // zip adds to an archive that already exists, so an old one has to go first.
  std::string out = dir_ + "/" + name;
  (void)base::Remove(out);
  if (name.ends_with(".zip")) {
    run("cd " + shellQuote(work) + " && zip -q " + shellQuote(out) + list);
  } else {
    run("tar -C " + shellQuote(work) + " -czf " + shellQuote(out) + list);
  }
  return readAll(out);
}

std::string ReleaseSite::PublishRelease(const std::string& version,
                                        const std::map<std::string, std::string>& files) {
  return PublishRelease(version, files, Options{});
}

std::string ReleaseSite::PublishRelease(const std::string& version,
                                        const std::map<std::string, std::string>& files,
                                        const Options& o) {
  std::string name = "quillmoor_" + version + "_linux_amd64.tar.gz";
  std::string archive = Archive(name, files);
  // The sha256sum layout: digest, two spaces, file name.
  std::string sums = Sha256OfText(archive) + "  " + name + "\n";
  // One signature serves both trees. The archive has none of its own and is covered through its
  // hash in sums.
  std::string sumsSig = Sign(sums, o.key);
  std::string site = "site/" + version + "/";
  Put(site + name, archive);
  Put(site + "checksums.txt", sums);
  Put(site + "checksums.txt.sig", sumsSig);
  std::string gh = "gh/" + Owner() + "/" + Repo() + "/releases/download/" + version + "/";
  Put(gh + name, archive);
  Put(gh + "checksums.txt", sums);
  if (o.github_sig) Put(gh + "checksums.txt.sig", sumsSig);

  base::Json files_j = base::Json::array();
  auto entry = [&](const std::string& n, const std::string& data) {
    base::Json f = base::Json::object();
    f["name"] = n;
    // SiteURL ends in /site, matching the site/ prefix used with Put, so for v1.3.0 the link ends
    // in /site/v1.3.0/ and the file's name.
    f["url"] = SiteURL() + "/" + version + "/" + n;
    f["sha256"] = Sha256OfText(data);
    f["size"] = data.size();
    files_j.push_back(f);
  };
  entry(name, archive);
  entry("checksums.txt", sums);
  entry("checksums.txt.sig", sumsSig);
  base::Json m = base::Json::object();
  m["version"] = version;
  m["date"] = o.date;
  m["notes_url"] = "https://example.invalid/notes/" + version;
  if (!o.notes.empty()) m["notes"] = o.notes;
  m["files"] = files_j;
  // Signed with the same key as the checksums, so choosing kStranger affects both signatures.
  PutSigned(site + "manifest.json", base::Marshal(m), o.key);

  base::Json rel = base::Json::object();
  rel["tag_name"] = version;
  rel["body"] = o.notes;
  rel["html_url"] = "https://example.invalid/gh/" + version;
  rel["draft"] = false;
  rel["prerelease"] = false;
  rel["published_at"] = o.date;
  base::Json assets = base::Json::array();
  auto asset = [&](const std::string& n, size_t size) {
    base::Json a = base::Json::object();
    a["name"] = n;
    a["browser_download_url"] =
        DownloadURL() + "/" + Owner() + "/" + Repo() + "/releases/download/" + version + "/" + n;
    a["size"] = size;
    assets.push_back(a);
  };
  asset(name, archive.size());
  asset("checksums.txt", sums.size());
  // Listed under the same condition as the Put above, so the release object names only files that
  // exist in the gh tree.
  if (o.github_sig) asset("checksums.txt.sig", sumsSig.size());
  rel["assets"] = assets;
  Put("api/repos/" + Owner() + "/" + Repo() + "/releases/tags/" + version, base::Marshal(rel));
  return name;
}

// The version goes into the JSON text unescaped, so it must hold no quotes or backslashes.
void ReleaseSite::SetLatest(const std::string& version) const {
  Put("site/latest.json", "{\"version\": \"" + version + "\"}\n");
}

std::vector<std::string> ReleaseSite::Requests() const {
  std::vector<std::string> out;
  std::istringstream in(readAll(dir_ + "/requests.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace quillmoor::testsupport

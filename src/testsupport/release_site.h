// A download site for update tests: a loopback HTTPS server (Python's ssl
// module) with a certificate made for the test, release keys made with the
// openssl command line, and helpers that publish signed releases the way the
// real site and GitHub lay them out. One server holds all three trees under
// their own prefixes: /site (the download site), /api (GitHub's REST API)
// and /gh (GitHub's release downloads). Every request's path is recorded.
//
//   testsupport::ReleaseSite site;
//   site.PublishRelease("v1.3.0", {{"quillmoor", "#!/bin/sh\n..."}});
//   site.SetLatest("v1.3.0");
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quillmoor::testsupport {

class ReleaseSite {
 public:
  ReleaseSite();
  ~ReleaseSite();
  ReleaseSite(const ReleaseSite&) = delete;
  ReleaseSite& operator=(const ReleaseSite&) = delete;

  std::string SiteURL() const { return base_ + "/site"; }
  std::string APIURL() const { return base_ + "/api"; }
  std::string DownloadURL() const { return base_ + "/gh"; }
  const std::string& CAFile() const { return cert_; }
  std::string Owner() const { return "qmowner"; }
  std::string Repo() const { return "qmrepo"; }
  // The keys: the primary as PEM, the standby as base64 of its raw bytes,
  // and a third that no build trusts.
  const std::string& PrimaryPEM() const { return primary_pem_; }
  const std::string& StandbyBase64() const { return standby_b64_; }
  enum class Key { kPrimary, kStandby, kStranger };

  // The base64 signature file of data under a key.
  std::string Sign(const std::string& data, Key key = Key::kPrimary) const;
  // Writes a file under the server's root (parents made), e.g. "site/latest.json".
  void Put(const std::string& rel, const std::string& data) const;
  // Put, with rel + ".sig" signed by key.
  void PutSigned(const std::string& rel, const std::string& data, Key key = Key::kPrimary) const;
  // The answer for one path instead of a file: a status, headers, a body,
  // a file's bytes, or (stall) its head and then silence. An unsized body
  // comes without a length and ends with the connection; a trickled one a
  // byte at a time, trickle_ms apart.
  struct Rule {
    int status = 200;
    std::map<std::string, std::string> headers{};
    std::string body{};
    bool stall = false;
    bool unsized = false;
    int trickle_ms = 0;
    std::string file{};  // under the root: its bytes are the body
  };
  void SetRule(const std::string& path, const Rule& r) const;
  void ClearRules() const;

  // A gzipped tar (or a zip, when name ends in .zip) holding files, each at
  // its path (an executable mode for all).
  std::string Archive(const std::string& name,
                      const std::map<std::string, std::string>& files) const;

  // Publishes a release: the archive quillmoor_<version>_linux_amd64.tar.gz
  // holding files, checksums.txt and its signature, the signed manifest on
  // the site, the same files under GitHub's download tree and GitHub's
  // release object under the API. Gives the archive's name.
  struct Options {
    Key key = Key::kPrimary;
    std::string notes = "";
    std::string date = "2026-01-02T03:04:05Z";
    bool github_sig = true;  // GitHub carries checksums.txt.sig
  };
  std::string PublishRelease(const std::string& version,
                             const std::map<std::string, std::string>& files);
  std::string PublishRelease(const std::string& version,
                             const std::map<std::string, std::string>& files, const Options& o);
  void SetLatest(const std::string& version) const;

  // Paths requested so far, in order.
  std::vector<std::string> Requests() const;
  std::string root() const { return root_; }

 private:
  std::string run(const std::string& cmd) const;
  std::string keyFile(Key k) const;

  std::string root_, dir_, cert_, base_;
  std::string primary_pem_, standby_b64_;
  int pid_ = -1;
};

// The SHA-256 of data as 64 lower-case hexadecimal digits.
std::string Sha256OfText(const std::string& data);

}  // namespace quillmoor::testsupport

// Where releases come from and who signs them: the download site, GitHub's
// API and download addresses with the release repository, and the two
// release keys. All are fixed when the program is built (see CMakeLists.txt:
// the keys are the publisher's public keys, given to the build; a build given
// none checks no signature and so installs nothing).
//
// Test builds (QM_UPDATE_TEST_SEAM, which a Release build refuses to be
// configured with) may replace them: the tests' own site, keys and the
// certificate authority that signed the site's certificate. A release build
// has no way to do so: no flag, file or environment variable reaches here.
#pragma once

#include <chrono>
#include <string>

namespace quillmoor::selfupdate {

struct Source {
  std::string site;      // the download site's base address (https)
  std::string api;       // GitHub's REST API base
  std::string download;  // GitHub's release download base
  std::string owner, repo;
  std::string primary_key;  // PEM of a PKIX Ed25519 public key
  std::string standby_key;  // base64 of 32 raw key bytes
  std::string ca_file;      // trusted authorities for https; empty: the system's
};

// The source in use (a copy).
Source CurrentSource();
// The site's host for messages, or the whole base when it has none.
std::string siteHost();
// "owner/repo".
std::string releaseRepo();
// How long a download may go without a byte (60 s).
std::chrono::milliseconds stallTime();

#ifdef QM_UPDATE_TEST_SEAM
// Test builds only: replaces the source (and its keys) for the process.
void SetSourceForTest(const Source& s);
// Test builds only: replaces the stall time.
void SetStallTimeForTest(std::chrono::milliseconds d);
// Test builds only: reads a source from a JSON file (the keys "site",
// "api", "download", "owner", "repo", "primaryKey", "standbyKey", "caFile";
// missing ones keep the built-in value) and uses it. False when the file is
// absent or unreadable.
// The key "version" there, when given, is the version the program reports
// (TestVersion), so that a test build can play a release.
bool UseSourceFileForTest(const std::string& path);
std::string TestVersion();
#endif

}  // namespace quillmoor::selfupdate

// A test's own download site with its keys, used as the program's release
// source for the test's life (the build's own source comes back after).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "selfupdate/release.h"
#include "selfupdate/source.h"
#include "testsupport/release_site.h"
#include "testsupport/temp_state.h"

namespace quillmoor::selfupdate {

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before UseSite replaces the source; read afterwards, it would make TearDown restore
    // the test's own site.
    saved_ = CurrentSource();
    UseSite(true, true);
    // The function captures this, so TearDown has to take it out before the members it writes to
    // are destroyed.
    SetLog([this](const std::string& line) {
      std::lock_guard lock(mu_);
      logged_.push_back(line);
    });
  }
  void TearDown() override {
    SetLog(nullptr);
    SetSourceForTest(saved_);
    // Set back whether or not the test changed it, so that a short limit does not carry over into
    // the next test.
    SetStallTimeForTest(std::chrono::seconds(60));
  }
  void UseSite(bool primary, bool standby) {
    SetSourceForTest(Source{.site = site_.SiteURL(),
                            .api = site_.APIURL(),
                            .download = site_.DownloadURL(),
                            .owner = site_.Owner(),
                            .repo = site_.Repo(),
                            .primary_key = primary ? site_.PrimaryPEM() : "",
                            .standby_key = standby ? site_.StandbyBase64() : "",
                            .ca_file = site_.CAFile()});
  }
  // Hands out a copy made under the lock, so a test can walk it while further lines arrive.
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu_);
    return logged_;
  }
  // Requests meant for GitHub are told from the site's own by their path prefix, which shows
  // whether a lookup fell back.
  bool AskedGitHub() {
    for (const std::string& p : site_.Requests()) {
      if (p.starts_with("/api/") || p.starts_with("/gh/")) return true;
    }
    return false;
  }
  static Ctx Quick() {
    return Ctx{.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60)};
  }

  testsupport::TempState state_;
  testsupport::ReleaseSite site_;
  Source saved_;
  std::mutex mu_;
  std::vector<std::string> logged_;
};

}  // namespace quillmoor::selfupdate

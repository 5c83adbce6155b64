// Self-update as a user meets it: `quillmoor update` against a download site
// of the test's own (HTTPS on loopback, keys made by openssl), and a running
// instance that finds a newer signed release, stages it and is replaced when
// `quillmoor -quit` stops it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "cmd/quillmoor_runner.h"
#include "selfupdate/source.h"
#include "selfupdate/stage.h"
#include "testsupport/http_standin.h"
#include "testsupport/release_site.h"

namespace quillmoor::cmd {
namespace {

using ::testing::HasSubstr;
using testing::User;

// A small shell script stands in for a release. It can be compared byte for byte with the
// installed file, and when run it prints its version line whatever the arguments.
std::string newProgram(const std::string& version) {
  return "#!/bin/sh\necho 'quillmoor " + version + " (linux/amd64)'\n";
}

// Up to 1200 tries 100 ms apart, so about two minutes, with one last try after the final sleep.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

class UpdateE2E : public ::testing::Test {
 protected:
  // Each test works on its own copy of the program, because a successful update overwrites the
  // file it runs from.
  void SetUp() override {
    bin_ = user_.state().root() + "/bin";
    ASSERT_TRUE(base::MkdirAll(bin_, 0755));
    program_ = bin_ + "/quillmoor";
    ASSERT_TRUE(selfupdate::copyFile(testing::QuillmoorPath(), program_));
    user_.UseProgram(program_);
    PlayVersion("v1.2.0", site_.SiteURL());
  }
  // The copy plays a release of this version, reading releases from site.
  void PlayVersion(const std::string& version, const std::string& site) {
    // Writes the whole file anew, so a second call replaces the first. Only the site address and
    // version vary; the API, keys and certificate file stay those of site_. Every Run is a new
    // process, so a change applies from the next one.
    base::Json o = base::Json::object();
    o["site"] = site;
    o["api"] = site_.APIURL();
    o["download"] = site_.DownloadURL();
    o["owner"] = site_.Owner();
    o["repo"] = site_.Repo();
    o["primaryKey"] = site_.PrimaryPEM();
    o["standbyKey"] = site_.StandbyBase64();
    o["caFile"] = site_.CAFile();
    o["version"] = version;
    std::string dir = user_.state().StateDir();
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    ASSERT_TRUE(base::WriteFile(dir + "/update-source.json", base::Marshal(o)));
  }
  // An unreadable program reads as empty, so the comparisons fail or pass on content instead of
  // crashing.
  std::string Program() { return base::ReadFile(program_).value_or(""); }
  std::string updates() { return user_.state().StateDir() + "/updates"; }

  User user_;
  testsupport::ReleaseSite site_;
  std::string bin_, program_;
};

TEST_F(UpdateE2E, ChecksThenDownloadsAndPutsTheLatestInPlace) {
  site_.PublishRelease("v1.3.0", {{"quillmoor", newProgram("v1.3.0")}});
  site_.SetLatest("v1.3.0");
  auto check = user_.Run({"update", "-check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out,
            "A newer release is available: v1.3.0 (you have v1.2.0)\n"
            "https://example.invalid/notes/v1.3.0\n"
            "Run `quillmoor update` to download it and put it in place.\n");
  // -check must leave nothing staged.
  EXPECT_FALSE(base::Lstat(updates() + "/pending.json"));

  auto ran = user_.Run({"update"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "A newer release is available: v1.3.0 (you have v1.2.0)\n"
            "Downloading 0.0 MB…\n"
            "Updated to v1.3.0. It will be in use from the next start.\n");
  EXPECT_EQ(Program(), newProgram("v1.3.0"));
  // Once applied, the pending record is gone and the replaced program is kept beside the new one
  // with the suffix .old.
  EXPECT_FALSE(base::Lstat(updates() + "/pending.json"));
  EXPECT_TRUE(base::Lstat(program_ + ".old"));
}

TEST_F(UpdateE2E, SaysWhenThereIsNothingNewer) {
  site_.PublishRelease("v1.3.0", {{"quillmoor", newProgram("v1.3.0")}});
  site_.SetLatest("v1.3.0");
  // Covers both sentences of upToDate: first a build ahead of the latest release, then one equal
  // to it.
  PlayVersion("v1.3.1", site_.SiteURL());
  auto ran = user_.Run({"update"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "quillmoor v1.3.1 is newer than the latest release, v1.3.0, so there is nothing to "
            "update to.\n");
  PlayVersion("v1.3.0", site_.SiteURL());
  EXPECT_EQ(user_.Run({"update"}).out, "quillmoor v1.3.0 is the latest release.\n");
}

TEST_F(UpdateE2E, ARollbackAsksFirstAndInstallsWithYes) {
  site_.PublishRelease("v1.1.0", {{"quillmoor", newProgram("v1.1.0")}});
  // The recall names an older release as its fix, so the suggested command is itself a rollback
  // from v1.2.0 to v1.1.0.
  site_.PutSigned(
      "site/recalled.json",
      R"({"versions":[{"version":"v1.2.0","reason":"It loses layouts.","upgrade":"v1.1.0"}]})");
  // The program has no terminal for its input here, so the question becomes an error. The warning
  // and the "Rolling back to" line are still printed, as both come before the confirmation.
  auto asked = user_.Run({"update", "-version=v1.1.0"});
  EXPECT_EQ(asked.status, 1);
  EXPECT_THAT(asked.out, HasSubstr("WARNING: v1.2.0 has been recalled: It loses layouts.\n"
                                   "A fix is available: run `quillmoor update -version=v1.1.0` to "
                                   "install it.\n\nRolling back to v1.1.0 (you have v1.2.0)\n"));
  EXPECT_EQ(asked.err,
            "quillmoor update: this is not an interactive terminal; pass -yes to install v1.1.0 "
            "without asking\n");
  // Refused before the download, so the program is unchanged.
  EXPECT_NE(Program(), newProgram("v1.1.0"));

  auto yes = user_.Run({"update", "-version=v1.1.0", "-yes"});
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_THAT(yes.out, HasSubstr("Installed v1.1.0. It will be in use from the next start.\n"));
  EXPECT_EQ(Program(), newProgram("v1.1.0"));
}

TEST_F(UpdateE2E, AnUnsignedReleaseIsNeverPutInPlace) {
  // Signed with a key the program does not know, and published without a signature on the GitHub
  // side, so neither source can pass.
  site_.PublishRelease("v1.3.0", {{"quillmoor", newProgram("v1.3.0")}},
                       {.key = testsupport::ReleaseSite::Key::kStranger, .github_sig = false});
  site_.SetLatest("v1.3.0");
  // Gives the GitHub side a latest release too, by copying the answer for the tag. Without it the
  // fallback would fail at the lookup and never reach the signature check.
  site_.Put("api/repos/qmowner/qmrepo/releases/latest",
            *base::ReadFile(site_.root() + "/api/repos/qmowner/qmrepo/releases/tags/v1.3.0"));
  auto ran = user_.Run({"update"});
  EXPECT_EQ(ran.status, 1);
  // The site's refusal is only a warning, because GitHub is tried next; the second refusal is what
  // fails the command.
  EXPECT_THAT(ran.err, HasSubstr("warning: could not read the latest release from 127.0.0.1: "
                                 "manifest.json from 127.0.0.1 is not signed by the release key"));
  EXPECT_THAT(ran.err, HasSubstr("quillmoor update: checksums.txt from GitHub is not signed by the "
                                 "release key: release v1.3.0 carries no checksums.txt.sig\n"));
  EXPECT_NE(Program(), newProgram("v1.3.0"));
  // Rejected before staging, so there is nothing for a later shutdown to apply.
  EXPECT_FALSE(base::Lstat(updates() + "/pending.json"));
}

TEST_F(UpdateE2E, WithoutANetworkItSaysWhatCouldNotBeReached) {
  std::string closed = "https://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
  PlayVersion("v1.2.0", closed);
  base::Json o = *base::Parse(*base::ReadFile(user_.state().StateDir() + "/update-source.json"));
  o["api"] = closed;
  ASSERT_TRUE(base::WriteFile(user_.state().StateDir() + "/update-source.json", base::Marshal(o)));
  auto ran = user_.Run({"update"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err,
              HasSubstr("quillmoor update: could not reach 127.0.0.1 or GitHub to look for a "
                        "newer release; check the connection and try again ("));
}

TEST_F(UpdateE2E, ARunningInstanceStagesANewerReleaseAndIsReplacedAtQuit) {
  site_.PublishRelease("v1.3.0", {{"quillmoor", newProgram("v1.3.0")}},
                       {.notes = "## Fixes\n- one"});
  site_.SetLatest("v1.3.0");
  // Started through a link: the file it points to is replaced, the link stays.
  std::string link = user_.state().root() + "/quillmoor-link";
  ASSERT_EQ(::symlink(program_.c_str(), link.c_str()), 0);
  user_.UseProgram(link);
  auto instance = user_.Start({"-no-window"});
  ASSERT_TRUE(instance->WaitForOut("serving at")) << instance->Err();
  // Staging happens on the watcher's thread some time after the program starts serving, so the
  // test polls for it.
  ASSERT_TRUE(eventually([&] { return selfupdate::Load(updates()).has_value(); }))
      << instance->Err();
  EXPECT_EQ(selfupdate::Load(updates())->Version, "v1.3.0");
  // Staging alone must not touch the program; the swap waits for the shutdown.
  EXPECT_NE(Program(), newProgram("v1.3.0"));

  auto quit = user_.Run({"-quit"});
  EXPECT_EQ(quit.status, 0) << quit.err;
  // The swap is done by the instance while it shuts down, so the program and its messages are
  // examined only after it has exited.
  ASSERT_EQ(instance->Wait(), 0) << instance->Err();
  EXPECT_THAT(instance->Err(), HasSubstr("quillmoor: updated to v1.3.0\n"));
  EXPECT_EQ(*base::Readlink(link), program_);
  // Run through the link, and answered by the script, which shows that the link now leads to the
  // new program.
  auto after = user_.Run({"-version"});
  EXPECT_EQ(after.out, "quillmoor v1.3.0 (linux/amd64)\n");
  EXPECT_FALSE(selfupdate::Load(updates()));
}

TEST_F(UpdateE2E, UpdatesSwitchedOffStageAndApplyNothing) {
  site_.PublishRelease("v1.3.0", {{"quillmoor", newProgram("v1.3.0")}});
  site_.SetLatest("v1.3.0");
  // Upper case on purpose, as the value is compared without regard to case.
  auto instance = user_.Start({"-no-window"}, {"QUILLMOOR_UPDATE=OFF"});
  ASSERT_TRUE(instance->WaitForOut("serving at")) << instance->Err();
  auto quit = user_.Run({"-quit"});
  EXPECT_EQ(quit.status, 0) << quit.err;
  ASSERT_EQ(instance->Wait(), 0) << instance->Err();
  // No request at all, not even for the recall list: the watcher never starts its thread.
  EXPECT_THAT(site_.Requests(), ::testing::IsEmpty());
  EXPECT_NE(Program(), newProgram("v1.3.0"));
}

TEST_F(UpdateE2E, ThePreferenceKeepsAStagedUpdateOutAtQuit) {
  site_.PublishRelease("v1.3.0", {{"quillmoor", newProgram("v1.3.0")}});
  site_.SetLatest("v1.3.0");
  // Staged by a round of this process, reading the same site.
  const selfupdate::Source saved = selfupdate::CurrentSource();
  // The release is staged from the test process itself, because an instance with updates switched
  // off would never download one.
  selfupdate::SetSourceForTest(selfupdate::Source{.site = site_.SiteURL(),
                                                  .api = site_.APIURL(),
                                                  .download = site_.DownloadURL(),
                                                  .owner = site_.Owner(),
                                                  .repo = site_.Repo(),
                                                  .primary_key = site_.PrimaryPEM(),
                                                  .standby_key = site_.StandbyBase64(),
                                                  .ca_file = site_.CAFile()});
  auto release = selfupdate::Fetch(
      selfupdate::Ctx{.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1)},
      "v1.3.0");
  ASSERT_TRUE(base::MkdirAll(updates(), 0755));
  // Stage runs only if the fetch succeeded; both results fold into one flag so that nothing is
  // asserted yet.
  const bool staged = release && selfupdate::Stage(selfupdate::Ctx{}, *release, updates());
  // Put back before the assertion, which would leave the test early and let the changed source
  // leak into later tests of this process.
  selfupdate::SetSourceForTest(saved);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(base::WriteFile(user_.state().StateDir() + "/prefs.json",
                              R"({"helpSeen": true, "updatesOff": true})"));
  // Staging above already made requests, so the count is taken now and the instance must add none
  // to it.
  auto before = site_.Requests().size();

  auto instance = user_.Start({"-no-window"});
  ASSERT_TRUE(instance->WaitForOut("serving at")) << instance->Err();
  auto quit = user_.Run({"-quit"});
  EXPECT_EQ(quit.status, 0) << quit.err;
  ASSERT_EQ(instance->Wait(), 0) << instance->Err();
  EXPECT_THAT(instance->Err(), ::testing::Not(HasSubstr("updated to")));
  EXPECT_NE(Program(), newProgram("v1.3.0"));
  // Updates being off holds the staged release back but does not discard it.
  EXPECT_TRUE(selfupdate::Load(updates())) << "kept for a later start";
  EXPECT_EQ(site_.Requests().size(), before) << "the watcher ran no round";
}

}  // namespace
}  // namespace quillmoor::cmd

// One check round of the update watcher against a download site of the
// test's own: what it stages, keeps or discards, and what the windows are
// shown.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "cmd/update_cmd.h"
#include "selfupdate/source.h"
#include "testsupport/release_site.h"
#include "testsupport/temp_state.h"

namespace quillmoor::cmd {
namespace {

namespace su = selfupdate;

// Each test runs as v1.2.0 unless it calls Play again, with what a round tells the windows caught
// in update_ and recall_. recall_ is also handed back through views_.recall, so the code under
// test can see what it last set and leave an unchanged recall alone.
class UpdateRound : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before Play replaces the source for the whole process. Taken after it, TearDown would
    // put back the test's own site.
    saved_ = su::CurrentSource();
    Play("v1.2.0");
    // Rounds, su::Load and StagedUpdate all work on this one directory, so the tests read back
    // just what a round staged.
    updates_ = *su::Dir(state_.StateDir());
    views_.set_update = [this](std::optional<server::UpdateView> v) { update_ = std::move(v); };
    views_.set_recall = [this](std::optional<server::RecallView> v) {
      recall_ = std::move(v);
      // Clearing the recall comes through here too, with an empty view, so the count covers sets
      // and clears alike.
      ++recall_sets_;
    };
    views_.recall = [this] { return recall_; };
    su::SetLog([](const std::string&) {});
  }
  void TearDown() override {
    su::SetLog(nullptr);
    // Play has to come before the restore: it also installs a source from a file, and in the other
    // order the test's site would stay in force.
    Play("");  // the build's own version again
    su::SetSourceForTest(saved_);
  }
  // This process plays a release of version, reading the test's site.
  void Play(const std::string& version) {
    base::Json o = base::Json::object();
    o["site"] = site_.SiteURL();
    o["api"] = site_.APIURL();
    o["download"] = site_.DownloadURL();
    o["owner"] = site_.Owner();
    o["repo"] = site_.Repo();
    o["primaryKey"] = site_.PrimaryPEM();
    o["standbyKey"] = site_.StandbyBase64();
    o["caFile"] = site_.CAFile();
    o["version"] = version;
    std::string path = state_.root() + "/update-source.json";
    // A failed ASSERT leaves Play only. The caller runs on with the source it had before.
    ASSERT_TRUE(base::WriteFile(path, base::Marshal(o)));
    ASSERT_TRUE(su::UseSourceFileForTest(path));
  }
  // The deadline is counted anew for each call, so a test with several rounds gives each its full
  // minute.
  std::pair<std::string, bool> Round() {
    return CheckRound(
        su::Ctx{.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1)}, updates_,
        views_);
  }
  void Publish(const std::string& v) {
    // Publishing and naming the latest are separate steps in the tests, so a site can hold a
    // release newer than the one SetLatest names.
    site_.PublishRelease(v, {{"quillmoor", "#!/bin/sh\necho " + v + "\n"}});
  }

  testsupport::TempState state_;
  testsupport::ReleaseSite site_;
  su::Source saved_;
  std::string updates_;
  UpdateViews views_;
  std::optional<server::UpdateView> update_;
  std::optional<server::RecallView> recall_;
  int recall_sets_ = 0;
};

// The first round downloads, the second finds the same version staged and only says so.
TEST_F(UpdateRound, DownloadsANewerReleaseThenSaysItIsReady) {
  Publish("v1.3.0");
  site_.SetLatest("v1.3.0");
  EXPECT_EQ(Round(),
            std::make_pair(std::string("Downloaded version v1.3.0. Restart quillmoor when you "
                                       "are ready to install it."),
                           false));
  ASSERT_TRUE(update_);
  EXPECT_EQ(update_->version, "v1.3.0");
  EXPECT_EQ(Round(), std::make_pair(std::string("Version v1.3.0 is already downloaded and ready to "
                                                "install."),
                                    false));
  // The staged v1.3.0 is now the running version, so it no longer counts as an update though
  // nothing was downloaded or chosen in between.
  Play("v1.3.0");
  EXPECT_FALSE(StagedUpdate(updates_)) << "not newer than the running version";
  EXPECT_EQ(Round().first, "quillmoor v1.3.0 is the latest release.");
}

// v1.4.0 is staged while it is the latest, then the site goes back to v1.3.0. That is still newer
// than the running v1.2.0, so the round must replace the staging and not merely drop it.
TEST_F(UpdateRound, AStagingNewerThanTheLatestIsDiscardedForTheLatest) {
  Publish("v1.4.0");
  Publish("v1.3.0");
  site_.SetLatest("v1.4.0");
  ASSERT_FALSE(Round().second);
  ASSERT_EQ(su::Load(updates_)->Version, "v1.4.0");
  site_.SetLatest("v1.3.0");
  auto [text, error] = Round();
  EXPECT_FALSE(error) << text;
  EXPECT_EQ(su::Load(updates_)->Version, "v1.3.0");
  EXPECT_EQ(update_->version, "v1.3.0");
}

// v1.1.0 is older than the running v1.2.0 and the site's latest is v1.3.0. A round going by
// version order alone would stage v1.3.0 here.
TEST_F(UpdateRound, AChosenVersionIsNeverReplacedByARound) {
  Publish("v1.1.0");
  Publish("v1.3.0");
  site_.SetLatest("v1.3.0");
  auto [text, error] = InstallVersionNow(
      "v1.1.0", {}, std::chrono::steady_clock::now() + std::chrono::minutes(1), views_);
  EXPECT_EQ(text, "Rolling back to v1.1.0. Restart quillmoor when you are ready to install it.");
  EXPECT_FALSE(error);
  EXPECT_EQ(Round(), std::make_pair(std::string("Version v1.1.0 is already downloaded and ready to "
                                                "install."),
                                    false));
  EXPECT_EQ(su::Load(updates_)->Version, "v1.1.0");
  EXPECT_TRUE(StagedUpdate(updates_)) << "chosen, so in force though older";
}

TEST_F(UpdateRound, TheRecallViewFollowsTheSignedList) {
  Publish("v1.2.0");
  site_.SetLatest("v1.2.0");
  // The list names the version this process plays, so the recall applies to it. v1.2.0 is also the
  // latest, so the rounds have nothing to download.
  site_.PutSigned("site/recalled.json",
                  R"({"versions":[{"version":"v1.2.0","reason":"It can lose a layout."}]})");
  EXPECT_EQ(Round().first, "quillmoor v1.2.0 is the latest release.");
  ASSERT_TRUE(recall_);
  EXPECT_EQ(recall_->reason, "It can lose a layout.");
  (void)Round();
  EXPECT_EQ(recall_sets_, 1) << "the same recall is not set again";
  // The list is still served, only without entries, and that must take the recall view away again.
  site_.PutSigned("site/recalled.json", R"({"versions":[]})");
  (void)Round();
  EXPECT_FALSE(recall_);
}

// An empty version stands for a build without a release tag. Both the check and the listing refuse
// it, each with its own wording.
TEST_F(UpdateRound, ABuildFromACheckoutNeverLooks) {
  Play("");
  EXPECT_FALSE(MadeFromRelease());
  auto [text, error] = CheckForUpdatesNow(views_);
  EXPECT_EQ(text,
            "This build was not made from a release, so there is no released version to compare it "
            "with.");
  EXPECT_TRUE(error);
  auto list = ListVersionsNow({}, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(list);
  EXPECT_EQ(
      list.error().Text(),
      "this build was not made from a release, so there is no released version to compare against");
  // The refusal has to come before any network use: the site saw no request at all, not even from
  // SetUp.
  EXPECT_TRUE(site_.Requests().empty());
}

}  // namespace
}  // namespace quillmoor::cmd

/*
 * Runs staging and applying against the fixture's release site with real files, then looks at what
 * is on disk. Most tests publish a release, fetch it and stage it, then break one thing and check
 * both the error and what survived. The refusals matter as much as the successes: an earlier
 * update, the installed program and the work folders each have to end in a known state.
 */
#include "selfupdate/stage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "selfupdate/fixture_test.h"

namespace quillmoor::selfupdate {
namespace {

using Key = testsupport::ReleaseSite::Key;
using testsupport::Sha256OfText;

// Only its bytes are compared in these tests; the script is not run.
const std::string kNewProgram = "#!/bin/sh\necho 'quillmoor v1.3.0 (linux/amd64)'\n";

class StageTest : public SiteTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the next line already uses state_.
    SiteTest::SetUp();
    updates_ = *Dir(state_.StateDir());
  }
  // Uses EXPECT because ASSERT can only return from a void function. After a failed fetch the
  // caller gets an empty Release and the test goes on, already marked as failed.
  Release fetched(const std::string& v) {
    auto r = Fetch(Quick(), v);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Release{};
  }
  // A program to be replaced, in a folder of its own.
  std::string program() {
    // Kept apart from the updates folder, so a listing shows only the program and what Apply left
    // beside it.
    std::string dir = state_.root() + "/bin";
    (void)base::MkdirAll(dir, 0755);
    std::string exe = dir + "/quillmoor";
    (void)base::WriteFile(exe, "#!/bin/sh\necho old\n", 0755);
    return exe;
  }
  // The dot in the prefix matters: it catches "staging.new-" and "staging.old-" folders but not
  // "staging" itself.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    auto names = base::ReadDirNames(updates_);
    for (const std::string& n : *names) {
      if (n.starts_with("staging.")) out.push_back(n);
    }
    return out;
  }
  std::string updates_;
};

TEST_F(StageTest, AStagedReleaseIsRecordedAndAppliedThroughALink) {
  // The program sits in a subfolder of the archive next to an unrelated file, so unpacking has to
  // pick it out.
  site_.PublishRelease("v1.3.0", {{"quillmoor_v1.3.0/quillmoor", kNewProgram}, {"README", "r"}},
                       {.notes = "Fixes."});
  auto p = Stage(Quick(), fetched("v1.3.0"), updates_);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Version, "v1.3.0");
  EXPECT_EQ(p->Notes, "Fixes.");
  EXPECT_EQ(p->Binary, updates_ + "/staging/quillmoor");
  EXPECT_FALSE(p->Chosen);
  EXPECT_EQ(*base::ReadFile(p->Binary), kNewProgram);
  // The program must be executable by all, while the record is readable by its owner alone.
  EXPECT_EQ(base::Stat(p->Binary)->st_mode & 0777, 0755u);
  EXPECT_EQ(base::Stat(updates_ + "/pending.json")->st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers().empty());
  auto loaded = Load(updates_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->SHA256, Sha256OfText(kNewProgram));

  std::string exe = program();
  std::string link = state_.root() + "/quillmoor-link";
  ASSERT_EQ(::symlink(exe.c_str(), link.c_str()), 0);
  ASSERT_TRUE(Apply(updates_, link));
  EXPECT_EQ(*base::ReadFile(exe), kNewProgram);
  // The link still points at the same path, so Apply replaced the file behind it and not the link.
  EXPECT_EQ(*base::Readlink(link), exe);
  EXPECT_EQ(*base::ReadFile(exe + ".old"), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(Load(updates_));
  EXPECT_FALSE(base::Lstat(updates_ + "/staging"));
  // Sweeping through the link must find the ".old" file beside the real program.
  Sweep(link);
  EXPECT_FALSE(base::Lstat(exe + ".old"));
  EXPECT_EQ(*base::ReadFile(exe), kNewProgram);
}

TEST_F(StageTest, AChecksumFailureOnTheSiteIsRetriedFromGitHubOnce) {
  std::string name = site_.PublishRelease("v1.3.0", {{"quillmoor", kNewProgram}});
  // Only the site's copy is spoiled, so the mirror's attempt can succeed.
  site_.Put("site/v1.3.0/" + name, "tampered");
  auto p = StageChosen(Quick(), fetched("v1.3.0"), updates_);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(p->Chosen);
  // Read back from disk, which shows that the second save carried the mark.
  EXPECT_TRUE(Load(updates_)->Chosen);
  // One line means one failed attempt; being a mismatch, it is logged as a warning.
  ASSERT_EQ(Logged().size(), 1u);
  EXPECT_TRUE(
      Logged()[0].starts_with("quillmoor: warning: could not download v1.3.0 from "
                              "127.0.0.1: download does not match its published checksum"))
      << Logged()[0];
}

TEST_F(StageTest, NothingUnsignedOrUnmatchedIsStaged) {
  // An earlier staged update stays as it was through every refusal below.
  site_.PublishRelease("v1.2.5", {{"quillmoor", "earlier"}});
  ASSERT_TRUE(Stage(Quick(), fetched("v1.2.5"), updates_));

  // No build for this platform: the mirror is not tried.
  Release none = fetched("v1.2.5");
  // Takes out the archive, which is the first asset, and leaves the rest of the release as it was.
  none.Assets.erase(none.Assets.begin());
  auto noBuild = Stage(Quick(), none, updates_);
  ASSERT_FALSE(noBuild);
  EXPECT_EQ(noBuild.error().Text(), "this release has no build for this platform");

  // An archive without the program.
  site_.PublishRelease("v1.3.0", {{"other", "x"}});
  // This fails only after the download, when a work folder exists; the leftovers check at the end
  // shows it was removed.
  auto missing = Stage(Quick(), fetched("v1.3.0"), updates_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "archive does not contain quillmoor");

  // checksums.txt signed by a stranger, on the site and on GitHub alike.
  std::string name = site_.PublishRelease("v1.4.0", {{"quillmoor", kNewProgram}});
  // Builds the list in its usual form, digest, two spaces and name, so that the signature is the
  // only thing wrong with it.
  std::string sums =
      Sha256OfText(*base::ReadFile(site_.root() + "/site/v1.4.0/" + name)) + "  " + name + "\n";
  site_.Put("site/v1.4.0/checksums.txt.sig", site_.Sign(sums, Key::kStranger));
  Release r = fetched("v1.4.0");
  // Changed after the fetch, so the release already holds its signed data when the mirror's list
  // starts to disagree. The digest is well formed but wrong.
  site_.Put("gh/qmowner/qmrepo/releases/download/v1.4.0/checksums.txt",
            std::string(64, 'b') + "  " + name + "\n");
  auto bad = Stage(Quick(), r, updates_);
  ASSERT_FALSE(bad);
  // With both sources failing, the mirror's error is the one that comes back.
  EXPECT_EQ(bad.error().Text(),
            "checksums.txt gives " + name + " a SHA-256 other than the signed manifest does");
  EXPECT_TRUE(suspicious(bad.error()));

  // The refusals all came before swapStaging, so the first update still loads with its own
  // contents.
  auto kept = Load(updates_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Version, "v1.2.5");
  EXPECT_EQ(*base::ReadFile(kept->Binary), "earlier");
  EXPECT_TRUE(leftovers().empty());
}

// Calls unpack directly, with no release or staging around it. A name that is not in the archive
// must leave no output file.
TEST_F(StageTest, ZipArchivesAreReadToo) {
  std::string zip = site_.Archive("a.zip", {{"dir/quillmoor", kNewProgram}});
  std::string path = state_.root() + "/a.zip";
  ASSERT_TRUE(base::WriteFile(path, zip));
  ASSERT_TRUE(unpack(path, state_.root() + "/out", "quillmoor"));
  EXPECT_EQ(*base::ReadFile(state_.root() + "/out"), kNewProgram);
  auto none = unpack(path, state_.root() + "/out2", "absent");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "archive does not contain absent");
  EXPECT_FALSE(base::Lstat(state_.root() + "/out2"));
}

TEST_F(StageTest, AnIncompleteRecordIsNoUpdate) {
  site_.PublishRelease("v1.3.0", {{"quillmoor", kNewProgram}});
  auto p = Stage(Quick(), fetched("v1.3.0"), updates_);
  ASSERT_TRUE(p);
  // The record stays while its program goes, which Load has to notice.
  ASSERT_TRUE(base::Remove(p->Binary));
  EXPECT_FALSE(Load(updates_));
  auto r = Apply(updates_, program());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no update has been staged");
  // Refusing a record does not clean it up.
  EXPECT_TRUE(base::Lstat(updates_ + "/pending.json"));
}

TEST_F(StageTest, AStagedProgramChangedAfterStagingIsNotPutInPlace) {
  site_.PublishRelease("v1.3.0", {{"quillmoor", kNewProgram}});
  auto p = Stage(Quick(), fetched("v1.3.0"), updates_);
  ASSERT_TRUE(p);
  // The path and the recorded digest are still well formed, so Load accepts the record and only
  // the check in replace can catch the change.
  ASSERT_TRUE(base::WriteFile(p->Binary, "#!/bin/sh\necho swapped\n", 0755));
  std::string exe = program();
  auto r = Apply(updates_, exe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "the staged update no longer matches the checksum it was staged with, so it was not "
            "put in place");
  EXPECT_EQ(*base::ReadFile(exe), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(base::Lstat(exe + ".new"));
  // A mismatch discards the update, so the next Apply does not meet it again.
  EXPECT_FALSE(Load(updates_));
}

TEST_F(StageTest, AStubbornOldFileIsSetAsideUnderATimedName) {
  // A folder named .old with something in it stands for a file that cannot
  // be removed (as root, permissions would not stop the removal).
  site_.PublishRelease("v1.3.0", {{"quillmoor", kNewProgram}});
  ASSERT_TRUE(Stage(Quick(), fetched("v1.3.0"), updates_));
  std::string exe = program();
  // A folder that is not empty cannot be removed by a plain remove, which pushes replace to the
  // timed name.
  ASSERT_TRUE(base::MkdirAll(exe + ".old/busy", 0755));
  ASSERT_TRUE(Apply(updates_, exe));
  EXPECT_EQ(*base::ReadFile(exe), kNewProgram);
  std::vector<std::string> timed;
  auto names = base::ReadDirNames(base::DirName(exe));
  for (const std::string& n : *names) {
    if (n.starts_with("quillmoor.old-")) timed.push_back(n);
  }
  ASSERT_EQ(timed.size(), 1u);
  // The set-aside file holds the old program, so it was moved and not lost.
  EXPECT_EQ(*base::ReadFile(base::DirName(exe) + "/" + timed[0]), "#!/bin/sh\necho old\n");
  Sweep(exe);
  auto after = base::ReadDirNames(base::DirName(exe));
  for (const std::string& n : *after) {
    EXPECT_FALSE(n.starts_with("quillmoor.old-")) << n;
  }
}

TEST_F(StageTest, AFolderThatCannotBeWrittenLeavesEverythingAsItWas) {
  site_.PublishRelease("v1.3.0", {{"quillmoor", kNewProgram}});
  ASSERT_TRUE(Stage(Quick(), fetched("v1.3.0"), updates_));
  std::string exe = program();
  // A .new path that cannot be made stands for a folder that cannot be
  // written to (as root, permissions would not stop the copy).
  ASSERT_TRUE(base::MkdirAll(exe + ".new/busy", 0755));
  auto r = Apply(updates_, exe);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("write the new version beside the old one: "))
      << r.error().Text();
  EXPECT_EQ(*base::ReadFile(exe), "#!/bin/sh\necho old\n");
  // A failed copy is not a mismatch, so the staged update is kept for a later try.
  EXPECT_TRUE(Load(updates_));
}

TEST_F(StageTest, AbandonedWorkFoldersGoAfterAnHour) {
  // One name for each prefix that sweepWork knows; only the first is made old.
  std::string old = updates_ + "/staging.new-abc", young = updates_ + "/staging.old-def";
  ASSERT_TRUE(base::MkdirAll(old + "/x", 0755));
  ASSERT_TRUE(base::MkdirAll(young, 0755));
  // Set after "x" is made, since adding an entry renews the folder's modification time. 3700
  // seconds is just past the limit of 3660.
  struct timespec times[2] = {{.tv_sec = ::time(nullptr) - 3700, .tv_nsec = 0},
                              {.tv_sec = ::time(nullptr) - 3700, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  sweepWork(updates_);
  EXPECT_FALSE(base::Lstat(old));
  EXPECT_TRUE(base::Lstat(young));
}

}  // namespace
}  // namespace quillmoor::selfupdate

/*
 * Checks the store, the catalog entry and the version rules against real files and folders. Tests
 * on the StoreTest fixture plant files under the helper "tarn" in a temporary state directory,
 * call the store, then compare its answer, its exact error text or the remaining directory
 * listing. Several first build a sound install and then damage one thing, so a refusal can be
 * traced to that damage. The catalog and version rule tests work on values alone and need no
 * directory.
 */
#include "helpers/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <tuple>

#include "base/fs.h"
#include "base/text.h"
#include "testsupport/temp_state.h"

namespace quillmoor::helpers {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { s_ = std::make_unique<Store>(state_.StateDir() + "/apps"); }
  // Writes one file below the helper's folder, making parent folders on the way. A failed ASSERT
  // here returns from this function only: the test is marked failed, but its body carries on.
  void put(const std::string& rel, const std::string& data) {
    std::string p = s_->Root + "/tarn/" + rel;
    ASSERT_TRUE(base::MkdirAll(base::DirName(p), 0755));
    ASSERT_TRUE(base::WriteFile(p, data, 0644));
  }
  // A version folder with its program and install record.
  void installed(const std::string& v, const std::string& program = "prog") {
    // The recorded checksum is taken from the same text as the program, so the install passes
    // VerifyInstall until a test changes something. current.json is rewritten on every call, which
    // makes the version installed last the current one.
    put("versions/" + v + "/tarn", program);
    put("versions/" + v + "/install.json",
        "{\"version\":\"" + v + "\",\"binarySha256\":\"" + *fileSHA256Text(program) + "\"}");
    put("current.json", "{\"version\":\"" + v + "\"}");
  }
  // Hashes a string by way of a temporary file, because fileSHA256 takes a path. The result is
  // held in r before the folder is removed.
  static base::Result<std::string> fileSHA256Text(const std::string& text) {
    std::string p = testsupport::MakeTempDir() + "/f";
    (void)base::WriteFile(p, text);
    auto r = fileSHA256(p);
    (void)base::RemoveAll(base::DirName(p));
    return r;
  }
  Entry tarn() const { return Lookup("tarn").first; }

  // Declared before s_, so it is built first and destroyed last: the store's destructor stops its
  // pending record removals before the temporary state goes.
  testsupport::TempState state_;
  std::unique_ptr<Store> s_;
};

TEST(Catalog, TheOneEntry) {
  auto [e, ok] = Lookup("tarn");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(Lookup("Tarn").second);
  EXPECT_EQ(e.ArchiveName("1.2.3", "linux", "amd64"), "tarn_v1.2.3_linux_amd64.tar.gz");
  EXPECT_EQ(e.ArchiveName("1.2.3", "windows", "arm64"), "tarn_v1.2.3_windows_arm64.zip");
  EXPECT_EQ(e.BinaryName("windows"), "tarn.exe");
  // 256 × 1024 × 1024.
  EXPECT_EQ(e.maxArchive(), 268435456);
  EXPECT_EQ(e.maxFiles(), 2000);
  EXPECT_TRUE(base::HasSuffix(e.Source, "/tarn"));
  std::string port;
  // FullMatch needs the pattern to cover the whole line, including the trailing slash, and hands
  // back the port as text.
  EXPECT_TRUE(re2::RE2::FullMatch("tarn 1.2.3 at http://localhost:8080/", *e.Banner, &port));
  EXPECT_EQ(port, "8080");
  // One id for each way to fail: empty, a capital, a path upwards, a separator, a leading digit,
  // and 33 characters. The 32 accepted below is the longest length that passes.
  for (const std::string& bad :
       std::vector<std::string>{"", "Tarn", "../x", "a/b", "9a", std::string(33, 'a')}) {
    EXPECT_FALSE(validID(bad)) << bad;
  }
  EXPECT_TRUE(validID(std::string(32, 'a')));
}

TEST_F(StoreTest, WhatCountsAsCurrent) {
  struct Case {
    std::string current;
    bool folder, ok;
  };
  // To count as current, the record must parse, name a well-formed version, and have that
  // version's folder on disk. The second row has a good record but no folder, so nothing is
  // current.
  for (const Case& c : std::vector<Case>{{"{\"version\":\"1.2.3\"}", true, true},
                                         {"{\"version\":\"1.2.3\"}", false, false},
                                         {"{\"version\":\"v1.2.3\"}", true, false},
                                         {"{\"version\":\"1.2\"}", true, false},
                                         {"not json", true, false}}) {
    (void)base::RemoveAll(s_->Root);
    put("current.json", c.current);
    if (c.folder) {
      ASSERT_TRUE(base::MkdirAll(s_->versionDir("tarn", "1.2.3"), 0755));
      // Made so that the "1.2" row cannot fail for want of a folder: it is refused for its form,
      // two numbers instead of three.
      ASSERT_TRUE(base::MkdirAll(s_->versionDir("tarn", "1.2"), 0755));
    }
    EXPECT_EQ(s_->Current("tarn").second, c.ok) << c.current << c.folder;
    EXPECT_EQ(s_->Info("tarn").second, c.ok);
  }
  (void)base::RemoveAll(s_->Root);
  put("current.json", "{\"version\":\"1.2.3\"}");
  auto bin = s_->BinaryPath("linux", tarn());
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error().Text(), "tarn is not installed");
  ASSERT_TRUE(base::MkdirAll(s_->versionDir("tarn", "1.2.3"), 0755));
  auto [info, ok] = s_->Info("tarn");
  ASSERT_TRUE(ok);
  EXPECT_EQ(info.version, "1.2.3");
  // There is no install.json yet, so Info succeeds with the version from current.json and leaves
  // the checksum empty.
  EXPECT_EQ(info.binarySha256, "");
  // A record that does not read whole holds only the version.
  put("versions/1.2.3/install.json",
      "{\"version\":\"9.9.9\",\"source\":\"https://x/a\",\"sha256\":5}");
  // sha256 is a number here where a string belongs, so the whole record is dropped, including the
  // source that would have been readable.
  std::tie(info, ok) = s_->Info("tarn");
  ASSERT_TRUE(ok);
  EXPECT_EQ(info.version, "1.2.3");
  EXPECT_EQ(info.source, "");
  put("versions/1.2.3/install.json",
      "{\"version\":\"9.9.9\",\"Source\":\"https://x/"
      "a\",\"installedAt\":\"2026-01-02T03:04:05Z\"}");
  // This record reads whole, and "Source" is matched despite its capital. Its own version, 9.9.9,
  // still gives way to the 1.2.3 named by current.json.
  std::tie(info, ok) = s_->Info("tarn");
  ASSERT_TRUE(ok);
  EXPECT_EQ(info.version, "1.2.3");
  EXPECT_EQ(info.source, "https://x/a");
  EXPECT_FALSE(info.installedAt.IsZero());
}

TEST_F(StoreTest, LastPort) {
  // Space around the number is tolerated. A port counts from 1024 to 65535, both ends included;
  // anything else reads as 0, so 80 and 65536 give the same answer as "abc".
  for (auto [text, port] : std::vector<std::pair<std::string, int>>{{" 8080\n", 8080},
                                                                    {"80", 0},
                                                                    {"65536", 0},
                                                                    {"0", 0},
                                                                    {"abc", 0},
                                                                    {"1024", 1024},
                                                                    {"65535", 65535}}) {
    put("lastport", text);
    EXPECT_EQ(s_->lastPort("tarn"), port) << text;
  }
  s_->saveLastPort("tarn", 4321);
  EXPECT_EQ(*base::ReadFile(s_->lastPortFile("tarn")), "4321");
  // The mask drops the file type bits from st_mode and leaves the permissions: owner only.
  EXPECT_EQ(base::Lstat(s_->lastPortFile("tarn"))->st_mode & 0777, 0600u);
}

TEST_F(StoreTest, SweepRemovesOnlyOldLeftovers) {
  // Whole seconds, as the file times are set: "an hour old" is exact.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Makes a folder and then sets back its access and modification times; the order matters, since
  // creating it stamps it with the present. The sweep gets the same now, so ages do not depend on
  // how long the test runs.
  auto age = [&](const std::string& rel, std::chrono::seconds old) {
    std::string p = s_->Root + "/tarn/" + rel;
    ASSERT_TRUE(base::MkdirAll(p, 0755));
    auto t = std::chrono::system_clock::to_time_t(now - old);
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  age("staging.new-young", std::chrono::minutes(59));
  age("staging.new-old", std::chrono::minutes(60));
  age(".tmp-current.json-1", std::chrono::hours(2));
  // Old enough to go, but the name lacks the "staging.new-" prefix, just as ".tmpx" lacks ".tmp-".
  // Both must survive, which leaves two removals: the 60-minute and the two-hour entry.
  age("staging.old", std::chrono::hours(5));
  age(".tmpx", std::chrono::hours(5));
  EXPECT_EQ(s_->SweepStaging("tarn", now), 2);
  auto names = base::ReadDirNames(s_->Root + "/tarn");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{".tmpx", "staging.new-young", "staging.old"}));
  EXPECT_EQ(s_->SweepStaging("../x", now), 0);
}

TEST_F(StoreTest, UninstallAndPurge) {
  installed("1.2.3");
  put("logs/helper.log", "x");
  put("run.lock", "");
  put("lastport", "8080");
  put("trust.json", "{\"highWater\":\"1.2.3\"}");
  put("data/kept", "mine");
  put("staging.new-abc/x", "");
  // Without purge, the user's data and trust.json stay. Keeping the mark means a later install can
  // still be measured against the newest version that was here.
  ASSERT_TRUE(s_->Uninstall("tarn", false));
  auto names = base::ReadDirNames(s_->Root + "/tarn");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"data", "trust.json"}));

  // The program is already gone, yet a purge still succeeds, and it removes the helper's folder
  // once data and mark are out of it.
  ASSERT_TRUE(s_->Uninstall("tarn", true));
  EXPECT_FALSE(base::Lstat(s_->Root + "/tarn"));

  // Nothing installed, only the mark left: a purge takes it and the folder.
  put("trust.json", "{\"highWater\":\"1.2.3\"}");
  ASSERT_TRUE(s_->Uninstall("tarn", true));
  EXPECT_FALSE(base::Lstat(s_->Root + "/tarn"));

  for (std::string id : {"Tarn", "../x"}) {
    auto st = s_->Uninstall(id, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), base::Quote(id) + " is not a helper");
  }

  // A data folder that is a link is left alone, and so is what it points to.
  std::string elsewhere = state_.root() + "/elsewhere";
  ASSERT_TRUE(base::MkdirAll(elsewhere, 0755));
  ASSERT_TRUE(base::WriteFile(elsewhere + "/keep", "x"));
  ASSERT_TRUE(base::MkdirAll(s_->Root + "/tarn", 0700));
  ASSERT_EQ(::symlink(elsewhere.c_str(), s_->DataDir("tarn").c_str()), 0);
  auto st = s_->PurgeData("tarn");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            s_->DataDir("tarn") + " is not a plain folder, so it was left alone");
  EXPECT_TRUE(base::ReadFile(elsewhere + "/keep"));
}

TEST_F(StoreTest, UninstallRefusesWhileRunning) {
  installed("1.2.3");
  // The record names the test's own process with its real start time, so it describes a process
  // that is certainly alive.
  RunInfo r{.PID = ::getpid(), .Started = processStarted(::getpid())};
  ASSERT_TRUE(s_->writeRun("tarn", r));
  auto st = s_->Uninstall("tarn", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "tarn is running (process " + std::to_string(::getpid()) + "); stop it first");
  // The refusal has to come before anything is deleted, even with purge asked for: the version is
  // still current afterwards.
  EXPECT_TRUE(s_->Current("tarn").second);
}

TEST_F(StoreTest, IntegrityRefusals) {
  const Entry e = tarn();
  const std::string hint = "; reinstall it with: quillmoor helpers install tarn";
  // With nothing installed, the error is still an IntegrityError, but its text carries neither the
  // "refusing to start" opening nor the reinstall hint.
  auto st = s_->VerifyInstall("linux", e);
  ASSERT_FALSE(st);
  ASSERT_NE(base::As<IntegrityError>(st.error()), nullptr);
  EXPECT_EQ(st.error().Text(), "tarn is not installed");

  installed("1.2.3");
  // The undamaged install must pass first; otherwise the refusals below would prove nothing about
  // the damage.
  ASSERT_TRUE(s_->VerifyInstall("linux", e));
  struct Case {
    std::string what;
    std::function<void()> damage;
    std::string text;
  };
  // A missing install.json and an unparsable one give different texts: the first cannot be read,
  // while "{" is read but yields no checksum. A folder in the program's place gets the same text
  // as a link.
  const std::vector<Case> cases = {
      {"program missing",
       [&] { ASSERT_TRUE(base::Remove(s_->versionDir("tarn", "1.2.3") + "/tarn")); },
       "refusing to start tarn: its program is missing" + hint},
      {"program a folder",
       [&] {
         ASSERT_TRUE(base::Remove(s_->versionDir("tarn", "1.2.3") + "/tarn"));
         ASSERT_TRUE(base::MkdirAll(s_->versionDir("tarn", "1.2.3") + "/tarn", 0755));
       },
       "refusing to start tarn: its program is a link or special file, not the file that was "
       "installed" +
           hint},
      {"install record missing",
       [&] { ASSERT_TRUE(base::Remove(s_->versionDir("tarn", "1.2.3") + "/install.json")); },
       "refusing to start tarn: install.json cannot be read" + hint},
      {"install record not JSON", [&] { put("versions/1.2.3/install.json", "{"); },
       "refusing to start tarn: install.json has no checksum of the program to compare with" +
           hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)base::RemoveAll(s_->Root);
    // Each case starts from a fresh install, because earlier damage would linger: a folder left in
    // the program's place would block writing the file again.
    installed("1.2.3");
    c.damage();
    st = s_->VerifyInstall("linux", e);
    ASSERT_FALSE(st);
    ASSERT_NE(base::As<IntegrityError>(st.error()), nullptr);
    EXPECT_EQ(st.error().Text(), c.text);
  }

  // The helper's own folder as a link to a copy elsewhere.
  (void)base::RemoveAll(s_->Root);
  installed("1.2.3");
  const std::string moved = state_.root() + "/moved";
  // After the move and the link, every path still leads to the same intact files with a matching
  // checksum. Only looking at the folder itself, without following links, reveals the change.
  ASSERT_EQ(::rename(s_->helperDir("tarn").c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), s_->helperDir("tarn").c_str()), 0);
  st = s_->VerifyInstall("linux", e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "refusing to start tarn: " + s_->helperDir("tarn") +
                                   " is not a plain folder (a link or junction was put there)" +
                                   hint);
  // Takes away the link itself, so that the next install makes a real folder instead of writing
  // through to the moved copy.
  ASSERT_TRUE(base::Remove(s_->helperDir("tarn")));
  (void)base::RemoveAll(moved);

  installed("1.2.3");
  // A SHA-256 in hexadecimal has 64 digits. With 63 the value is treated as no checksum at all,
  // not as a mismatch.
  put("versions/1.2.3/install.json", "{\"binarySha256\":\"" + std::string(63, 'a') + "\"}");
  st = s_->VerifyInstall("linux", e);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Text(),
      "refusing to start tarn: install.json has no checksum of the program to compare with" + hint);

  // The version folder replaced by a link to a copy elsewhere.
  installed("1.2.3");
  std::string copy = state_.root() + "/copy";
  ASSERT_EQ(::rename(s_->versionDir("tarn", "1.2.3").c_str(), copy.c_str()), 0);
  ASSERT_EQ(::symlink(copy.c_str(), s_->versionDir("tarn", "1.2.3").c_str()), 0);
  st = s_->VerifyInstall("linux", e);
  ASSERT_FALSE(st);
  ASSERT_NE(base::As<IntegrityError>(st.error()), nullptr);
  EXPECT_EQ(st.error().Text(), "refusing to start tarn: " + s_->versionDir("tarn", "1.2.3") +
                                   " is not a plain folder (a link or junction was put there)" +
                                   hint);

  // The link must go before reinstalling, or the new files would land in the copy it points to.
  ASSERT_EQ(::unlink(s_->versionDir("tarn", "1.2.3").c_str()), 0);
  installed("1.2.3");
  ASSERT_EQ(::unlink((s_->versionDir("tarn", "1.2.3") + "/tarn").c_str()), 0);
  // The relative target resolves inside the version folder, so the link leads to an existing
  // regular file. It is refused for being a link, not for dangling.
  ASSERT_EQ(::symlink("install.json", (s_->versionDir("tarn", "1.2.3") + "/tarn").c_str()), 0);
  st = s_->VerifyInstall("linux", e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "refusing to start tarn: its program is a link or special file, not the file that was "
            "installed" +
                hint);
}

TEST(VersionRules, CheckVersion) {
  Entry e = Lookup("tarn").first;
  struct Case {
    std::string v, installed;
    bool may;
    const base::Error* is;
  };
  // mayDowngrade lifts only the downgrade refusal: 1.1.0 over 1.2.0 passes with it, but a version
  // below the minimum or equal to the installed one is still refused. A pre-release sorts before
  // its release, so 0.1.0-rc.1 is too old where 0.1.0 is accepted. An installed "dev" cannot be
  // compared, so 1.3.0 goes through.
  const std::vector<Case> cases = {
      {"0.1.0", "", false, nullptr},
      {"0.0.9", "", true, &kErrOlderThanMinimum},
      {"0.1.0-rc.1", "", true, &kErrOlderThanMinimum},
      {"1.2.0", "1.2.0", true, &kErrAlreadyInstalled},
      {"1.1.0", "1.2.0", false, &kErrDowngrade},
      {"1.1.0", "1.2.0", true, nullptr},
      {"1.3.0", "1.2.0", false, nullptr},
      {"1.3.0", "dev", false, nullptr},
  };
  for (const Case& c : cases) {
    auto st = checkVersion(c.v, c.installed, c.may, e);
    EXPECT_EQ(st.has_value(), c.is == nullptr) << c.v << " over " << c.installed;
    // Looks at the error only when there is one and one was expected; a mismatch has already been
    // reported by the line above.
    if (!st && c.is) {
      EXPECT_TRUE(base::Is(st.error(), *c.is)) << st.error().Text();
    }
  }
  auto st = checkVersion("v1.2.3", "", false, e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "\"v1.2.3\" is not a version");
  EXPECT_FALSE(UpdateAvailable("1.2.0", "1.2.0", e));
  EXPECT_TRUE(UpdateAvailable("1.3.0", "1.2.0", e));
  // Against an installed version that cannot be compared no update is offered, although
  // checkVersion would allow installing it.
  EXPECT_FALSE(UpdateAvailable("1.3.0", "dev", e));
  EXPECT_FALSE(checkHighWater("1.6.0", "2.0.0", false));
  EXPECT_TRUE(checkHighWater("1.6.0", "2.0.0", true));
  // A version equal to the mark passes, so the newest one seen can be installed again without
  // permission to downgrade.
  EXPECT_TRUE(checkHighWater("2.0.0", "2.0.0", false));
  // Stricter than semantic versioning, which allows build metadata after a plus sign; a
  // seven-digit number is refused too.
  EXPECT_FALSE(validVersion("1.2.3+build"));
  EXPECT_FALSE(validVersion("1234567.0.0"));
}

TEST_F(StoreTest, HighWaterMark) {
  installed("1.4.0");
  // Without a trust.json the mark falls back to the installed version.
  EXPECT_EQ(s_->HighWater("tarn"), "1.4.0");
  put("trust.json", "{\"highWater\":\"2.0.0\"}");
  EXPECT_EQ(s_->HighWater("tarn"), "2.0.0");
  // The mark only moves up: raising to 1.2.0 succeeds but leaves the file at 2.0.0, while 2.1.0
  // below replaces it.
  ASSERT_TRUE(s_->raiseHighWater("tarn", "1.2.0"));
  EXPECT_EQ(*base::ReadFile(s_->trustFile("tarn")), "{\"highWater\":\"2.0.0\"}");
  ASSERT_TRUE(s_->raiseHighWater("tarn", "2.1.0"));
  EXPECT_EQ(*base::ReadFile(s_->trustFile("tarn")), "{\"highWater\":\"2.1.0\"}");
  // Three kinds of damage share one text: the field is absent, its value is not a valid version,
  // or the file is not JSON. None is taken for a missing mark, which would let older versions in.
  for (std::string damaged : {"{}", "{\"highWater\":\"v1.2.3\"}", "nonsense"}) {
    put("trust.json", damaged);
    auto m = s_->highWaterChecked("tarn");
    ASSERT_FALSE(m) << damaged;
    ASSERT_NE(base::As<TrustReadError>(m.error()), nullptr);
    EXPECT_EQ(m.error().Text(),
              s_->trustFile("tarn") +
                  " is damaged, so it cannot be told which versions are older than the newest one "
                  "installed here before, and the install was refused. Delete it to reset it, then "
                  "try again");
  }
  // A folder in trust.json's place cannot be read, so the mark is not raised.
  ASSERT_TRUE(base::Remove(s_->trustFile("tarn")));
  ASSERT_TRUE(base::MkdirAll(s_->trustFile("tarn") + "/x", 0755));
  auto st = s_->raiseHighWater("tarn", "3.0.0");
  ASSERT_FALSE(st);
  const TrustReadError* tr = base::As<TrustReadError>(st.error());
  ASSERT_NE(tr, nullptr) << st.error().Text();
  // A set Err tells a file that could not be read from one that was read but is damaged.
  EXPECT_TRUE(tr->Err);
  // A helper folder that cannot be written: the write fails as a
  // TrustWriteError, after the one retry.
  ASSERT_TRUE(base::RemoveAll(s_->trustFile("tarn")));
  // Root is not held back by permission bits, so the write would succeed and the check would fail.
  if (::geteuid() != 0) {
    // Mode 0500 allows reading and entering the folder but not creating entries, so the temporary
    // file beside trust.json cannot be made.
    ASSERT_TRUE(base::Chmod(s_->helperDir("tarn"), 0500));
    st = s_->raiseHighWater("tarn", "3.0.0");
    // Restored before the result is checked, since a failing ASSERT would return and leave a
    // folder that cleanup could not empty.
    ASSERT_TRUE(base::Chmod(s_->helperDir("tarn"), 0700));
    ASSERT_FALSE(st);
    EXPECT_NE(base::As<TrustWriteError>(st.error()), nullptr) << st.error().Text();
  }
}

}  // namespace
}  // namespace quillmoor::helpers

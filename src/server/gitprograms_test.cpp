#include "server/gitprograms.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "gitx/run.h"
#include "server/control_fixture_test.h"

namespace quillmoor::server {
namespace {

using testing::Fixture;
using testing::parse;
using testing::typeOf;

// Relay windows get what the relay scrubbing lets through; here, everything.
ControlHooks passThrough() {
  ControlHooks h;
  h.scrub = [](const ControlClient&, std::string_view, std::string frame) {
    return std::optional<std::string>(std::move(frame));
  };
  return h;
}

class GitProgramsTest : public ::testing::Test {
 protected:
  GitProgramsTest() {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    repo_ = f_.temp.root() + "/repo";
    EXPECT_TRUE(base::MkdirAll(repo_, 0755).has_value());
    EXPECT_TRUE(gitx::RunCapture({}, gitx::kQueryLimit, repo_, {"init", "-q"}).has_value());
  }
  void hook(const std::string& name, const std::string& body) {
    std::string path = repo_ + "/.git/hooks/" + name;
    ASSERT_TRUE(base::WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755).has_value());
    ::chmod(path.c_str(), 0755);
  }
  // The next frame of the given type the window got after the first `from`.
  base::Json next(testing::FakeWs& ws, const std::string& type, size_t& from) {
    for (;; ++from) {
      std::string frame = ws.Frame(from);
      if (frame == "<no frame>") return base::Json();
      if (typeOf(frame) == type) return parse(ws.Frame(from++));
    }
  }
  bool accepted(const std::string& accept = "", const std::string& seen = "", size_t client = 0) {
    return GitProgramsAccepted(*f_.hub, *f_.Client(client), repo_, "src/a.txt", "push", "gitPush",
                               accept, seen);
  }
  std::optional<store::GitSeen> record() {
    auto report = gitx::ScanPrograms(repo_);
    EXPECT_TRUE(report.has_value());
    auto seen = store::LoadGitSeen(report->Repo);
    EXPECT_TRUE(seen.has_value());
    return seen ? *seen : std::nullopt;
  }

  Fixture f_{passThrough()};
  std::string repo_;
};

TEST_F(GitProgramsTest, AHookIsAskedAboutAndAnsweredOnceOrRemembered) {
  auto ws = f_.Connect();
  hook("pre-push", "exit 0");
  size_t at = 0;
  EXPECT_FALSE(accepted());
  base::Json warn = next(*ws, "gitWarn", at);
  std::vector<std::string> keys;
  for (auto it = warn.begin(); it != warn.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "cwd", "path", "action", "resend", "first",
                                            "intro", "items", "text", "seen"}));
  EXPECT_EQ(warn["cwd"], repo_);
  EXPECT_EQ(warn["path"], "src/a.txt");
  EXPECT_EQ(warn["resend"], "gitPush");
  EXPECT_EQ(warn["first"], true);
  ASSERT_EQ(warn["items"].size(), 1u);
  EXPECT_EQ(warn["items"][0].get<std::string>().rfind("hook pre-push (in ", 0), 0u);
  EXPECT_EQ(warn["text"],
            warn["intro"].get<std::string>() + "\n- " + warn["items"][0].get<std::string>());
  const std::string seen = warn["seen"];
  ASSERT_EQ(seen.size(), 16u);

  // A wrong fingerprint or an unknown answer asks again.
  EXPECT_FALSE(accepted("once", "0000000000000000"));
  EXPECT_FALSE(accepted("always", seen));
  // "once" lets this command through and records nothing.
  EXPECT_TRUE(accepted("once", seen));
  EXPECT_FALSE(record().has_value());
  EXPECT_FALSE(accepted());
  // "remember" records it: no more questions, and a removed hook asks nothing.
  EXPECT_TRUE(accepted("remember", seen));
  ASSERT_TRUE(record().has_value());
  EXPECT_TRUE(accepted());
  ASSERT_TRUE(base::Remove(repo_ + "/.git/hooks/pre-push").has_value());
  EXPECT_TRUE(accepted());
}

TEST_F(GitProgramsTest, ARepositoryWithNothingToRunIsRecordedAndAHookAddedLaterIsAsked) {
  auto ws = f_.Connect();
  EXPECT_TRUE(accepted());
  ASSERT_TRUE(record().has_value());
  EXPECT_TRUE(record()->IDs.empty());
  hook("pre-commit", "touch marker");
  size_t at = 0;
  EXPECT_FALSE(accepted());
  base::Json warn = next(*ws, "gitWarn", at);
  EXPECT_EQ(warn["first"], false);
  const std::string seen = warn["seen"];
  // Edited meanwhile: the answer no longer holds, and a new fingerprint is shown.
  hook("pre-commit", "touch other-marker");
  EXPECT_FALSE(accepted("once", seen));
  base::Json again = next(*ws, "gitWarn", at);
  EXPECT_NE(again["seen"], seen);
  EXPECT_FALSE(base::Stat(repo_ + "/marker").has_value());
}

TEST_F(GitProgramsTest, ARelayWindowIsToldToApproveOnTheMachineItself) {
  auto ws = f_.Connect(WindowInfo{.kind = WindowKind::Relay("d1", "full"), .origin = ""});
  hook("pre-push", "exit 0");
  auto report = gitx::ScanPrograms(repo_);
  ASSERT_TRUE(report.has_value());
  const std::string seen = GitProgramsFingerprint(report->AcceptableIDs());
  EXPECT_FALSE(accepted("once", seen));
  size_t at = 0;
  base::Json notice = next(*ws, "notice", at);
  EXPECT_EQ(notice["text"],
            "This repository's git settings or hooks need your approval before git push runs, "
            "and that is given on the machine Quillmoor runs on, not from a window reached "
            "through the relay. Press the button there.");
  EXPECT_EQ(notice["error"], true);
  for (size_t i = 0; i < ws->Count(); ++i) EXPECT_NE(typeOf(ws->Frame(i)), "gitWarn");
}

TEST_F(GitProgramsTest, NoRepositoryGoesAheadAndAFailedScanIsAlwaysAsked) {
  auto ws = f_.Connect();
  GitProgramsDeps deps;
  deps.scan = [](const std::string&) -> base::Result<gitx::Report> {
    return base::Unexpected(gitx::kErrNotRepository);
  };
  EXPECT_TRUE(
      GitProgramsAccepted(*f_.hub, *f_.Client(), repo_, "", "fetch", "gitFetch", "", "", deps));
  // A repository git refuses (another user's): git runs nothing of it and
  // gives its own reason, rather than the user being asked about programs.
  deps.scan = [](const std::string&) -> base::Result<gitx::Report> {
    return base::Unexpected(gitx::kErrUnsafeRepository);
  };
  EXPECT_TRUE(
      GitProgramsAccepted(*f_.hub, *f_.Client(), repo_, "", "fetch", "gitFetch", "", "", deps));
  deps.scan = [](const std::string&) -> base::Result<gitx::Report> {
    return base::Unexpected(base::Error::New("  something broke\nmore detail"));
  };
  EXPECT_FALSE(
      GitProgramsAccepted(*f_.hub, *f_.Client(), repo_, "", "fetch", "gitFetch", "", "", deps));
  size_t at = 0;
  base::Json warn = next(*ws, "gitWarn", at);
  ASSERT_EQ(warn["items"].size(), 1u);
  EXPECT_EQ(warn["items"][0],
            "Quillmoor could not finish reading this repository, so git may run something it did "
            "not see: something broke (" +
                repo_ + ")");
  // Nothing of it can be accepted: "remember" lets this one command through.
  EXPECT_EQ(warn["seen"], GitProgramsFingerprint({}));
  EXPECT_TRUE(GitProgramsAccepted(*f_.hub, *f_.Client(), repo_, "", "fetch", "gitFetch", "remember",
                                  warn["seen"], deps));
  EXPECT_FALSE(
      GitProgramsAccepted(*f_.hub, *f_.Client(), repo_, "", "fetch", "gitFetch", "", "", deps));
}

// Confined reads start nothing the repository names, so they are never held
// nor scanned; where reads cannot be confined, a filter holds them back,
// and a git command is asked about either way.
TEST_F(GitProgramsTest, ConfinedReadsAreNeverHeldWhileCommandsStillAsk) {
  auto ws = f_.Connect();
  ASSERT_TRUE(gitx::RunCapture({}, gitx::kQueryLimit, repo_,
                               {"config", "filter.evil.clean", "touch ran; cat"})
                  .has_value());
  int scans = 0;
  GitProgramsDeps deps;
  deps.scan = [&scans](const std::string& folder) {
    ++scans;
    return gitx::ScanPrograms(folder);
  };
  struct Case {
    bool confined;
    bool read;  // the read goes ahead without an answer
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.confined);
    scans = 0;
    deps.confined = [&c] { return c.confined; };
    EXPECT_EQ(GitReadsAccepted(*f_.hub, *f_.Client(), repo_, "", "", "", false, deps), c.read);
    EXPECT_EQ(scans, c.confined ? 0 : 1);
    EXPECT_FALSE(
        GitProgramsAccepted(*f_.hub, *f_.Client(), repo_, "", "fetch", "gitFetch", "", "", deps));
  }
}

}  // namespace
}  // namespace quillmoor::server

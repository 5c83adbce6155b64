/*
 * Checks the scan that lists what git would run in a repository, and the verdict drawn from that
 * list. Most scan tests build real repositories under the fixture's root(), plant hooks or
 * settings after the commits are made, call ScanPrograms and compare the items as text. Others
 * drive a Scanner directly, with a ScanFS that carries the deadline, to reach limits and timeouts
 * that a whole scan would hide. The parsing tests feed literal text to the plain steps, and the
 * verdict tests hand Judge or a Verdict items written by hand. Setup order matters throughout: a
 * program planted too early could run during the setup itself.
 */
#include "gitx/programs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "base/text.h"
#include "gitx/programs_scan.h"
#include "gitx/status.h"
#include "gitx/test_repo.h"

namespace quillmoor::gitx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RepoTest;

// A shell command that leaves a marker file behind when git runs it.
std::string marking(const std::string& marker) { return "touch '" + marker + "' && cat"; }

// Writes a shell script of the given body and makes it executable. The chmod at the end sets 0755
// whatever the umask is and whatever mode an earlier file of that name had. A failed ASSERT leaves
// this helper only, so the calling test goes on. With "exit 0" as the body the file has 17 bytes:
// 10 for the first line, 6 for the body and 1 for the last newline.
void executable(const std::string& path, const std::string& body) {
  ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0755).has_value());
  ASSERT_TRUE(base::WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755).has_value());
  ::chmod(path.c_str(), 0755);
}

// Resolves symbolic links, since the scan reports resolved folders and root() may itself lie
// behind a link. Expected texts use this for places the scan worked out, and plain root() for
// values that are repeated as the configuration holds them. A path that cannot be resolved comes
// back unchanged.
std::string canon(const std::string& p) {
  auto r = base::RealPath(p);
  return r ? *r : p;
}

// One item as the tests compare it.
std::string brief(const Program& p) {
  // An item without a name still gets the space after its kind, so an unscannable item starts
  // "unscannable  = " with two spaces. The expected texts below depend on that.
  std::string s = p.Kind + " " + p.Name;
  if (!p.Value.empty()) s += " = " + p.Value;
  s += " @ " + p.Where;
  if (!p.Submodule.empty()) s += " [" + p.Submodule + "]";
  if (p.Machine) s += " (machine)";
  return s;
}

// The fixture for tests that need real repositories. Everything a test makes lies under one
// root(), so repositories built within the same test need different names.
class ProgramScanTest : public RepoTest {
 protected:
  std::string marker(const std::string& name) { return root() + "/marker-" + name; }
  // Every marker a hostile program of the table could have written.
  std::vector<std::string> markers() {
    std::vector<std::string> found;
    auto names = base::ReadDirNames(root());
    if (names) {
      for (const auto& n : *names) {
        if (base::HasPrefix(n, "marker-")) found.push_back(n);
      }
    }
    return found;
  }
  // Scans and gives the items as sorted text, so a comparison covers which items there are but not
  // the order the scan found them in. A failed scan marks the test as failed and gives an empty
  // list; EXPECT is used because ASSERT cannot leave a function that returns a value.
  std::vector<std::string> scanBrief(const std::string& dir) {
    auto r = ScanPrograms(dir);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    std::vector<std::string> out;
    if (r) {
      for (const Program& p : r->Programs) out.push_back(brief(p));
      std::sort(out.begin(), out.end());
    }
    return out;
  }
  // A repository with one commit and a file that is changed afterwards, so
  // that a status read must look at its content.
  std::string committedRepo(const std::string& name) {
    std::string dir = NewRepo(name);
    Write(dir + "/file.txt", "one\n");
    // Assigns a filter called evil to every path. Git does nothing with it until filter.evil.* is
    // configured, so the repository is harmless until a case adds that setting.
    Write(dir + "/.gitattributes", "* filter=evil\n");
    // The commit has to come before any hook or filter is planted. Otherwise the setup's own git
    // commands could leave the marker that the test takes as proof of a scan running something.
    Commit(dir);
    // Both texts are four bytes long, so the file size alone cannot tell git that something
    // changed.
    Write(dir + "/file.txt", "two\n");
    return dir;
  }
};

// The hostile repositories: each would run a program that leaves a marker
// when git runs it. The scan lists exactly what would run and runs none of it.
TEST_F(ProgramScanTest, HostileRepositoriesAreListedAndNothingRuns) {
  // One hostile repository: make builds it and gives its path, want gives the exact items
  // expected. The lists from want are compared as they stand, so they must be written in sorted
  // order, with "hook" before "setting".
  struct Case {
    std::string name;
    std::function<std::string(const std::string& root)> make;  // gives the checkout
    std::function<std::vector<std::string>(const std::string& dir, const std::string& root)> want;
  };
  std::vector<Case> cases = {
      {"hook",
       [this](const std::string&) {
         std::string dir = committedRepo("hook");
         executable(dir + "/.git/hooks/pre-commit", "touch '" + marker("hook") + "'");
         executable(dir + "/.git/hooks/pre-commisample", "exit 0");  // not a hook name
         Write(dir + "/.git/hooks/post-merge", "#!/bin/sh\n");       // not executable
         return dir;
       },
       [](const std::string& dir, const std::string&) {
         return std::vector<std::string>{"hook pre-commit @ " + canon(dir) + "/.git/hooks"};
       }},
      {"filter",
       [this](const std::string&) {
         std::string dir = committedRepo("filter");
         Git(dir, {"config", "filter.evil.clean", marking(marker("filter"))});
         Git(dir, {"config", "filter.lfs.smudge", "git-lfs smudge -- %f"});  // the default
         return dir;
       },
       [](const std::string& dir, const std::string& root) {
         return std::vector<std::string>{"setting filter.evil.clean = touch '" + root +
                                         "/marker-filter' && cat @ " + canon(dir) + "/.git/config"};
       }},
      {"included",
       [this](const std::string& root) {
         std::string dir = committedRepo("included");
         // Settings from an included file name that file as their origin, not .git/config, and
         // include.path itself is no item. The origin is expected just as include.path spells it,
         // without resolving links.
         Write(root + "/evil.inc", "[filter \"evil\"]\n\tsmudge = x\n\tprocess = " +
                                       marking(marker("included")) + "\n");
         Git(dir, {"config", "include.path", root + "/evil.inc"});
         return dir;
       },
       [](const std::string&, const std::string& root) {
         std::string inc = root + "/evil.inc";
         return std::vector<std::string>{
             "setting filter.evil.process = touch '" + root + "/marker-included' && cat @ " + inc,
             "setting filter.evil.smudge = x @ " + inc};
       }},
      {"linked-hooks",
       [this](const std::string& root) {
         std::string dir = committedRepo("linked-hooks");
         executable(root + "/outside/hooks/pre-push", "touch '" + marker("linked") + "'");
         // The hooks folder must go first, because symlink fails when something already has that
         // name. The item is still expected under .git/hooks, the place where git looks, and not
         // under the link's target.
         EXPECT_TRUE(base::RemoveAll(dir + "/.git/hooks").has_value());
         EXPECT_EQ(::symlink((root + "/outside/hooks").c_str(), (dir + "/.git/hooks").c_str()), 0);
         return dir;
       },
       [](const std::string& dir, const std::string&) {
         return std::vector<std::string>{"hook pre-push @ " + canon(dir) + "/.git/hooks"};
       }},
      {"hookspath",
       [this](const std::string& root) {
         std::string dir = committedRepo("hookspath");
         // The hook is expected under the resolved folder, while the setting keeps its value as
         // written. The setting is an item of its own next to the hook it leads to.
         executable(root + "/elsewhere/post-checkout", "touch '" + marker("hookspath") + "'");
         executable(dir + "/.git/hooks/pre-commit", "exit 0");  // not used: hooksPath wins
         Git(dir, {"config", "core.hooksPath", root + "/elsewhere"});
         return dir;
       },
       [](const std::string& dir, const std::string& root) {
         return std::vector<std::string>{
             "hook post-checkout @ " + canon(root + "/elsewhere"),
             "setting core.hookspath = " + root + "/elsewhere @ " + canon(dir) + "/.git/config"};
       }},
      {"submodule",
       [this](const std::string&) {
         std::string sub = NewRepo("sub-origin");
         Write(sub + "/s.txt", "s\n");
         Commit(sub);
         std::string dir = committedRepo("with-sub");
         // Git by default refuses to clone a submodule from a local path, so this one command
         // allows it. Passing the permission with -c leaves nothing in the repository's
         // configuration for the scan to list.
         Git(dir, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub, "sub"});
         Commit(dir);
         // Planted after the submodule has been cloned and checked out, so the setup cannot
         // trigger it. The submodule's git folder is .git/modules/sub, and its items carry the
         // label [sub].
         executable(dir + "/.git/modules/sub/hooks/post-checkout",
                    "touch '" + marker("submodule") + "'");
         return dir;
       },
       [](const std::string& dir, const std::string& root) {
         // The submodule's own remote is a local folder as well.
         return std::vector<std::string>{
             "hook post-checkout @ " + canon(dir) + "/.git/modules/sub/hooks [sub]",
             "setting remote.origin.url = " + root + "/sub-origin @ " + canon(dir) +
                 "/.git/modules/sub/config [sub]"};
       }},
      {"fsmonitor",
       [this](const std::string& root) {
         std::string dir = committedRepo("fsmonitor");
         executable(root + "/fsmon", "touch '" + marker("fsmonitor") + "'");
         Git(dir, {"config", "core.fsmonitor", root + "/fsmon"});
         return dir;
       },
       // The runner always turns the monitor off, so it never runs here.
       [](const std::string&, const std::string&) { return std::vector<std::string>{}; }},
      {"local-remote",
       [this](const std::string& root) {
         std::string dir = committedRepo("local-remote");
         Git(root, {"init", "-q", "--bare", "remote.git"});
         executable(root + "/remote.git/hooks/pre-receive", "touch '" + marker("remote") + "'");
         // A relative address counts from the checkout: ../remote.git seen from local-remote is
         // remote.git under root(). The setting is listed with the address as written, the hook
         // with the resolved folder.
         Git(dir, {"remote", "add", "origin", "../remote.git"});
         Git(dir, {"remote", "add", "far", "git@example.invalid:x.git"});  // host and path
         return dir;
       },
       [](const std::string& dir, const std::string& root) {
         return std::vector<std::string>{
             "hook pre-receive @ " + canon(root + "/remote.git") + "/hooks",
             "setting remote.origin.url = ../remote.git @ " + canon(dir) + "/.git/config"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = c.make(root());
    // The whole lists are compared, so an extra item fails the case just as a missing one does.
    EXPECT_EQ(scanBrief(dir), c.want(dir, root()));
  }
  // Checked once after all cases, which works because the repositories share one root(). A marker
  // from any setup or scan above would show up here.
  EXPECT_THAT(markers(), IsEmpty());
  // The file-system monitor is not listed because the runner never lets it
  // run: not even a status read, which looks at every file, starts it.
  auto st = StatusOf(root() + "/fsmonitor");
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
  EXPECT_THAT(markers(), IsEmpty());
}

// Follows one repository through the life of an acceptance: first warning, accepted, changed, and
// changed in mode only. The IDs of one step are the record that the next step is judged against.
TEST_F(ProgramScanTest, TheWarningNamesWhatWouldRunInDisplayOrder) {
  std::string dir = committedRepo("repo");
  Git(dir, {"config", "filter.evil.clean", "evil-clean"});
  executable(dir + "/.git/hooks/pre-push", "exit 0");
  auto report = ScanPrograms(dir);
  ASSERT_TRUE(report.has_value());
  // The report names the git folder, not the checkout the scan was asked about.
  EXPECT_EQ(report->Repo, canon(dir) + "/.git");
  // std::nullopt stands for a repository with no record yet, which makes First true. An empty list
  // is something else: a record in which nothing is accepted.
  Verdict v = Judge(*report, std::nullopt);
  EXPECT_TRUE(v.Warn);
  EXPECT_TRUE(v.First);
  const std::string git = canon(dir) + "/.git";
  // The setting stands before the hook here, in the order Judge gives the items, and each line
  // ends with the place a user should look at.
  EXPECT_EQ(v.Warning("push"),
            "This repository's git configuration or hooks make git run a program, and Quillmoor "
            "has not asked you about them before. Quillmoor is about to run git push. If you or "
            "your tools set these up, continue. If you did not, an agent may have written them: "
            "look at the files named before you go on. It would run:\n"
            "- filter.evil.clean = evil-clean (in " +
                git +
                "/config)\n"
                "- hook pre-push (in " +
                git + "/hooks)");

  // Accepted: nothing to ask, and the same scan gives the same IDs.
  auto again = ScanPrograms(dir);
  ASSERT_TRUE(again.has_value());
  // The IDs must come out the same for an unchanged repository. If they depended on anything that
  // varies between scans, an accepted repository would be asked about again.
  EXPECT_EQ(again->AcceptableIDs(), report->AcceptableIDs());
  EXPECT_FALSE(Judge(*again, report->AcceptableIDs()).Warn);

  // One byte more in the hook: a new ID, under the "changed" intro.
  executable(dir + "/.git/hooks/pre-push", "exit 0 ");
  auto changed = ScanPrograms(dir);
  ASSERT_TRUE(changed.has_value());
  Verdict v2 = Judge(*changed, report->AcceptableIDs());
  EXPECT_FALSE(v2.First);
  // Only the hook's content changed, so the filter setting keeps its accepted ID and drops out.
  // The extra space takes the script from 17 to 18 bytes.
  ASSERT_EQ(v2.Items.size(), 1u);
  EXPECT_EQ(v2.Items[0].Kind, "hook");
  EXPECT_TRUE(base::HasPrefix(v2.Intro("commit"),
                              "This repository's git configuration or hooks "
                              "were changed to run a program since you "
                              "last accepted them. "));
  // Only the execute bits changed: the same ID.
  ::chmod((dir + "/.git/hooks/pre-push").c_str(), 0700);
  // Mode 0700 keeps the owner's execute bit, so the hook is still listed, and its ID does not
  // depend on the mode. Without that bit the hook would no longer count and the IDs would differ.
  auto modes = ScanPrograms(dir);
  ASSERT_TRUE(modes.has_value());
  EXPECT_EQ(modes->AcceptableIDs(), changed->AcceptableIDs());
}

// A repository another user owns: git refuses it, so the scan says so rather
// than listing an unreadable repository. Needs the right to give files away.
TEST_F(ProgramScanTest, ARepositoryOfAnotherUserIsOneGitRefuses) {
  std::string dir = NewRepo("theirs");
  // The conditions are tried from left to right, so nobody but root gets as far as a chown. Both
  // the checkout and its .git folder change hands, as git compares the owners of both with the
  // user who runs it.
  if (::geteuid() != 0 || ::chown(dir.c_str(), 65534, 65534) != 0 ||
      ::chown((dir + "/.git").c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "cannot give the repository to another user here";
  }
  auto r = ScanPrograms(dir);
  // A refusal by git over ownership is an error of the whole scan, not a report with an
  // unscannable item in it.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kErrUnsafeRepository)) << r.error().Text();
}

TEST_F(ProgramScanTest, NotARepositoryAndNoGit) {
  auto r = ScanPrograms(root());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kErrNotRepository));
  // A blank folder name gets the same answer as a folder outside any repository.
  EXPECT_TRUE(base::Is(ScanPrograms("  ").error(), kErrNotRepository));
  std::string old = base::Getenv("PATH");
  ::setenv("PATH", (root() + "/empty").c_str(), 1);
  // PATH points at a folder that was never made, so git cannot be found. The variable belongs to
  // the whole process, so it is put back before the assertions: a failing ASSERT returns at once
  // and would leave the later tests without git.
  auto none = ScanPrograms(root());
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "git is not installed");
}

TEST_F(ProgramScanTest, GlobalSettingsAreTheMachinesAndNotAskedTheFirstTime) {
  std::string dir = committedRepo("repo");
  Write(state_.home() + "/.gitconfig",
        "[credential]\n\thelper = store\n[core]\n\thooksPath = " + state_.home() + "/hooks\n");
  executable(state_.home() + "/hooks/pre-commit", "exit 0");
  auto report = ScanPrograms(dir);
  ASSERT_TRUE(report.has_value());
  // The three items are credential.helper, core.hookspath and the pre-commit hook in the folder
  // that core.hookspath names. The hook counts as the machine's too, because both its setting and
  // its folder lie outside the repository.
  ASSERT_EQ(report->Programs.size(), 3u);
  for (const Program& p : report->Programs) EXPECT_TRUE(p.Machine) << brief(p);
  Verdict v = Judge(*report, std::nullopt);
  // With no record yet, items that all belong to the machine raise no warning, though First is
  // still true. Once a record exists they are compared like the others, as the empty list below
  // shows.
  EXPECT_FALSE(v.Warn);
  EXPECT_TRUE(v.First);
  // A record with no IDs shows everything.
  EXPECT_EQ(Judge(*report, std::vector<std::string>{}).Items.size(), 3u);

  // The same hooks folder named from inside the work tree is the repository's.
  executable(dir + "/tools/hooks/pre-commit", "exit 0");
  // Replaces the whole file, so the credential helper is gone as well. The hooks path still comes
  // from the global configuration, but now leads into the work tree.
  Write(state_.home() + "/.gitconfig", "[core]\n\thooksPath = " + dir + "/tools/hooks\n");
  auto inside = ScanPrograms(dir);
  ASSERT_TRUE(inside.has_value());
  for (const Program& p : inside->Programs) {
    // For a hook, the folder it lies in decides, not the scope of the setting that named the
    // folder. Anyone who can write to the work tree can change this hook, so it must not pass as
    // the machine's.
    if (p.Kind == "hook") {
      EXPECT_FALSE(p.Machine);
    }
  }
}

TEST_F(ProgramScanTest, UnworkableHooksPathHidesNoHooks) {
  std::string dir = committedRepo("repo");
  executable(dir + "/.git/hooks/pre-commit", "exit 0");
  const std::string config = canon(dir) + "/.git/config";
  // git itself works out %(prefix), the scan does not: the setting and an
  // item that can never be accepted, and no hooks from the default folder.
  Git(dir, {"config", "core.hooksPath", "%(prefix)/hooks"});
  EXPECT_EQ(
      scanBrief(dir),
      (std::vector<std::string>{
          "setting core.hookspath = %(prefix)/hooks @ " + config,
          "unscannable  = core.hooksPath cannot be worked out: %(prefix)/hooks @ " + config}));
  // Another user's home folder: git gives up on the repository itself.
  Git(dir, {"config", "core.hooksPath", "~nobody-here/hooks"});
  // Git fails here, yet ScanPrograms still gives a report, holding one item that says why. That
  // differs from a repository of another user, where the scan itself is an error.
  auto report = ScanPrograms(dir);
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->Programs.size(), 1u);
  EXPECT_EQ(report->Programs[0].Kind, "unscannable");
  // Only the start is compared, because the rest is git's own message and its wording is not
  // fixed.
  EXPECT_TRUE(base::HasPrefix(report->Programs[0].Value, "git rev-parse failed: "));
  // Something that could not be covered is never acceptable, so it is asked
  // about every time.
  EXPECT_TRUE(report->AcceptableIDs().empty());
  EXPECT_TRUE(Judge(*report, report->AcceptableIDs()).Warn);
}

TEST_F(ProgramScanTest, ARepositoryConfigurationAboveTheLimitIsReported) {
  std::string dir = committedRepo("repo");
  std::string config = dir + "/.git/config";
  auto old = base::ReadFile(config);
  ASSERT_TRUE(old.has_value());
  // The filler is a comment line, so git can still read the file. The sizes add up to one byte
  // past the limit: the old content, 1 for "#", the limit less the old size less 1 in filler, and
  // 1 for the newline, which makes 4,194,305.
  std::string big = *old + "#" + std::string(kConfigLimit - old->size() - 1, 'x') + "\n";
  ASSERT_EQ(big.size(), static_cast<size_t>(kConfigLimit) + 1);
  Write(config, big);
  auto report = ScanPrograms(dir);
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->Programs.size(), 1u);
  EXPECT_EQ(report->Programs[0].Kind, "limit");
  EXPECT_EQ(report->Programs[0].Value,
            "a configuration file of 4194305 bytes is larger than the 4194304 Quillmoor reads");
}

TEST_F(ProgramScanTest, BareRepositoryHasNoTopLevel) {
  Git(root(), {"init", "-q", "--bare", "b.git"});
  executable(root() + "/b.git/hooks/update", "exit 0");
  // The Scanner keeps a reference to this object, so it must be declared first and outlive the
  // Scanner. The deadline is a point on the steady clock, not a length of time.
  ScanFS files(Ctx{.deadline = std::chrono::steady_clock::now() + kScanTimeout});
  Scanner scan(files);
  auto paths = scan.gitPaths(root() + "/b.git");
  ASSERT_TRUE(paths.has_value()) << paths.error().Text();
  // A bare repository has no work tree, so an empty top is a valid answer and not a failure. The
  // hooks must still be found through the git folder.
  EXPECT_EQ(paths->top, "");
  EXPECT_EQ(paths->gitDir, canon(root() + "/b.git"));
  EXPECT_EQ(scanBrief(root() + "/b.git"),
            std::vector<std::string>{"hook update @ " + canon(root()) + "/b.git/hooks"});
}

// ---- Settings ----

TEST(ProgramSettings, WhatRunsAProgram) {
  struct Row {
    const char* key;
    const char* value;
    bool runs;
  };
  // The rows come in pairs around each boundary. The usual git-lfs command is let through even
  // with spaces around it, but not without its "--". A submodule's update runs a program only when
  // it starts with "!". For protocol.ext.allow "user" is enough to be listed, while protocol.allow
  // needs "always". Keys are given in the lower-case form that ConfigEntry holds.
  const Row rows[] = {
      {"filter.lfs.smudge", " git-lfs smudge -- %f ", false},
      {"filter.lfs.smudge", "git-lfs smudge %f", true},
      {"filter.x.clean", "", false},
      {"core.sshcommand", "ssh -i k", true},
      {"credential.https://h.example.helper", "store", true},
      {"credential.helper", "store", true},
      {"submodule.a.update", "rebase", false},
      {"submodule.a.update", "!sh -c x", true},
      {"protocol.ext.allow", "NEVER", false},
      {"protocol.ext.allow", "user", true},
      {"protocol.allow", "always", true},
      {"protocol.allow", "user", false},
      {"core.fsmonitor", "/bin/prog", false},
      {"core.editor", "vi", false},
      {"gpg.ssh.program", "x", true},
      {"hook.pre-commit.command", "x", true},
  };
  for (const Row& r : rows)
    EXPECT_EQ(runsProgram(r.key, r.value), r.runs) << r.key << "=" << r.value;
  // The monitor has its own check, which is why runsProgram says no to it above. A boolean, in
  // whatever case and with spaces around it, is no command; a path is.
  EXPECT_FALSE(fsmonitorCommand("core.fsmonitor", " TRUE "));
  EXPECT_TRUE(fsmonitorCommand("core.fsmonitor", "/bin/prog"));
}

TEST(ProgramSettings, RemoteAddresses) {
  struct Row {
    const char* address;
    const char* where;
  };
  // A colon makes an address remote only when no slash comes before it: "a/b:c" is a folder,
  // "host:path" is a host. "C:/x" counts as a drive, "::" marks a remote helper, and the scheme is
  // matched without regard to case.
  const Row rows[] = {
      {"../up", "local"}, {"/srv/x.git", "local"},     {"C:/x", "local"},
      {"a/b:c", "local"}, {"FILE:///x", "local"},      {"ext::sh -c x", "helper"},
      {"host:path", ""},  {"https://h.example/x", ""}, {"  ", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(remoteLocation(r.address), r.where) << r.address;
  // Gives the local path of a file URL, or nothing when the URL names another host or holds a
  // broken escape such as %zz. An empty host and localhost in any case are this machine. The slash
  // before a drive letter is dropped, and an address that is no URL comes back as it is.
  EXPECT_EQ(fileURLPath("file:///a%20b"), "/a b");
  EXPECT_EQ(fileURLPath("file://LocalHost/x"), "/x");
  EXPECT_EQ(fileURLPath("file://other/x"), std::nullopt);
  EXPECT_EQ(fileURLPath("file:///x%zz"), std::nullopt);
  EXPECT_EQ(fileURLPath("file:///C:/x"), "C:/x");
  EXPECT_EQ(fileURLPath("../up"), "../up");
  // The base is what lies between "url." and the last dot, so a base that holds dots itself stays
  // whole. Its closing slash is part of it.
  EXPECT_EQ(rewriteBase("url./srv/.pushinsteadof"), "/srv/");
}

TEST_F(ProgramScanTest, RewritesAndBranchRemotesReachLocalFolders) {
  std::string dir = committedRepo("repo");
  Git(root(), {"init", "-q", "--bare", "mirror.git"});
  executable(root() + "/mirror.git/hooks/post-update", "exit 0");
  const std::string mirror = root() + "/mirror.git";
  // The rule replaces the prefix "gh:" with the mirror's path. The remote's address is exactly
  // "gh:", so it becomes the mirror itself and the hooks there are found. Both settings are still
  // listed with their values as written.
  Git(dir, {"config", "url." + mirror + ".insteadOf", "gh:"});
  Git(dir, {"remote", "add", "origin", "gh:"});
  Git(dir, {"config", "branch.main.remote", "origin"});  // a remote the list defines
  const std::string config = canon(dir) + "/.git/config";
  const std::string hook = "hook post-update @ " + canon(mirror) + "/hooks";
  EXPECT_EQ(scanBrief(dir),
            (std::vector<std::string>{hook, "setting remote.origin.url = gh: @ " + config,
                                      "setting url." + mirror + ".insteadof = gh: @ " + config}));
  // A branch whose remote is a folder path is scanned as an address.
  Git(dir, {"config", "branch.main.pushRemote", "../mirror.git"});
  auto got = scanBrief(dir);
  // Contains is enough here: the earlier items are still in the list, and only the new setting
  // matters.
  EXPECT_THAT(got,
              ::testing::Contains("setting branch.main.pushremote = ../mirror.git @ " + config));
}

// Local remotes and submodules whose configuration cannot be read as it is:
// each says so as an item, and none of their hooks is passed off as all.
TEST_F(ProgramScanTest, RemotesAndSubmodulesThatCannotBeReadAreItems) {
  // As long as the limit itself, so adding it to any file that is not empty takes that file past
  // the limit. The characters are "#", which git reads as a comment, so the configuration stays
  // valid.
  const std::string pad(kConfigLimit, '#');
  auto padded = [&](const std::string& config) {
    auto before = base::ReadFile(config);
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(base::WriteFile(config, *before + pad + "\n").has_value());
  };
  struct Case {
    std::string name;
    std::function<std::string(const std::string& root)> make;
    std::function<std::vector<std::string>(const std::string& dir, const std::string& root)> want;
  };
  std::vector<Case> cases = {
      {"another machine",
       [this](const std::string&) {
         std::string dir = NewRepo("far");
         Git(dir, {"remote", "add", "far", "file://build-host/srv/x.git"});
         return dir;
       },
       [](const std::string& dir, const std::string&) {
         return std::vector<std::string>{
             "setting remote.far.url = file://build-host/srv/x.git @ " + canon(dir) +
                 "/.git/config",
             "unscannable  = a file URL for another machine, or one that cannot be decoded @ "
             "file://build-host/srv/x.git"};
       }},
      {"no repository there",
       [this](const std::string& root) {
         std::string dir = NewRepo("plain");
         EXPECT_TRUE(base::MkdirAll(root + "/plain-folder", 0755).has_value());
         Git(dir, {"remote", "add", "plain", root + "/plain-folder"});
         // The two remotes differ in one point: plain-folder exists without being a repository, so
         // the scan cannot tell what it is, while nowhere does not exist and adds nothing beyond
         // its setting.
         Git(dir, {"remote", "add", "gone", root + "/nowhere"});  // absent: only the setting
         return dir;
       },
       [](const std::string& dir, const std::string& root) {
         const std::string config = canon(dir) + "/.git/config";
         return std::vector<std::string>{
             "setting remote.gone.url = " + root + "/nowhere @ " + config,
             "setting remote.plain.url = " + root + "/plain-folder @ " + config,
             "unscannable  = a folder Quillmoor cannot tell is not a repository @ " +
                 canon(root + "/plain-folder")};
       }},
      {"remote configuration too large",
       [&, this](const std::string& root) {
         std::string dir = NewRepo("big");
         Git(root, {"init", "-q", "--bare", "big.git"});
         executable(root + "/big.git/hooks/pre-receive", "exit 0");
         // The hook planted above is not expected in the result. Without the remote's
         // configuration the scan cannot know whether core.hooksPath moves the hooks elsewhere, so
         // one unscannable item stands in their place.
         padded(root + "/big.git/config");
         Git(dir, {"remote", "add", "origin", root + "/big.git"});
         return dir;
       },
       [](const std::string& dir, const std::string& root) {
         return std::vector<std::string>{
             "setting remote.origin.url = " + root + "/big.git @ " + canon(dir) + "/.git/config",
             "unscannable  = the remote's configuration is too large to read @ " +
                 canon(root + "/big.git") + "/config"};
       }},
      {"remote hooks path of another user",
       [this](const std::string& root) {
         std::string dir = NewRepo("odd");
         Git(root, {"init", "-q", "--bare", "odd.git"});
         executable(root + "/odd.git/hooks/pre-receive", "exit 0");
         // The remote's own configuration is read for settings as well, so its core.hookspath
         // appears with the remote's config file as its place. The path of another user's home is
         // not expanded, and the pre-receive hook in the default folder is not listed instead.
         Git(root + "/odd.git", {"config", "core.hooksPath", "~nobody/hooks"});
         Git(dir, {"remote", "add", "origin", root + "/odd.git"});
         return dir;
       },
       [](const std::string& dir, const std::string& root) {
         const std::string remote = canon(root + "/odd.git") + "/config";
         return std::vector<std::string>{
             "setting core.hookspath = ~nobody/hooks @ " + remote,
             "setting remote.origin.url = " + root + "/odd.git @ " + canon(dir) + "/.git/config",
             "unscannable  = the remote's core.hooksPath cannot be worked out: ~nobody/hooks @ " +
                 remote};
       }},
      {"submodule configuration too large",
       [&, this](const std::string&) {
         std::string sub = NewRepo("big-sub-origin");
         Write(sub + "/s.txt", "s\n");
         Commit(sub);
         std::string dir = NewRepo("big-sub");
         Git(dir, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub, "sub"});
         Commit(dir);
         executable(dir + "/.git/modules/sub/hooks/post-checkout", "exit 0");
         // Unlike a remote, a submodule with too large a configuration still has its hooks listed,
         // next to a limit item. Its remote.origin.url is missing from the result, because that
         // stands in the file that was not read.
         padded(dir + "/.git/modules/sub/config");
         return dir;
       },
       [](const std::string& dir, const std::string&) {
         const std::string modules = canon(dir) + "/.git/modules/sub";
         // The size depends on what git wrote into the file, so it is measured, not assumed. This
         // needs the file to exist, so want may be called only after make.
         const std::string size = std::to_string(std::filesystem::file_size(modules + "/config"));
         return std::vector<std::string>{
             "hook post-checkout @ " + modules + "/hooks [sub]",
             "limit  = a configuration file of " + size + " bytes is larger than the " +
                 std::to_string(kConfigLimit) + " Quillmoor reads @ " + modules + "/config [sub]"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = c.make(root());
    auto want = c.want(dir, root());
    // Sorted here, unlike in the first table, so the cases may list their items in any order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(scanBrief(dir), want);
  }
}

// The direct reader lowers section and variable names but keeps the subsection "Up" as written,
// drops the carriage return at the end of a line, and gives a key without "=" an empty value.
TEST(ProgramConfig, SimpleFilesAreReadDirectly) {
  auto e =
      parseSimpleConfig("[core]\n  hooksPath = /x\r\n[Remote \"Up\"]\nURL = ../up\nbare\n", "/f");
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->size(), 3u);
  EXPECT_EQ((*e)[0].key, "core.hookspath");
  EXPECT_EQ((*e)[0].value, "/x");
  EXPECT_EQ((*e)[1].key, "remote.Up.url");
  EXPECT_EQ((*e)[1].value, "../up");
  EXPECT_EQ((*e)[2].key, "remote.Up.bare");
  EXPECT_EQ((*e)[2].value, "");
  EXPECT_EQ((*e)[2].origin, "/f");
  // One construct outside the simple form makes the reader decline the whole file, not just that
  // line. Among them are quotes, trailing comments, continued lines, includes and a key before any
  // section. Returning part of the entries would hide the rest from the caller.
  for (const char* declined :
       {"[core]\nx = 1 # note\n", "[core]\nx = \"q\"\n", "[core]\nx = a\\\n",
        "[include]\npath = f\n", "[includeIf \"gitdir:/x\"]\npath = f\n", "[branch.main]\nx = 1\n",
        "x = 1\n", "\xEF\xBB\xBF[core]\n", "[core]\n1x = 2\n"}) {
    EXPECT_FALSE(parseSimpleConfig(declined, "/f").has_value()) << declined;
  }
  using namespace std::string_literals;
  // The s suffix keeps the zero byte within the text; as a plain C string it would end at "a" and
  // the check would not see the byte.
  EXPECT_FALSE(parseSimpleConfig("[core]\nx = a\0b\n"s, "/f").has_value());
}

TEST(ProgramConfig, TheListSkipsCommandLineEntriesUnlessAFileIsNamed) {
  using namespace std::string_literals;
  // Each entry is a scope, an origin and a key, each ended by a zero byte, with a newline between
  // the key and its value. A key with no newline has no value. The second entry has a stray
  // newline before its scope and must still be recognised as global.
  std::string out = "command\0file:\0core.fsmonitor\n\0"s +
                    "\nglobal\0file:/h/.gitconfig\0credential.helper\nstore\0"s +
                    "local\0file:.git/config\0core.bare\0"s;
  auto e = parseConfig(out, false);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].key, "credential.helper");
  EXPECT_TRUE(e[0].machine);
  EXPECT_EQ(e[1].origin, ".git/config");
  EXPECT_EQ(e[1].value, "");
  // When a file was named, the entry with the command scope is kept, which makes three instead of
  // two.
  EXPECT_EQ(parseConfig(out, true).size(), 3u);
}

TEST(ProgramConfig, GitOutputIsCappedAtEightMegabytes) {
  CappedBuf b;
  // The cap is inclusive. One byte short plus "y" fills the buffer exactly and is not over; "z"
  // then sets the flag, and the stored text stays at the cap.
  b.Write(std::string(kScanOutputCap - 1, 'x'));
  b.Write("y");
  EXPECT_FALSE(b.over());
  EXPECT_EQ(b.String().size(), kScanOutputCap);
  b.Write("z");
  EXPECT_TRUE(b.over());
  EXPECT_EQ(b.String().size(), kScanOutputCap);
}

// ---- Walks at their limits ----

TEST_F(ProgramScanTest, HooksFolderLimits) {
  std::string hooks = root() + "/hooks";
  executable(hooks + "/Pre-Commit", "exit 0");
  ASSERT_TRUE(base::MkdirAll(hooks + "/pre-push", 0755).has_value());  // a folder
  // Opening a fifo without a writer would block the scan. It has execute bits and a hook's name,
  // so only its file type can rule it out.
  ASSERT_EQ(::mkfifo((hooks + "/pre-rebase").c_str(), 0755), 0);       // never opened
  ASSERT_EQ(::symlink((hooks + "/Pre-Commit").c_str(), (hooks + "/update").c_str()), 0);
  ScanFS files(Ctx{.deadline = std::chrono::steady_clock::now() + kScanTimeout});
  Scanner scan(files);
  auto items = scan.hooksInDir(hooks, "", false);
  // The folder and the fifo are left out although both bear hook names. Pre-Commit is matched
  // without regard to case and reported in lower case. The link counts as a hook, and its Sum
  // equals its target's because the sum comes from the content.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Sum, items[1].Sum);
  std::vector<std::string> names = {items[0].Name, items[1].Name};
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("pre-commit", "update"));

  // 1,025 entries: probed by name, which still finds the hooks (the
  // directly named file matches only in its own case).
  for (int i = 0; i < 1025; ++i) Write(hooks + "/f" + std::to_string(i), "");
  // With the four entries made above, the folder now holds 1,029. Probing asks for exact names
  // such as pre-commit, so Pre-Commit is missed, while the link called update is still found and
  // leads to the same script.
  auto probed = scan.hooksInDir(hooks, "", false);
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(probed[0].Name, "update");

  // A budget smaller than the hooks: the budget item.
  Scanner tight(files);
  // The script has 17 bytes, more than this budget of 10. A fresh Scanner is used because budget
  // and spent belong to each Scanner. The message names 64 MB all the same, as its text does not
  // follow the changed budget.
  tight.budget = 10;
  auto over = tight.hooksInDir(hooks, "", false);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].Kind, "unscannable");
  EXPECT_EQ(over[0].Value, "a hook too large to read within the limit of 64 MB for a scan");
}

TEST_F(ProgramScanTest, ModulesFolderLimits) {
  std::string git = root() + "/g";
  // One folder more than kMaxSubmodules. Up to 200 are returned and the flag over reports that
  // there were more; the call itself still succeeds.
  for (int i = 0; i < 201; ++i) Write(git + "/modules/m" + std::to_string(i) + "/HEAD", "x");
  ScanFS files(Ctx{.deadline = std::chrono::steady_clock::now() + kScanTimeout});
  Scanner scan(files);
  auto list = scan.submoduleGitDirs(git, git, git, "");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->subs.size(), 200u);
  EXPECT_TRUE(list->over);

  std::string deep = root() + "/d";
  // Eight nested folders, deeper than kMaxModuleDepth, and none on the way has a HEAD. The list is
  // therefore empty, and over is the only sign that something was left unexamined, so callers must
  // look at it even when subs is empty.
  Write(deep + "/modules/a/b/c/d/e/f/g/h/x", "");
  auto nested = scan.submoduleGitDirs(deep, deep, deep, "");
  ASSERT_TRUE(nested.has_value());
  EXPECT_TRUE(nested->over);
  EXPECT_TRUE(nested->subs.empty());
}

TEST_F(ProgramScanTest, ADeadlineThatPassedIsOneItem) {
  executable(root() + "/hooks/pre-commit", "exit 0");
  // The deadline has passed by the time the first file is looked at, so the readable hook gives
  // way to one item marked timedOut.
  ScanFS files(Ctx{.deadline = std::chrono::steady_clock::now()});
  Scanner scan(files);
  std::vector<Program> items = scan.hooksInDir(root() + "/hooks", "", false);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].timedOut);
  items.push_back(unscannableBecause("/x", "git config could not be read: ", kErrScanTooLong, ""));
  // Several steps can each run out of time. This folds their items into one that names the
  // repository's folder, so the separate places such as /x no longer appear. The 15s in the text
  // is the scan's normal limit, not the deadline used here.
  oneTimeoutItem(items, "/repo");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(brief(items[0]),
            "unscannable  = the scan took too long (15s), so some of it was not looked at @ /repo");
}

// ---- The verdict ----

TEST(ProgramVerdict, OrderLinesAndCleaning) {
  Report r;
  r.Programs = {
      {.Kind = "hook", .Name = "pre-push", .Where = "/r/.git/hooks"},
      {.Kind = "setting",
       .Name = "credential.helper",
       .Value = "store",
       .Where = "/h/.gitconfig",
       .Machine = true},
      {.Kind = "hook",
       .Name = "post-checkout",
       .Where = "/r/.git/modules/s/hooks",
       .Submodule = "s"},
      {.Kind = "unscannable", .Value = "the file system did not answer", .Where = "/r/x"},
      {.Kind = "setting",
       .Name = "filter.a.clean",
       .Value = "a\tb\n\u202Ec",
       .Where = "/r/.git/config"},
  };
  // The empty record makes every item show up, the machine's included. They are ordered by
  // concern: what could not be scanned, the repository's settings, its hooks, those of submodules,
  // and the machine's items last.
  Verdict v = Judge(r, std::vector<std::string>{});
  std::vector<std::string> kinds;
  for (const Program& p : v.Items) kinds.push_back(p.Kind + ":" + p.Submodule);
  EXPECT_THAT(kinds, ElementsAre("unscannable:", "setting:", "hook:", "hook:s", "setting:"));
  // The tab, the newline and the character U+202E, which reverses the direction of text, are
  // removed, leaving "abc". Left in, they could break the line or make a command read differently
  // from what would run.
  EXPECT_EQ(v.Items[1].Line(), "filter.a.clean = abc (in /r/.git/config)");
  EXPECT_EQ(v.Items[3].Line(), "hook post-checkout (in /r/.git/modules/s/hooks), submodule s");
  EXPECT_EQ(v.Items[0].Line(),
            "Quillmoor could not finish reading this repository, so git may run something it did "
            "not see: the file system did not answer (/r/x)");

  // Accepted IDs never silence what could not be scanned.
  EXPECT_EQ(r.AcceptableIDs().size(), 4u);
  // Four of the five items have IDs that can be accepted. With all four on record, only the
  // unscannable one is left to ask about.
  Verdict again = Judge(r, r.AcceptableIDs());
  ASSERT_EQ(again.Items.size(), 1u);
  EXPECT_EQ(again.Items[0].Kind, "unscannable");

  // Text of exactly the limit stays whole, and one character more is cut to 160 with "…" added. A
  // byte that is not valid UTF-8 becomes the replacement character.
  EXPECT_EQ(cleanField(std::string(161, 'a'), 160), std::string(160, 'a') + "…");
  EXPECT_EQ(cleanField(std::string(160, 'a'), 160), std::string(160, 'a'));
  EXPECT_EQ(cleanField("\xff", 5), "\uFFFD");

  Verdict many;
  // At most 20 items are written out. With 21 there are 20 lines and a closing "and 1 more", again
  // 21 lines; with 20 the closing line is absent.
  for (int i = 0; i < 21; ++i) many.Items.push_back({.Kind = "hook", .Name = std::to_string(i)});
  EXPECT_EQ(many.Lines().size(), 21u);
  EXPECT_EQ(many.Lines().back(), "and 1 more");
  many.Items.pop_back();
  EXPECT_EQ(many.Lines().size(), 20u);
}

// What a checkout (a new worktree) starts holds it back; hooks it never runs
// and the addresses of remotes do not. Reads let every hook through, and the
// folder that holds them (husky's); what a read of a partial clone may start
// to fetch holds it.
TEST(ProgramVerdict, WhatACheckoutAndARead) {
  // A false in a column means that the item holds that action back.
  struct Row {
    Program item;
    bool checkout, read;
  };
  const Row rows[] = {
      {{.Kind = "hook", .Name = "post-checkout"}, false, true},
      {{.Kind = "hook", .Name = "reference-transaction"}, false, true},
      {{.Kind = "hook", .Name = "post-index-change"}, false, true},
      {{.Kind = "hook", .Name = "pre-commit"}, true, true},
      {{.Kind = "hook", .Name = "pre-receive"}, true, true},
      {{.Kind = "setting", .Name = "filter.lfs.smudge", .Value = "x"}, false, false},
      {{.Kind = "setting", .Name = "remote.origin.url", .Value = "../r.git"}, true, true},
      {{.Kind = "setting", .Name = "core.sshcommand", .Value = "x"}, false, false},
      {{.Kind = "setting", .Name = "credential.helper", .Value = "store"}, false, false},
      {{.Kind = "setting", .Name = "core.hookspath", .Value = ".husky"}, false, true},
      {{.Kind = "unscannable", .Value = "time limit"}, false, false},
      {{.Kind = "unreadable", .Value = "denied"}, false, false},
  };
  for (const Row& r : rows) {
    // The verdict is put together by hand with a single item, so each answer depends on that item
    // alone and not on Judge.
    Verdict v{.Warn = true, .Items = {r.item}};
    EXPECT_EQ(CheckoutMayRun(v), r.checkout) << r.item.Kind << " " << r.item.Name;
    EXPECT_EQ(ReadsMayRun(v), r.read) << r.item.Kind << " " << r.item.Name;
  }
}

TEST(ProgramVerdict, IDsCoverEveryFieldButTheMachineFlag) {
  // The ID decides whether an item was accepted before. Leaving out Machine means an accepted item
  // stays accepted when only that flag changes, while another place or another sum makes it a new
  // item. Below, b differs from a in both Machine and Where, and the first check shows that Where
  // alone accounts for the new ID.
  Program a{.Kind = "hook", .Name = "pre-push", .Sum = "0123456789abcdef", .Where = "/h"};
  Program b = a;
  b.Machine = true;
  EXPECT_EQ(a.ID(), b.ID());
  EXPECT_EQ(a.ID().size(), 16u);
  b.Where = "/other";
  EXPECT_NE(a.ID(), b.ID());
  Program c = a;
  c.Sum = "0123456789abcdee";
  EXPECT_NE(a.ID(), c.ID());
}

}  // namespace
}  // namespace quillmoor::gitx

namespace quillmoor::gitx {
namespace {

// A configuration include that never answers (a fifo without a writer, as a
// file on a hung mount would be): the scan of that checkout ends within its
// deadline with the refusal, while another checkout is scanned and read as
// usual meanwhile.
TEST_F(ProgramScanTest, AnIncludeThatNeverOpensCostsItsCheckoutOnly) {
  std::string hung = NewRepo("hung");
  std::string fine = NewRepo("fine");
  for (const std::string& r : {hung, fine}) {
    Write(r + "/a", "a\n");
    Commit(r);
    Write(r + "/a", "b\n");
  }
  const std::string fifo = root() + "/never";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Must stay the last git command the setup runs in this repository. Afterwards, git opens the
  // fifo whenever it reads the configuration, and waits there.
  Git(hung, {"config", "include.path", fifo});

  // Filled by the other thread and read only after the join below. It is declared before the
  // jthread, whose destructor joins, so it is still alive if an ASSERT in the loop leaves the test
  // early.
  std::optional<base::Result<Report>> hung_report;
  const auto start = std::chrono::steady_clock::now();
  std::jthread scanning([&] { hung_report.emplace(ScanPrograms(hung)); });
  // Runs while the other scan waits. If the two shared something that the hung scan holds, these
  // scans and status reads would stall or report items as unscannable. Dirty is 1 because file a
  // was rewritten after the commit.
  for (int i = 0; i < 3; ++i) {
    auto other = ScanPrograms(fine);
    ASSERT_TRUE(other) << other.error().Text();
    for (const Program& p : other->Programs) EXPECT_NE(p.Kind, "unscannable") << p.Line();
    auto st = StatusWithin(fine, std::chrono::seconds(10));
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->Dirty, 1);
  }
  scanning.join();
  // Measured from before the thread started: the scan's 15 seconds and 5 more for ending git and
  // for a slow machine, so 20 in all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kScanTimeout + std::chrono::seconds(5));
  ASSERT_TRUE(hung_report.has_value());
  // The timeout is expected as an item within a successful report, not as an error of the scan.
  ASSERT_TRUE(*hung_report) << (*hung_report).error().Text();
  ASSERT_FALSE((*hung_report)->Programs.empty());
  const Verdict v = Judge(**hung_report, std::nullopt);
  // Without a record, the machine's items alone would raise no warning, but an item that could not
  // be scanned does so even the first time.
  EXPECT_TRUE(v.Warn);
  bool unscannable = false;
  for (const Program& p : v.Items) unscannable |= p.Kind == "unscannable";
  EXPECT_TRUE(unscannable) << v.Warning("commit");
}

}  // namespace
}  // namespace quillmoor::gitx

/*
 * Pins down both reviewers with pairs of a call and the verdict it must get. The text rules run as
 * tables; the link, git and mail rules build real folders, links, repositories and executables,
 * because those verdicts hang on what is on disk. The git and mail tests go through fixtures whose
 * Allowed() turns a command or a PATH into one yes or no. Several tests change one folder or
 * configuration step by step, so a step has to be undone before the next can be blamed for its own
 * verdict.
 */
#include "review/review.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "gitx/test_repo.h"

namespace quillmoor::review {
namespace {

using gitx::testing::RepoTest;

// The JSON library escapes whatever the command holds, such as the tab in the wc row, so parsing
// gives the same bytes back. dump() throws on invalid UTF-8, so commands passed here must be valid
// UTF-8.
std::string bash(const std::string& command) {
  nlohmann::json j = nlohmann::json::object();
  j["command"] = command;
  return j.dump();
}

// Every command that only looks like a read, and every one that is one; none
// of these needs git, so each is judged from its text alone.
TEST(ReadOnlyTable, TextRules) {
  struct Case {
    std::string command;
    bool allow;
  } cases[] = {
      {"cat README.md", true},
      {"cat id_rsa.pub", true},
      {"ls", true},
      {"ls -la src", true},
      {"grep -rn TODO src", true},
      {"wc -l a.txt\tb.txt", true},
      {"head -n 5 notes/plan.md", true},
      {"true", true},
      // secrets
      {"cat .env", false},
      {"cat config/.env.local", false},
      {"head ~/.ssh/id_ed25519", false},
      {"cat keys/id_ed25519", false},
      {"cat deploy/credentials.json", false},
      {"cat certs/server.key", false},
      {"cat .npmrc", false},
      {"grep x --file=.git-credentials", false},
      // outside the project
      {"ls ..", false},
      {"ls /etc", false},
      {"cat C:x", false},
      {"grep --file=/etc/passwd x", false},
      {"cat a/../../b", false},
      {"cat ~user/x", false},
      // shell syntax: chaining, redirection, substitution, quoting, patterns
      {"cat x > y", false},
      {"cat x >> y", false},
      {"cat < x", false},
      {"ls | wc -l", false},
      {"ls && rm -rf src", false},
      {"ls; rm x", false},
      {"ls & rm x", false},
      {"cat \"a b\"", false},
      {"cat 'a b'", false},
      {"cat a\\ b", false},
      {"ls *.go", false},
      {"ls ?.go", false},
      {"ls [ab].go", false},
      {"cat $HOME", false},
      {"cat `whoami`", false},
      {"cat $(whoami)", false},
      {"ls {a,b}", false},
      {"ls\nrm x", false},
      {"ls\rrm", false},
      {"ls\xc2\xa0x", false},  // a no-break space: the shell would not split there
      // commands that read but can also write or run something
      {"echo hi", false},
      {"find . -exec rm {} +", false},
      {"find . -delete", false},
      {"sed -i s/a/b/ x", false},
      {"sed -n 1p x", false},
      {"less README.md", false},
      {"more README.md", false},
      {"man ls", false},
      {"env X=y cat x", false},
      {"X=y cat x", false},
      {"sort -o out x", false},
      {"tee out", false},
      {"xargs cat", false},
      {"awk 1 x", false},
      {"vi x", false},
      {"nice cat x", false},
      {"command cat x", false},
      {"exec cat x", false},
      {"sudo cat x", false},
      {"./cat x", false},
      {"/bin/cat x", false},
      // git's own forms that fail the text rules
      {"git -C sub status", false},
      {"git --no-pager log", false},
      {"git -c core.pager=x log", false},
      {"git diff --output=out.txt", false},
      {"git diff --output out.txt", false},
      {"git diff --outp=out.txt", false},
      {"git log --ext-diff", false},
      {"git log -p --textconv", false},
      {"git diff --submodule=diff", false},
      {"git commit -m x", false},
      {"git checkout x", false},
      {"git push", false},
      {"git log ../other", false},
      {"git show HEAD:.env", false},
      {"git", false},
      {"", false},
      {"   ", false},
  };
  // mkdtemp writes the final name over the X's, so the template has to be a writable array and not
  // a literal. The folder stays empty: `cat README.md` must pass although no such file exists in
  // it.
  char tmpl[] = "/tmp/qm-review-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string project = tmpl;
  for (const Case& c : cases) {
    auto [ok, sub] = readOnlyCommand(c.command);
    EXPECT_EQ(ok, c.allow) << c.command;
    // Passing the text rules is not enough for Decide, which also looks at where the words lead.
    // The allowed rows therefore go through it as well, in a folder where nothing on disk can
    // object.
    if (c.allow) {
      Decision d = Decide("Bash", bash(c.command), project);
      EXPECT_TRUE(d.Allow) << c.command;
      EXPECT_EQ(d.Reason, "auto-approve read-only: a read-only command");
    }
  }
  // A failed EXPECT does not leave the test, so the folder is removed even after a wrong verdict.
  ASSERT_TRUE(base::RemoveAll(project).has_value());
}

// Words are judged by where they lead: a link in the project to a place
// outside it, or to a secret file, is read as that place.
TEST(ReadOnlyLinks, ALinkIsJudgedByWhereItLeads) {
  // The project sits one level below root, so that outside.txt and root itself are real places
  // just beyond its edge. A relative link target counts from the link's own folder: settings leads
  // to project/.env, and docs/readme to docs/notes.txt, a name inside the project that need not
  // exist.
  char tmpl[] = "/tmp/qm-review-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl, project = root + "/project";
  ASSERT_TRUE(base::MkdirAll(project + "/docs", 0755));
  ASSERT_TRUE(base::WriteFile(project + "/notes.txt", "n\n").has_value());
  ASSERT_TRUE(base::WriteFile(project + "/.env", "KEY=v\n").has_value());
  ASSERT_TRUE(base::WriteFile(root + "/outside.txt", "o\n").has_value());
  ASSERT_EQ(::symlink((root + "/outside.txt").c_str(), (project + "/leak").c_str()), 0);
  ASSERT_EQ(::symlink(".env", (project + "/settings").c_str()), 0);
  ASSERT_EQ(::symlink("notes.txt", (project + "/docs/readme").c_str()), 0);
  ASSERT_EQ(::symlink(root.c_str(), (project + "/docs/up").c_str()), 0);
  // docs holds the link up, which leads out of the project. `grep -r` does not follow links it
  // meets on its way down, so searching docs passes; -R and --dereference-recursive do follow
  // them, so the same search is refused. A recursive grep given no path reads the working
  // directory, and docs/.. is that directory again.
  struct Case {
    std::string command;
    bool allow;
  } cases[] = {
      {"cat notes.txt", true},
      {"cat missing.txt", true},
      {"cat docs/readme", true},  // a link that stays inside
      {"cat leak", false},
      {"head -n 3 settings", false},
      {"ls docs/up", false},
      {"grep --file=leak x", false},
      {"grep -rn TODO docs", true},
      // Below the working directory lies .env, which a recursive grep reads.
      {"grep -r SECRET .", false},
      {"grep --recursive -n SECRET", false},
      {"grep -nr KEY docs/..", false},
      {"grep -n KEY notes.txt", true},
      {"grep -Rn TODO docs", false},
      {"grep --dereference-recursive TODO docs", false},
      {"diff notes.txt docs/readme", true},
      {"diff docs .", false},
      {"diff -r docs/up docs", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decide("Bash", bash(c.command), project).Allow, c.allow) << c.command;
  }
  // A folder that cannot be resolved gets no decision.
  EXPECT_FALSE(Decide("Bash", bash("cat notes.txt"), root + "/gone").Allow);
  // The project reached through a link of its own is still the project.
  ASSERT_EQ(::symlink(project.c_str(), (root + "/alias").c_str()), 0);
  // Folder and words have to be resolved alike. If the word alone were resolved,
  // root/project/notes.txt would seem to lie outside root/alias and be refused.
  EXPECT_TRUE(Decide("Bash", bash("cat notes.txt"), root + "/alias").Allow);
  EXPECT_FALSE(Decide("Bash", bash("cat leak"), root + "/alias").Allow);
  ASSERT_TRUE(base::RemoveAll(root).has_value());
}

// The tool name is compared exactly, case included, and the input must be an object whose command
// is a string; other members, such as description, do not matter. The files named here need not
// exist.
TEST(ReadOnlyTable, InputShapeAndLength) {
  EXPECT_FALSE(Decide("Read", R"({"file_path":"README.md"})", "/").Allow);
  EXPECT_FALSE(Decide("Edit", bash("cat x"), "/").Allow);
  EXPECT_FALSE(Decide("bash", bash("cat x"), "/").Allow);
  EXPECT_FALSE(Decide("Bash", "", "/").Allow);
  EXPECT_FALSE(Decide("Bash", "{not json", "/").Allow);
  // An argument list is not joined into a command line; it gets no decision.
  EXPECT_FALSE(Decide("Bash", R"({"command":["cat","x"]})", "/").Allow);
  EXPECT_FALSE(Decide("Bash", R"(["cat x"])", "/").Allow);
  EXPECT_TRUE(Decide("Bash", R"({"command":"cat x","description":"d"})", "/").Allow);
  // 4,096 bytes are judged; 4,097 are not.
  std::string at_limit = "cat " + std::string(4092, 'a');
  // "cat " is 4 bytes and the name 4,092, which makes 4,096. The limit counts the command and not
  // the JSON around it: this input is 14 bytes longer, 4,110 in all, and still passes.
  EXPECT_TRUE(Decide("Bash", bash(at_limit), "/").Allow);
  EXPECT_FALSE(Decide("Bash", bash(at_limit + "a"), "/").Allow);
}

// Each test gets a repository of its own with one commit, so HEAD resolves for reads such as `git
// diff HEAD`.
class GitReviewTest : public RepoTest {
 protected:
  GitReviewTest() {
    // The global configuration is the test's own (HOME is the temp folder).
    repo_ = NewRepo();
    Write(repo_ + "/a.txt", "a\n");
    Commit(repo_);
  }
  // An empty dir stands for repo_, so an empty folder name cannot be tried through this helper.
  bool Allowed(const std::string& command, const std::string& dir = "") {
    return Decide("Bash", bash(command), dir.empty() ? repo_ : dir).Allow;
  }
  std::string repo_;
};

TEST_F(GitReviewTest, GitReadsNeedAHarmlessConfiguration) {
  EXPECT_TRUE(Allowed("git log --oneline"));
  EXPECT_TRUE(Allowed("git status"));
  EXPECT_TRUE(Allowed("git diff HEAD"));
  // Two spaces are not empty, so they reach Decide as the folder's name instead of turning into
  // repo_.
  EXPECT_FALSE(Allowed("git status", "  "));

  // Git LFS's standard filters run nothing of the repository's own.
  Git(repo_, {"config", "filter.lfs.clean", "git-lfs clean -- %f"});
  Git(repo_, {"config", "filter.lfs.smudge", "git-lfs smudge -- %f"});
  Git(repo_, {"config", "filter.lfs.process", "git-lfs filter-process"});
  EXPECT_TRUE(Allowed("git log"));
  // Setting the key again replaces its value, while smudge and process keep their standard ones.
  // One value that differs is enough to refuse.
  Git(repo_, {"config", "filter.lfs.clean", "./scripts/clean %f"});
  EXPECT_FALSE(Allowed("git log"));
  EXPECT_TRUE(Allowed("cat a.txt"));  // no git needed
  // The two standard filters left over are still accepted, so removing the one bad value restores
  // the approval.
  Git(repo_, {"config", "--unset", "filter.lfs.clean"});
  EXPECT_TRUE(Allowed("git log"));

  // Each row sets one key on a configuration that passes without it. Not every key names a
  // program: trace2.eventTarget makes git write events to a path, and a promisor remote lets it
  // fetch absent objects over the network. filter.x.smudge is refused even though its value is
  // plain `cat`.
  struct {
    std::string key, value;
  } runs[] = {
      {"diff.external", "./x"},   {"diff.foo.textconv", "./x"}, {"diff.foo.command", "./x"},
      {"gpg.program", "./x"},     {"gpg.ssh.program", "./x"},   {"trace2.eventTarget", "/tmp/t"},
      {"core.fsmonitor", "./x"},  {"remote.origin.promisor", "true"},
      {"filter.x.smudge", "cat"},
  };
  for (const auto& r : runs) {
    Git(repo_, {"config", r.key, r.value});
    EXPECT_FALSE(Allowed("git log")) << r.key;
    // Without this the next row would be refused because of the key before it.
    Git(repo_, {"config", "--unset", r.key});
  }
  // Shows that the loop left no key behind; a leftover would have made the later refusals prove
  // nothing.
  EXPECT_TRUE(Allowed("git log"));
}

// The reads that refresh the index are not approved while git would run a
// hook of the repository's for it; the reads that do not refresh it are.
TEST_F(GitReviewTest, AnIndexHookStopsTheReadsThatRefreshTheIndex) {
  // The refusals below mean something only if the repository starts without a hook.
  ASSERT_TRUE(indexHookFree(repo_));
  const std::string hook = repo_ + "/.git/hooks/post-index-change";
  ASSERT_TRUE(base::WriteFile(hook, "#!/bin/sh\ntouch ran\n", 0755).has_value());
  EXPECT_FALSE(Allowed("git status"));
  EXPECT_FALSE(Allowed("git diff"));
  // log reads commits and does not refresh the index, so the hook has no part in it.
  EXPECT_TRUE(Allowed("git log"));
  ASSERT_EQ(::chmod(hook.c_str(), 0644), 0);  // not executable: git skips it
  EXPECT_TRUE(Allowed("git status"));
  // A hooks folder of the repository's choosing (husky's) counts as a hook.
  Git(repo_, {"config", "core.hooksPath", ".husky"});
  // The hook file is still not executable, so this refusal comes from core.hooksPath alone. The
  // .husky folder was not even created; the setting itself is what counts.
  EXPECT_FALSE(Allowed("git status"));
  EXPECT_TRUE(Allowed("git show HEAD"));
  // The hook would have created this file in the work tree. Its absence shows that the reviewer's
  // own git calls did not set the hook off either.
  EXPECT_FALSE(base::Stat(repo_ + "/ran"));
}

// The setting sits in the user's global file, so reading the repository's own configuration would
// not find it. The value decides: a path names a program to run, while `true` asks for the monitor
// built into git.
TEST_F(GitReviewTest, GlobalFsmonitorProgramStopsEveryGitRead) {
  Git(repo_, {"config", "--global", "core.fsmonitor", "/usr/bin/watcher"});
  EXPECT_FALSE(Allowed("git log"));
  // rev-parse just prints a hash here, yet the configuration check applies to it as well.
  EXPECT_FALSE(Allowed("git rev-parse HEAD"));
  Git(repo_, {"config", "--global", "core.fsmonitor", "true"});
  EXPECT_TRUE(Allowed("git log"));
}

TEST_F(GitReviewTest, SubmodulesStopOnlyTheReadsThatEnterThem) {
  // A gitlink in the index is all it takes.
  std::string head = base::TrimSpace(Git(repo_, {"rev-parse", "HEAD"}));
  // Mode 160000 marks a gitlink. The entry points at the repository's own commit, and there is
  // neither a .gitmodules file nor a sub folder. The hash is trimmed first because a newline in it
  // would break the "mode,hash,path" argument.
  Git(repo_, {"update-index", "--add", "--cacheinfo", "160000," + head + ",sub"});
  EXPECT_TRUE(hasSubmodule(repo_));
  EXPECT_FALSE(Allowed("git status"));
  EXPECT_FALSE(Allowed("git diff"));
  EXPECT_FALSE(Allowed("git describe"));
  EXPECT_TRUE(Allowed("git log"));
  EXPECT_TRUE(Allowed("git show HEAD"));
}

// Git searches the parent folders for a repository, so this holds while root() is not inside one
// itself.
TEST_F(GitReviewTest, OutsideARepositoryGitFailsButPlainReadsPass) {
  std::string plain = root() + "/plain";
  ASSERT_TRUE(base::MkdirAll(plain, 0755));
  EXPECT_FALSE(Allowed("git status", plain));
  EXPECT_TRUE(Allowed("cat x", plain));
}

// ---- the inbox-read check ----

TEST(MailReadForms, Table) {
  // The command is matched byte for byte: a double space, a trailing space or a tab is enough to
  // fail. -all and -json may come in either order but once each, and for `read` the flag goes
  // before the number. Numbers of nine digits pass and ten fail.
  struct {
    std::string command;
    bool pass;
  } cases[] = {
      {"quillmoor inbox", true},
      {"quillmoor inbox -all", true},
      {"quillmoor inbox -json -all", true},
      {"quillmoor inbox -all -json", true},
      {"quillmoor inbox read 12", true},
      {"quillmoor inbox read -json 12", true},
      {"quillmoor inbox read 123456789", true},
      {"quillmoor inbox read 1234567890", false},
      {"quillmoor inbox read", false},
      {"quillmoor inbox read 1 2", false},
      {"quillmoor inbox read 12 -json", false},
      {"quillmoor inbox read -all", false},
      {"quillmoor inbox -all -all", false},
      {"quillmoor  inbox", false},
      {"quillmoor inbox ", false},
      {"quillmoor inbox\t-all", false},
      {"./quillmoor inbox", false},
      {"X=1 quillmoor inbox", false},
      {"quillmoor inbox -wait", false},
      {"quillmoor inbox -follow", false},
      {"quillmoor msg send x hi", false},
      {"quillmoor inbox | sh", false},
      {"quillmoor inbox; rm x", false},
      {"quillmoor \"inbox\"", false},
      {"quillmoor inbox r\xc3\xa9", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mailReadCommand(c.command), c.pass) << c.command;
  EXPECT_TRUE(namesQuillmoor("Quillmoor.PS1"));
  // Windows drops dots and spaces at the end of a file name, so such a spelling can reach the same
  // file.
  EXPECT_TRUE(namesQuillmoor("quillmoor. . "));
  EXPECT_FALSE(namesQuillmoor("quillmoorx"));
}

// The program and the working folder lie apart, so work_ starts out empty and the PATH alone leads
// to exe_.
class MailReadTest : public ::testing::Test {
 protected:
  MailReadTest() {
    exe_ = Exec(state_.root() + "/app/quillmoor");
    work_ = state_.root() + "/work";
    base::MkdirAll(work_, 0755);
  }
  std::string Exec(const std::string& path) {
    base::MkdirAll(base::DirName(path), 0755);
    // A mode given at creation can be narrowed by the umask; the chmod that follows sets the
    // executable bits outright.
    base::WriteFile(path, "#!/bin/sh\n", 0755);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The command is fixed to a form that passes, so a changed verdict comes from the PATH or the
  // folder.
  bool Allowed(const std::string& path, const std::string& dir = "") {
    return MailRead("Bash", bash("quillmoor inbox -all"), dir.empty() ? work_ : dir, path, exe_)
        .Allow;
  }
  testsupport::TempState state_;
  std::string exe_, work_;
};

TEST_F(MailReadTest, ThePathMustLeadToThisProgram) {
  const std::string app = base::DirName(exe_);
  // An entry without the program is passed over. This relies on the machine having no quillmoor in
  // /usr/bin.
  Decision d = MailRead("Bash", bash("quillmoor inbox read 3"), work_, "/usr/bin:" + app, exe_);
  EXPECT_TRUE(d.Allow);
  EXPECT_EQ(d.Reason, "allow: reading Quillmoor mail");
  // A link to it earlier on the PATH.
  const std::string links = state_.root() + "/links";
  base::MkdirAll(links, 0755);
  ASSERT_EQ(::symlink(exe_.c_str(), (links + "/quillmoor").c_str()), 0);
  // The program's own folder is not on this PATH, so the approval comes from following the link to
  // exe_.
  EXPECT_TRUE(Allowed(links + ":/usr/bin"));
  // Another program of that name first, in another folder.
  const std::string other = Exec(state_.root() + "/other/quillmoor");
  // The first match decides; the right program further along does not make up for it.
  EXPECT_FALSE(Allowed(base::DirName(other) + ":" + app));
  // Shells differ on whether they expand ~ inside a PATH, so such an entry ends in refusal
  // although app comes after it.
  EXPECT_FALSE(Allowed("~/bin:" + app));
  EXPECT_FALSE(Allowed("/usr/bin"));
  // "." is looked in like any entry and passed over when it has none.
  EXPECT_TRUE(Allowed(".:" + app));
  // With no executable path there is nothing to compare the match with.
  EXPECT_FALSE(MailRead("Bash", bash("quillmoor inbox"), work_, app, "").Allow);
  EXPECT_FALSE(MailRead("Read", bash("quillmoor inbox"), work_, app, exe_).Allow);
}

TEST_F(MailReadTest, TheFolderMustHoldNothingThatCouldStandForIt) {
  const std::string app = base::DirName(exe_);
  EXPECT_TRUE(Allowed(app));
  // The file is not executable, yet its name alone stops the approval.
  base::WriteFile(work_ + "/quillmoor.ps1", "x");
  EXPECT_FALSE(Allowed(app));
  ::unlink((work_ + "/quillmoor.ps1").c_str());
  // The .ps1 file is gone by now, so the refusal comes from this entry: a folder counts too, and
  // so does another letter case.
  base::MkdirAll(work_ + "/Quillmoor", 0755);
  EXPECT_FALSE(Allowed(app));
  EXPECT_FALSE(Allowed(app, "relative/dir"));
  // A folder that cannot be listed cannot be shown to hold nothing, so it is refused.
  EXPECT_FALSE(Allowed(app, state_.root() + "/missing"));
}

TEST(MailEnvFromTest, LastPathWins) {
  // PATHX shows that the whole name is compared and not a prefix; /b replaces the earlier /a.
  MailEnv m = MailEnvFrom({"PATH=/a", "HOME=/h", "PATHX=/x", "PATH=/b"}, "/exe");
  EXPECT_EQ(m.Path, "/b");
  EXPECT_EQ(m.Exe, "/exe");
  EXPECT_EQ(MailEnvFrom({"HOME=/h"}, "/e").Path, "");
}

}  // namespace
}  // namespace quillmoor::review

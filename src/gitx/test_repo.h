// Test helpers: real git repositories in temporary folders, and fake git
// programs on a private PATH.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/lookpath.h"
#include "base/text.h"
#include "gitx/run.h"
#include "testsupport/temp_state.h"

namespace quillmoor::gitx::testing {

// Runs git in dir as the user would at a terminal, with whatever programs
// the repository names (a clone's upload-pack, git submodule): the setup of
// a test, not a run of the instance's, which would be confined.
inline base::Result<std::string> RunAsUser(const std::string& dir,
                                           std::vector<std::string> args) {
  Buffer out;
  RunResult r = RunToEnv(
      {.dir = dir, .out = &out, .args = std::move(args), .accepted_programs = true});
  if (!r.ok()) return base::Unexpected(r.err);
  return out.String();
}

// Runs git in dir for a test's own setup, and fails the test when it fails.
// The output comes back trimmed.
inline std::string RunGit(const std::string& dir, std::vector<std::string> args) {
  auto r = RunAsUser(dir, std::move(args));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? base::TrimSpace(*r) : "";
}

// Makes dir a repository on branch main whose one commit holds file (a path
// inside dir) with data, committed under a fixed test identity.
inline void InitWithOneCommit(const std::string& dir, const std::string& file,
                              const std::string& data) {
  RunGit(dir, {"init", "-q", "-b", "main"});
  const std::string path = dir + "/" + file;
  EXPECT_TRUE(base::MkdirAll(base::DirName(path), 0755).has_value());
  EXPECT_TRUE(base::WriteFile(path, data).has_value());
  RunGit(dir, {"add", "-A"});
  RunGit(dir, {"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q",
               "-m", "first"});
}

// A temporary state (HOME and XDG_CONFIG_HOME) with a fixed git identity.
class RepoTest : public ::testing::Test {
 protected:
  RepoTest() {
    ::setenv("GIT_AUTHOR_NAME", "Test", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "test@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Test", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "test@example.invalid", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }

  // Runs git in dir and fails the test when it fails.
  std::string Git(const std::string& dir, std::vector<std::string> args) {
    auto r = RunAsUser(dir, args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : "";
  }
  // A new repository (branch main) under the temporary folder.
  std::string NewRepo(const std::string& name = "repo") {
    std::string dir = state_.root() + "/" + name;
    EXPECT_TRUE(base::MkdirAll(dir, 0755).has_value());
    Git(dir, {"init", "-q", "-b", "main"});
    return dir;
  }
  std::string Write(const std::string& path, const std::string& data) {
    EXPECT_TRUE(base::MkdirAll(base::DirName(path), 0755).has_value());
    EXPECT_TRUE(base::WriteFile(path, data).has_value());
    return path;
  }
  void Commit(const std::string& dir, const std::string& msg = "c") {
    Git(dir, {"add", "-A"});
    Git(dir, {"commit", "-q", "-m", msg});
  }
  const std::string& root() const { return state_.root(); }

  testsupport::TempState state_;
};

// Puts a folder holding a fake `git` (a shell script) first on PATH for the
// test's life; the real git stays reachable as $REAL_GIT.
class FakeGit {
 public:
  FakeGit(const std::string& folder, const std::string& script) {
    old_path_ = base::Getenv("PATH");
    if (auto real = base::LookPath("git"); real && base::Getenv("REAL_GIT").empty()) {
      ::setenv("REAL_GIT", real->c_str(), 1);
    }
    base::MkdirAll(folder, 0755);
    std::string path = folder + "/git";
    base::WriteFile(path, "#!/bin/sh\n" + script, 0755);
    ::chmod(path.c_str(), 0755);
    ::setenv("PATH", (folder + ":" + old_path_).c_str(), 1);
  }
  ~FakeGit() { ::setenv("PATH", old_path_.c_str(), 1); }

 private:
  std::string old_path_;
};

}  // namespace quillmoor::gitx::testing

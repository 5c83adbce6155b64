// For tests: runs the built quillmoor as a user would, in a private home and
// state folder, and collects what it printed and how it ended. Header-only,
// used by the process tests of this folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "proctree/process.h"
#include "testsupport/temp_state.h"

namespace quillmoor::cmd::testing {

// The executable under test: $QM_BUILD_DIR/quillmoor.
inline std::string QuillmoorPath() {
  std::string dir = base::Getenv("QM_BUILD_DIR");
  return (dir.empty() ? std::string(".") : dir) + "/quillmoor";
}

struct Ran {
  int status = -1;  // the exit status; 128+n for a signal
  std::string out, err;
};

// A started quillmoor whose outputs go to files, read when asked.
class Started {
 public:
  // wrapper, when given, is a program (full path first) that runs quillmoor.
  // program, when given, is the quillmoor to run instead of the built one.
  Started(std::vector<std::string> args, std::vector<std::string> env, std::string dir,
          std::string outdir, std::vector<std::string> wrapper = {}, std::string program = "")
      : outdir_(std::move(outdir)) {
    base::UniqueFd out(
        ::open((outdir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::UniqueFd err(
        ::open((outdir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::string path = program.empty() ? QuillmoorPath() : program;
    args.insert(args.begin(), "quillmoor");
    if (!wrapper.empty()) {
      args.front() = path;
      path = wrapper.front();
      args.insert(args.begin(), wrapper.begin(), wrapper.end());
    }
    proctree::Command cmd{.path = path,
                          .args = std::move(args),
                          .env = std::move(env),
                          .dir = std::move(dir),
                          .stdout_fd = out.get(),
                          .stderr_fd = err.get()};
    auto p = proctree::Spawn(cmd);
    if (p) proc_ = std::move(*p);
  }
  ~Started() {
    if (proc_.Valid() && !proc_.Reaped()) {
      (void)proc_.SendSignal(SIGKILL);
      (void)proc_.Wait();
    }
    (void)base::RemoveAll(outdir_);
  }
  bool Valid() const { return proc_.Valid(); }
  pid_t Pid() const { return proc_.Pid(); }
  std::string Out() const { return base::ReadFile(outdir_ + "/out").value_or(""); }
  std::string Err() const { return base::ReadFile(outdir_ + "/err").value_or(""); }
  void Signal(int sig) { (void)proc_.SendSignal(sig); }
  // Waits for the end (at most d); the exit status, or nullopt when still running.
  std::optional<int> Wait(std::chrono::seconds d = std::chrono::seconds(60)) {
    auto ws = proc_.WaitFor(d);
    if (!ws) return std::nullopt;
    if (WIFEXITED(*ws)) return WEXITSTATUS(*ws);
    return 128 + WTERMSIG(*ws);
  }
  // Waits until the standard output holds text (false when the process ends
  // or a minute passes first).
  bool WaitForOut(const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      if (Out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Out().find(text) != std::string::npos;
  }

 private:
  std::string outdir_;
  proctree::Process proc_;
};

// A private user: HOME and XDG_CONFIG_HOME in a fresh folder, a working
// folder inside it, and the environment quillmoor runs with.
class User {
 public:
  User() {
    work_ = state_.root() + "/work";
    (void)base::MkdirAll(work_, 0755);
  }
  const testsupport::TempState& state() const { return state_; }
  const std::string& work() const { return work_; }
  // extra entries replace the defaults of the same name.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {"HOME=" + state_.home(), "XDG_CONFIG_HOME=" + state_.config(),
                                    "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    for (const auto& e : extra) {
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& d) { return d.starts_with(name); });
      env.push_back(e);
    }
    return env;
  }
  std::unique_ptr<Started> Start(std::vector<std::string> args,
                                 const std::vector<std::string>& extra = {},
                                 std::string dir = "") const {
    std::string outdir = testsupport::MakeTempDir("qmrun");
    return std::make_unique<Started>(std::move(args), Env(extra), dir.empty() ? work_ : dir, outdir,
                                     std::vector<std::string>{}, program_);
  }
  // Runs this quillmoor (a copy a test may have replaced) from now on.
  void UseProgram(std::string path) { program_ = std::move(path); }
  Ran Run(std::vector<std::string> args, const std::vector<std::string>& extra = {},
          std::string dir = "") const {
    auto s = Start(std::move(args), extra, std::move(dir));
    Ran r;
    auto st = s->Wait();
    r.status = st.value_or(-1);
    r.out = s->Out();
    r.err = s->Err();
    return r;
  }

 private:
  testsupport::TempState state_;
  std::string work_;
  std::string program_;
};

}  // namespace quillmoor::cmd::testing

// Sign-in state, the browser sign-in, sign-out, and installing gh.
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/lookpath.h"
#include "base/text.h"
#include "ghcli/ghcli.h"
#include "gitx/run.h"

namespace quillmoor::ghcli {

std::vector<std::string> childEnv(const std::vector<std::string>& extra);  // run.cpp

namespace {

constexpr size_t kLoginLineCap = size_t{64} << 10;
constexpr size_t kInstallCap = size_t{4} << 20;

struct InstallerRow {
  std::string_view manager;
  std::vector<std::string> command;
};

const std::vector<InstallerRow>& installerTable() {
  static const auto* rows = new std::vector<InstallerRow>{
      {"winget",
       {"winget", "install", "--id", "GitHub.cli", "--silent", "--accept-package-agreements",
        "--accept-source-agreements"}},
      {"brew", {"brew", "install", "gh"}},
      {"apt-get", {"apt-get", "install", "-y", "gh"}},
      {"dnf", {"dnf", "install", "-y", "gh"}},
      {"pacman", {"pacman", "-S", "--noconfirm", "gh"}},
      {"apk", {"apk", "add", "gh"}},
  };
  return *rows;
}

// The status and sign-out need a working tree; a blank one is this program's.
std::string dirOrHere(const std::string& dir) {
  if (!base::TrimSpace(dir).empty()) return dir;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) != nullptr) return buf;
  return ".";
}

// Hands gh's standard error to the sign-in's report line by line, as it comes.
class LoginLines : public gitx::Output {
 public:
  explicit LoginLines(const std::function<void(const LoginEvent&)>& report) : report_(report) {}
  void Write(std::string_view b) override {
    for (char ch : b) {
      if (ch == '\n') {
        flush();
      } else if (line_.size() < kLoginLineCap) {
        line_.push_back(ch);
      }
    }
  }
  const std::string& String() const override { return none_; }
  // The last line when gh ended without a line feed.
  void Finish() { flush(); }

 private:
  void flush() {
    std::string line = std::move(line_);
    line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return;
    LoginEvent ev;
    ev.Line = Mask(line);
    static constexpr std::string_view kCodeMark = "one-time code: ";
    auto at = line.find(kCodeMark);
    if (at != std::string::npos) ev.Code = base::TrimSpace(line.substr(at + kCodeMark.size()));
    if (report_) report_(ev);
  }

  const std::function<void(const LoginEvent&)>& report_;
  std::string line_;
  std::string none_;
};

// Standard output the sign-in does not read.
class Discard : public gitx::Output {
 public:
  void Write(std::string_view) override {}
  const std::string& String() const override { return none_; }

 private:
  std::string none_;
};

}  // namespace

base::Result<AuthStatus> Runner::GetAuthStatus(const std::string& dir) const {
  auto r = RunCapture({}, opts_.limits.query, dirOrHere(dir), std::nullopt,
                      {"auth", "status", "--hostname", std::string(kGitHubHost)});
  AuthStatus st;
  if (!r) {
    const std::string& t = r.error().Text();
    if (t.find("not logged into") != std::string::npos ||
        t.find("You are not logged") != std::string::npos) {
      return st;
    }
    return base::Unexpected(r.error());
  }
  static const RE2 kLoggedIn(R"(Logged in to (\S+) (?:as|account) (\S+))");
  for (const std::string& raw : base::Split(r->out + r->err, "\n")) {
    std::string line = base::TrimSpace(raw);
    std::string host, account;
    if (RE2::PartialMatch(line, kLoggedIn, &host, &account)) {
      st.LoggedIn = true;
      st.Host = host;
      st.Account = account;
    }
  }
  return st;
}

base::Status Runner::Login(std::stop_token stop,
                           const std::function<void(const LoginEvent&)>& report) const {
  auto fail = [&](base::Error err) {
    if (report) {
      LoginEvent ev;
      ev.Err = err.Text();
      report(ev);
    }
    return base::Status(base::Unexpected(std::move(err)));
  };
  auto program = base::LookPath(opts_.program);
  if (!program) return fail(base::Errorf("gh auth login: could not start: {}", program.error()));
  gitx::ChildRequest child;
  child.ctx.stop = stop;
  child.deadline = std::chrono::steady_clock::now() + opts_.limits.login;
  child.cmd.path = *program;
  child.cmd.args = {
      "gh",    "auth", "login", "--hostname", std::string(kGitHubHost), "--git-protocol",
      "https", "--web"};
  // An empty GH_PROMPT_DISABLED lets gh ask its one question: Enter, which the
  // line feed on standard input answers.
  child.cmd.env = childEnv({"GH_PROMPT_DISABLED=", "GH_NO_UPDATE_NOTIFIER=1"});
  child.input = "\n";
  Discard out;
  LoginLines lines(report);
  child.out = &out;
  child.err = &lines;
  gitx::ChildResult r = gitx::RunChild(child);
  lines.Finish();
  if (!r.started) {
    return fail(base::Errorf("gh auth login: could not start: {}", r.start_err));
  }
  const int st = r.status;
  if (!r.killed && WIFEXITED(st) && WEXITSTATUS(st) == 0) {
    if (report) {
      LoginEvent ev;
      ev.Done = true;
      report(ev);
    }
    return {};
  }
  if (r.deadline_passed && !stop.stop_requested()) {
    return fail(base::Error::Wrap(
        fmt::format("gh auth login: gave up after {} -- the code may have expired; try again",
                    base::FormatDuration(opts_.limits.login)),
        base::kErrDeadline));
  }
  return fail(base::Errorf("gh auth login: {}", gitx::FailureError(st)));
}

base::Status Runner::Logout(const std::string& dir) const {
  auto r = RunCapture({}, opts_.limits.query, dirOrHere(dir), std::nullopt,
                      {"auth", "logout", "--hostname", std::string(kGitHubHost), "--yes"});
  if (!r) return base::Unexpected(r.error());
  return {};
}

Installer Runner::DetectInstaller() const {
  Installer in;
  in.URL = std::string(kDownloadURL);
  for (const InstallerRow& row : installerTable()) {
    bool found = opts_.install_path.empty()
                     ? base::LookPath(row.manager).has_value()
                     : base::LookPathIn(row.manager, opts_.install_path).has_value();
    if (found) {
      in.Manager = std::string(row.manager);
      in.Command = row.command;
      return in;
    }
  }
  return in;
}

base::Status Runner::TryInstall(std::stop_token stop, const std::string& manager,
                                const std::vector<std::string>& command, const std::string& url,
                                const std::function<void(const std::string&)>& report) const {
  if (command.empty()) {
    return base::Unexpected(base::Error::New(
        fmt::format("no package manager was found to install gh with; get it from {}", url)));
  }
  auto program = opts_.install_path.empty() ? base::LookPath(command[0])
                                            : base::LookPathIn(command[0], opts_.install_path);
  if (!program) {
    return base::Unexpected(base::Errorf("could not start {}: {}", command[0], program.error()));
  }
  gitx::ChildRequest child;
  child.ctx.stop = stop;
  child.deadline = std::chrono::steady_clock::now() + opts_.limits.install;
  child.cmd.path = *program;
  child.cmd.args = command;
  child.cmd.env = childEnv({});
  gitx::HeadWriter both(kInstallCap);
  child.out = &both;
  child.err = &both;
  gitx::ChildResult r = gitx::RunChild(child);
  if (!r.started) {
    return base::Unexpected(base::Errorf("could not start {}: {}", command[0], r.start_err));
  }
  for (const std::string& line : base::Split(CleanProgress(both.String()), "\n")) {
    if (!base::TrimSpace(line).empty() && report) report(Mask(line));
  }
  const int st = r.status;
  if (!r.killed && WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  if (r.deadline_passed && !stop.stop_requested()) {
    return base::Unexpected(base::Error::Wrap(
        fmt::format("{}: gave up after {}", manager, base::FormatDuration(opts_.limits.install)),
        base::kErrDeadline));
  }
  return base::Unexpected(base::Errorf("{}: {}", manager, gitx::FailureError(st)));
}

}  // namespace quillmoor::ghcli

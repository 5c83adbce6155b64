// The one way this program reaches GitHub: the GitHub command-line tool `gh`,
// run as a child program with an argument list (never through a shell), in a
// named working tree, with prompts, update notices and pagers off and a time
// limit per call. Its JSON answers are read into plain records; failures are
// whole sentences that begin with "gh" and the command's label ("gh pr list:
// gave up after 30s"), cut to a few lines and with anything shaped like a
// credential masked, so a window can show them as they are.
//
//   ghcli::Runner gh;                       // the product's limits
//   auto prs = gh.ListPRs(dir, "", 0);      // 30 open pull requests
//   if (!prs) notify(prs.error().Text());
//
// A Runner keeps no state between calls (only its limits), so one may serve
// many tasks at once. Item numbers and texts are separate arguments; bodies
// travel on standard input (`--body-file -`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace quillmoor::ghcli {

using Duration = std::chrono::nanoseconds;

struct Actor {
  std::string login;
};

struct Comment {
  Actor author;
  std::string body;
  std::string createdAt;
  std::string url;
};

struct PR {
  int64_t number = 0;
  std::string title, body, state;
  bool isDraft = false;
  Actor author;
  std::string url, headRefName, baseRefName, createdAt, updatedAt;
  std::vector<Comment> comments;  // filled by a view only
};

struct Issue {
  int64_t number = 0;
  std::string title, body, state;
  Actor author;
  std::string url, createdAt, updatedAt;
  std::vector<Comment> comments;
};

struct Check {
  std::string name, state, bucket, link, workflow;
};

struct WorkflowRun {
  int64_t databaseId = 0;
  std::string workflowName, displayTitle, status, conclusion, event, headBranch, url, createdAt,
      updatedAt;
};

struct Summary {
  int64_t pending = 0, passing = 0, failing = 0;
  std::string overall;  // "pending", "failing", "passing", "none"; empty when never summarised
};

// Whether gh is signed in, and as whom.
struct AuthStatus {
  bool LoggedIn = false;
  std::string Host, Account;
};

// One report of a running sign-in: a line (with the one-time code when the
// line carries it), the good end, or the failure.
struct LoginEvent {
  std::string Code, Line;
  bool Done = false;
  std::string Err;
};

// A package manager that can install gh; Manager and Command are empty when
// none was found, URL (gh's download page) is always set.
struct Installer {
  std::string Manager;
  std::vector<std::string> Command;
  std::string URL;
};

// GitHub's public host and the pages the texts point people at.
inline constexpr std::string_view kGitHubHost = "github.com";
inline constexpr std::string_view kDownloadURL = "https://cli.github.com/";
inline constexpr std::string_view kDeviceURL = "https://github.com/login/device";

struct Limits {
  Duration query = std::chrono::seconds(30);       // queries, status, sign-out
  Duration visibility = std::chrono::seconds(10);  // the repository's visibility
  Duration install = std::chrono::minutes(5);
  Duration login = std::chrono::minutes(10);
};

// What every call runs: `program` looked up on the PATH ("gh"; tests name a
// stand-in), with these limits.
struct Options {
  std::string program = "gh";
  Limits limits{};
  // Where the install commands' programs are looked up; empty: PATH.
  std::string install_path{};
};

class Runner {
 public:
  Runner() = default;
  explicit Runner(Options o) : opts_(std::move(o)) {}
  const Options& options() const { return opts_; }

  // ---- Queries (dir: the working tree gh runs in) ----
  base::Result<std::vector<PR>> ListPRs(const std::string& dir, const std::string& state,
                                        int limit) const;
  base::Result<PR> ViewPR(const std::string& dir, int64_t number) const;
  // The pull request of the checked-out branch; nullopt when it has none.
  base::Result<std::optional<PR>> CurrentPR(const std::string& dir) const;
  base::Result<PR> CreatePR(const std::string& dir, const std::string& title,
                            const std::string& body, const std::string& base, bool draft) const;
  base::Result<Comment> CommentPR(const std::string& dir, int64_t number,
                                  const std::string& body) const;
  base::Result<std::vector<Issue>> ListIssues(const std::string& dir, const std::string& state,
                                              int limit) const;
  base::Result<Issue> ViewIssue(const std::string& dir, int64_t number) const;
  base::Result<Issue> CreateIssue(const std::string& dir, const std::string& title,
                                  const std::string& body) const;
  base::Result<Comment> CommentIssue(const std::string& dir, int64_t number,
                                     const std::string& body) const;
  base::Result<std::vector<Check>> PRChecks(const std::string& dir, int64_t number) const;
  base::Result<std::vector<WorkflowRun>> ListRuns(const std::string& dir, const std::string& branch,
                                                  int limit) const;
  // "public", "private" or "internal", trimmed and lower-cased. A stop
  // request ends the query at once.
  base::Result<std::string> Visibility(const std::string& dir, std::stop_token stop = {}) const;
  // Whether a program of the runner's name is found on the search path.
  bool Installed() const;

  // ---- Sign-in and installation ----
  // Not being signed in is an answer, not an error. A blank dir means this
  // program's current folder.
  base::Result<AuthStatus> GetAuthStatus(const std::string& dir) const;
  // gh's browser sign-in (device flow). report, when set, hears each line
  // and the code, then Done or Err, on the caller's thread and in order.
  base::Status Login(std::stop_token stop,
                     const std::function<void(const LoginEvent&)>& report) const;
  base::Status Logout(const std::string& dir) const;
  Installer DetectInstaller() const;
  // Runs the installer's command; report hears each cleaned output line once
  // the command has ended.
  base::Status TryInstall(std::stop_token stop, const std::string& manager,
                          const std::vector<std::string>& command, const std::string& url,
                          const std::function<void(const std::string&)>& report) const;

  // ---- The runner (exposed for the sign-in and tests) ----
  struct Captured {
    std::string out, err;
  };
  // runCapture: gh with args in dir under limit, input on standard input.
  base::Result<Captured> RunCapture(std::stop_token stop, Duration limit, const std::string& dir,
                                    const std::optional<std::string>& input,
                                    const std::vector<std::string>& args) const;

 private:
  base::Result<std::string> runWithStdin(const std::string& dir, const std::string& text,
                                         const std::vector<std::string>& args) const;
  base::Result<base::Json> runJSON(const std::string& dir,
                                   const std::vector<std::string>& args) const;
  // `gh <kind> comment <number>` with body on standard input.
  base::Result<Comment> commentOn(const std::string& dir, const char* kind, int64_t number,
                                  const std::string& body) const;

  Options opts_;
};

// limitOrDefault: 0 or less means 30.
int LimitOrDefault(int n);
// The command's label: at most two leading words before the first that
// begins with "-" ("pr view", "auth status").
std::string Label(const std::vector<std::string>& args);
// The number after the last "/" of a created item's printed address; 0 when
// there is none.
int64_t NumberFromURL(const std::string& text);
// An error that says no pull request or issue was found.
bool IsNoneFound(const base::Error& err);
Summary Summarize(const std::vector<Check>& checks);
// Install output with progress redraws reduced to their last state and blank
// lines dropped.
std::string CleanProgress(std::string_view text);
// Masks anything shaped like a credential in a text gh printed, before it is
// logged or shown.
std::string Mask(std::string_view text);

// The records as windows receive them: exactly gh's keys.
base::Json ToJSON(const Actor& a);
base::Json ToJSON(const Comment& c);
base::Json ToJSON(const PR& p);
base::Json ToJSON(const Issue& i);
base::Json ToJSON(const Check& c);
base::Json ToJSON(const WorkflowRun& r);
base::Json ToJSON(const Summary& s);

}  // namespace quillmoor::ghcli

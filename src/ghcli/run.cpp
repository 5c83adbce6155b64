// The runner under every gh call, and the texts its failures are made of.
#include "gitx/run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/fs.h"
#include "base/json.h"
#include "base/lookpath.h"
#include "base/text.h"
#include "ghcli/ghcli.h"
#include "proctree/process.h"
#include "scrub/scrub.h"

// Runs gh as a child process and turns its exit, output and time limit into either captured text
// or an error. RunCapture does the work for each call; runJSON and runWithStdin wrap it with the
// query limit and differ in whether they parse the output or feed the input. The small text
// helpers serve both sides: Label and Mask shape the error texts, and IsNoneFound later reads
// those texts to recognise an empty answer.
extern char** environ;

namespace quillmoor::ghcli {

namespace {

constexpr size_t kOutCap = size_t{16} << 20;  // a JSON answer larger than this is cut
// One MiB, or 1048576 bytes, for what gh writes to standard error.
constexpr size_t kErrCap = size_t{1} << 20;

// An entry without "=" is its own name.
std::string entryName(std::string_view entry) {
  auto eq = entry.find('=');
  return std::string(eq == std::string_view::npos ? entry : entry.substr(0, eq));
}

}  // namespace

// The system's environment followed by extra entries; for each name only its
// last entry is kept, so an entry given later wins over an inherited one.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  for (char** e = environ; e && *e; ++e) all.emplace_back(*e);
  all.insert(all.end(), extra.begin(), extra.end());
  std::map<std::string, size_t> last;
  // Later indexes overwrite earlier ones. If PATH stands at 3 and again at 40, the map holds 40
  // and the loop below skips entry 3.
  for (size_t i = 0; i < all.size(); ++i) last[entryName(all[i])] = i;
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); ++i) {
    if (last[entryName(all[i])] == i) out.push_back(std::move(all[i]));
  }
  return out;
}

std::string Mask(std::string_view text) {
  // Built once on first use and then shared by all calls; C++ makes that first construction
  // thread-safe.
  static const scrub::Scrubber scrubber;
  return scrubber.Scrub(text).Text;
}

int LimitOrDefault(int n) { return n <= 0 ? 30 : n; }

// Stops at the first flag or after two words, so "pr view 12 --json" becomes "pr view" and titles
// or numbers stay out of error texts.
std::string Label(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (const std::string& a : args) {
    if (base::HasPrefix(a, "-") || words.size() >= 2) break;
    words.push_back(a);
  }
  return base::Join(words, " ");
}

// Reads the digits after the last slash, so a text ending in "/pull/12" and a newline gives 12.
// Zero means that no number was found.
int64_t NumberFromURL(const std::string& text) {
  std::string t = base::TrimSpace(text);
  auto slash = t.rfind('/');
  if (slash == std::string::npos) return 0;
  int64_t n = 0;
  if (!base::ParseInt(t.substr(slash + 1), &n)) return 0;
  return n;
}

// Works on gh's wording, not on an exit code, so it relies on RunCapture keeping gh's message in
// the error text.
bool IsNoneFound(const base::Error& err) {
  if (!err) return false;
  std::string t = base::ToLowerASCII(err.Text());
  return t.find("no pull requests found") != std::string::npos ||
         t.find("no issues found") != std::string::npos;
}

std::string CleanProgress(std::string_view text) { return gitx::CleanProgress(text); }

bool Runner::Installed() const { return base::LookPath(opts_.program).has_value(); }

base::Result<Runner::Captured> Runner::RunCapture(std::stop_token stop, Duration limit,
                                                  const std::string& dir,
                                                  const std::optional<std::string>& input,
                                                  const std::vector<std::string>& args) const {
  const std::string label = Label(args);
  // A blank directory is refused before anything is started.
  if (base::TrimSpace(dir).empty()) {
    return base::Unexpected(
        base::Error::New(fmt::format("gh {}: no working tree was named", label)));
  }
  // Keeps at most six lines of the detail and masks them before they enter the error; the cause is
  // wrapped so that callers can still examine it.
  auto fail = [&](std::string detail, base::Error cause) {
    return base::Unexpected(base::Error::Wrap(
        fmt::format("gh {}: {}", label, Mask(gitx::FirstLines(detail, 6))), std::move(cause)));
  };
  auto program = base::LookPath(opts_.program);
  if (!program) return fail(program.error().Text(), program.error());

  gitx::ChildRequest child;
  child.ctx.stop = stop;
  child.deadline = std::chrono::steady_clock::now() + limit;
  child.cmd.path = *program;
  // The child's own name comes first by convention; the program that runs is the path found above.
  child.cmd.args = {"gh"};
  child.cmd.args.insert(child.cmd.args.end(), args.begin(), args.end());
  // These entries follow the inherited ones and so replace them. Prompts are off because nobody is
  // there to answer, and the empty pager settings keep output from going through a pager.
  child.cmd.env =
      childEnv({"GH_PROMPT_DISABLED=1", "GH_NO_UPDATE_NOTIFIER=1", "GH_PAGER=", "PAGER="});
  child.cmd.dir = dir;
  child.input = input;
  gitx::HeadWriter out(kOutCap), err(kErrCap);
  child.out = &out;
  child.err = &err;
  gitx::ChildResult r = gitx::RunChild(child);
  if (!r.started) return fail(r.start_err.Text(), r.start_err);
  const int st = r.status;
  // WIFEXITED must hold before WEXITSTATUS means anything. This test precedes the deadline test,
  // so a child that finished with 0 and was not killed succeeds even if the deadline has passed.
  if (!r.killed && WIFEXITED(st) && WEXITSTATUS(st) == 0) {
    return Captured{out.String(), err.String()};
  }
  if (r.deadline_passed) {
    return base::Unexpected(base::Error::Wrap(
        fmt::format("gh {}: gave up after {}", label, base::FormatDuration(limit)),
        base::kErrDeadline));
  }
  // Standard error is preferred, then standard output, then a description of the exit status, so
  // the message has some detail even when gh printed nothing.
  std::string detail = base::TrimSpace(err.String());
  if (detail.empty()) detail = base::TrimSpace(out.String());
  if (detail.empty()) detail = proctree::ExitText(st);
  return fail(detail, gitx::FailureError(st));
}

base::Result<base::Json> Runner::runJSON(const std::string& dir,
                                         const std::vector<std::string>& args) const {
  // The empty stop token means that only the query limit can end this call early.
  auto r = RunCapture({}, opts_.limits.query, dir, std::nullopt, args);
  if (!r) return base::Unexpected(r.error());
  auto v = base::Parse(r->out);
  if (!v) {
    return base::Unexpected(
        base::Errorf("gh {}: could not read its answer: {}", Label(args), v.error()));
  }
  return std::move(*v);
}

base::Result<std::string> Runner::runWithStdin(const std::string& dir, const std::string& text,
                                               const std::vector<std::string>& args) const {
  auto r = RunCapture({}, opts_.limits.query, dir, text, args);
  if (!r) return base::Unexpected(r.error());
  // The output is not trimmed here; NumberFromURL does that for itself.
  return std::move(r->out);
}

}  // namespace quillmoor::ghcli

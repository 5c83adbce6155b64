/*
 * Builds and runs the network commands for the checked-out branch and explains their failures.
 * Push and Pull first ask git about the branch and its upstream and refuse early where there is
 * nothing to work on, then add submodule options only where the configuration is silent. Commands
 * go through runNetwork, which masks credentials in output and errors alike. Only after a failure
 * are the error text or the repository's state examined for a clearer refusal; a failure that fits
 * none comes back in git's own words. Nothing is remembered between calls.
 */
#include "gitx/remote.h"

#include <fmt/format.h>

#include "base/text.h"
#include "gitx/commit.h"
#include "gitx/queries.h"
#include "gitx/run.h"
#include "gitx/status.h"
#include "gitx/worktree.h"

namespace quillmoor::gitx {

namespace {

const char* const kDetached =
    "no branch is checked out here (a detached HEAD), so there is nothing to push or pull; check "
    "out a branch first";

// A probe of one setting: its value, or nullopt when it is not set (or git failed).
std::optional<std::string> configValue(const std::string& dir, const std::string& key) {
  // A key set to an empty value gives an empty string, not nullopt, so callers that test only for
  // presence count it as set.
  auto out = RunCapture({}, kQueryLimit, dir, {"config", "--get", key});
  if (!out) return std::nullopt;
  return base::TrimSpace(*out);
}

// The network runner with any credentials in addresses kept out of the
// text handed back; a failure keeps its kind underneath.
base::Result<std::string> runNetwork(const std::string& dir, std::vector<std::string> args) {
  auto r = RunVerbose(dir, std::move(args));
  if (r) return HideURLCredentials(*r);
  std::string shown = HideURLCredentials(r.error().Text());
  // An error whose text needed no masking goes back as it is, without another layer around it.
  if (shown == r.error().Text()) return r;
  return base::Unexpected(base::Error::Wrap(std::move(shown), r.error()));
}

bool contains(const base::Error& e, std::string_view what) {
  return e.Text().find(what) != std::string::npos;
}

}  // namespace

std::string HideURLCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    size_t host = scheme + 3;
    size_t end = text.find_first_of("/ \t\r\n'\"<>", host);
    if (end == std::string_view::npos) end = text.size();
    size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    out.append(text.substr(pos, host - pos));
    if (at != std::string_view::npos && at >= host && at < end) {
      out += "***";
      pos = at;  // the '@' and the host stay
    } else {
      pos = host;
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::string> Remotes(const std::string& dir) {
  std::vector<std::string> names;
  auto out = RunCapture({}, kQueryLimit, dir, {"remote"});
  if (!out) return names;
  for (const auto& line : base::Split(*out, "\n")) {
    std::string t = base::TrimSpace(line);
    // Splitting "origin\n" leaves an empty last piece; if kept, pushRemote would count two remotes
    // instead of one.
    if (!t.empty()) names.push_back(std::move(t));
  }
  return names;
}

base::Result<std::string> pushRemote(const std::string& dir, const std::string& branch) {
  auto remotes = Remotes(dir);
  if (remotes.empty()) {
    return base::Unexpected(
        GitError("this repository has no remote to push to; add one from a terminal: git remote "
                 "add origin <url>"));
  }
  if (remotes.size() == 1) return remotes[0];
  for (const auto& r : remotes) {
    if (r == "origin") return r;
  }
  return base::Unexpected(GitError(fmt::format(
      "there is no \"origin\" among this repository's remotes ({}), so which to push to is yours "
      "to choose; push once from a terminal and the panel will follow it: git push -u {} {}",
      base::Join(remotes, ", "), remotes[0], branch)));
}

std::pair<std::string, std::string> splitUpstream(const std::vector<std::string>& remotes,
                                                  const std::string& upstream) {
  std::string best;
  for (const auto& r : remotes) {
    // Remote names may contain slashes, so the longest match wins: with remotes team and team/ci,
    // team/ci/main splits into team/ci and main. The added "/" keeps a remote named orig from
    // matching origin/main.
    if (r.size() > best.size() && base::HasPrefix(upstream, r + "/")) best = r;
  }
  if (best.empty()) return {"", ""};
  return {best, upstream.substr(best.size() + 1)};
}

base::Result<std::string> Push(const std::string& dir) {
  const std::string branch = CurrentBranch(dir);
  if (branch.empty()) return base::Unexpected(GitError(kDetached));
  // In a new repository HEAD names a branch that has no commit yet, so a branch name alone does
  // not prove there is something to push.
  if (!BranchExists(dir, branch)) {
    return base::Unexpected(
        GitError("nothing to push yet: " + branch + " has no commits; commit something first"));
  }
  const std::string upstream = UpstreamOf(dir);
  const bool first = upstream.empty();
  std::vector<std::string> args = {"push"};
  std::string remote;
  if (first) {
    auto r = pushRemote(dir, branch);
    if (!r) return r;
    remote = *r;
    // The full ref name keeps a tag of the same name from making the push ambiguous. Setting the
    // upstream here lets later calls take the plain "git push" path.
    args.insert(args.end(), {"--set-upstream", remote, "refs/heads/" + branch});
  }
  // An option on the command line would override the user's setting, so the check is added only
  // when none exists. It makes git refuse the push with the text matched below.
  if (!configValue(dir, "push.recurseSubmodules")) args.emplace_back("--recurse-submodules=check");
  auto out = runNetwork(dir, std::move(args));
  if (out) return out;
  const base::Error& failure = out.error();
  if (contains(failure, "not be found on any remote")) {
    return base::Unexpected(GitError(
        "this push records a submodule's commits that are not on the submodule's own remote yet, "
        "so nobody fetching it could get them. Push the submodule first -- from its own folder -- "
        "then push here."));
  }
  // The brackets matter: git marks a refusal by the server itself as "[remote rejected]", which
  // does not match and so keeps git's own explanation.
  if (contains(failure, "[rejected]")) {
    if (first) {
      return base::Unexpected(GitError(fmt::format(
          "push rejected: {} already has a branch called {}, with commits this one does not "
          "have. Bring them in from a terminal (git pull {} {}), or push this work under another "
          "branch name.",
          remote, branch, remote, branch)));
    }
    return base::Unexpected(GitError(
        "push rejected: the remote has commits this branch does not. Pull them in, then push "
        "again."));
  }
  if (!upstream.empty()) {
    // Compared only after a failure, because a push.default setting may allow a push to a branch
    // of another name. For branch fix tracking origin/main, up_branch is main, which differs.
    auto [up_remote, up_branch] = splitUpstream(Remotes(dir), upstream);
    if (!up_branch.empty() && up_branch != branch) {
      return base::Unexpected(GitError(fmt::format(
          "{} tracks {}, a branch of another name, so git will not push to it here. Give it one "
          "of its own by pushing once from a terminal: git push -u {} {}",
          branch, upstream, up_remote, branch)));
    }
    if (up_branch.empty()) {
      auto r = pushRemote(dir, branch);
      // Without a remote to name in the advice, git's own failure is returned instead.
      if (!r) return out;
      return base::Unexpected(GitError(fmt::format(
          "{} tracks the local branch {}, not anything on a remote, so there is nowhere to push "
          "it. Give it an upstream of its own by pushing once from a terminal: git push -u {} {}",
          branch, upstream, *r, branch)));
    }
  }
  return out;
}

base::Result<std::string> Pull(const std::string& dir) {
  const std::string branch = CurrentBranch(dir);
  if (branch.empty()) return base::Unexpected(GitError(kDetached));
  if (UpstreamOf(dir).empty()) {
    return base::Unexpected(
        GitError("this branch does not track anything on the remote yet, so there is nothing to "
                 "pull; push it first to set that up"));
  }
  std::vector<std::string> args = {"pull", "--ff-only"};
  if (!configValue(dir, "submodule.recurse")) args.emplace_back("--recurse-submodules");
  // The arguments are copied, not moved, because the retry below needs them again.
  auto out = runNetwork(dir, args);
  if (!out) {
    auto [lock, still] = waitForIndex(dir, out.error());
    if (!lock.empty() && still) return base::Unexpected(indexLockedError(lock));
    // The lock that stopped the pull has gone, so the pull is run once more; a second failure is
    // not waited on again and goes to the checks below.
    if (!lock.empty()) out = runNetwork(dir, args);
  }
  if (out) return out;
  auto st = statusWithin(dir, kQueryLimit, {});
  // Both counts must be above zero: with 0 commits here and 3 there a fast-forward is still
  // possible, with 2 and 3 it is not.
  if (st && st->Ahead > 0 && st->Behind > 0) {
    return base::Unexpected(GitError(fmt::format(
        "this branch and {} have both moved on ({} commits here, {} there), so pulling cannot "
        "simply catch up: merge or rebase them in a terminal, then push",
        st->Upstream, st->Ahead, st->Behind)));
  }
  return out;
}

base::Result<std::string> Fetch(const std::string& dir) {
  const std::string branch = CurrentBranch(dir);
  if (!branch.empty()) {
    auto follows = configValue(dir, "branch." + branch + ".remote");
    // A remote of "." means the branch tracks another local branch, and a plain fetch would then
    // read from this repository itself. A real remote is named instead; if pushRemote cannot
    // choose one, the plain fetch runs after all.
    if (follows && *follows == ".") {
      if (auto r = pushRemote(dir, branch)) return runNetwork(dir, {"fetch", "--prune", *r});
    }
  }
  return runNetwork(dir, {"fetch", "--prune"});
}

}  // namespace quillmoor::gitx

/*
 * Runs git status in its porcelain v2 form and turns the text into a Status. The public readers
 * meet in statusWithin, which runs git and hands the output to ParseStatusV2, a pure text parser.
 * When HEAD is detached, operationBranch then looks in git's folder for the notes of a rebase or
 * bisect to fill in branch and operation. submoduleWork stands apart, with its own run and
 * NUL-separated parsing.
 */
#include "gitx/status.h"

#include "base/fs.h"
#include "base/regular_file.h"
#include "base/text.h"

namespace quillmoor::gitx {

namespace {

// A note git leaves in its folder (the branch being rebased, where a bisect
// began) is a line; more than this is no such note.
constexpr int64_t kGitNoteMax = 64 * 1024;

int64_t number(std::string_view w) {
  int64_t n = 0;
  return base::ParseInt(std::string(w), &n) ? n : 0;
}

// True for a full object name, 40 hex digits with SHA-1 or 64 with SHA-256; upper-case or
// shortened ones do not match.
bool bareCommitID(const std::string& s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

Status ParseStatusV2(std::string_view out) {
  Status st;
  bool ab_seen = false;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string_view line =
        out.substr(pos, nl == std::string_view::npos ? out.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? out.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto starts = [&](std::string_view p) { return line.substr(0, p.size()) == p; };
    if (starts("# branch.oid ")) {
      auto rest = line.substr(13);
      if (rest == "(initial)") {
        st.Unborn = true;
      } else {
        st.Commit = std::string(rest);
        st.Head = st.Commit.substr(0, 7);
      }
    } else if (starts("# branch.head ")) {
      auto rest = line.substr(14);
      if (rest == "(detached)") {
        st.Detached = true;
      } else {
        st.Branch = std::string(rest);
      }
    } else if (starts("# branch.upstream ")) {
      st.Upstream = std::string(line.substr(18));
    } else if (starts("# branch.ab ")) {
      auto words = base::Fields(line.substr(12));
      if (words.size() == 2) {
        // For "+1 -2" the signs come off first, giving Ahead 1 and Behind 2; a figure that is no
        // number becomes 0.
        std::string a = words[0], b = words[1];
        if (base::HasPrefix(a, "+")) a = a.substr(1);
        if (base::HasPrefix(b, "-")) b = b.substr(1);
        st.Ahead = number(a);
        st.Behind = number(b);
        ab_seen = true;
      }
    } else if (starts("? ")) {
      ++st.Untracked;
    } else if (starts("1 AD ") || starts("2 CD ")) {
      // added or copied, then deleted: the tree is as committed
    } else if (starts("1 ") || starts("2 ") || starts("u ")) {
      ++st.Dirty;
    }
  }
  // Git names a configured upstream even when its ref is gone, but then leaves out the
  // ahead/behind line, so an upstream without counts is dropped.
  if (!ab_seen) st.Upstream.clear();
  return st;
}

base::Result<Status> statusWithin(const std::string& dir, Duration limit,
                                  const std::vector<std::string>& extra) {
  Ctx ctx = Ctx{}.WithTimeout(limit);
  std::vector<std::string> args = {"status", "--porcelain=v2", "--branch", "--untracked-files=all"};
  args.insert(args.end(), extra.begin(), extra.end());
  // The buffer is made inside the callback, so another attempt starts without the previous one's
  // output; the same ctx also goes to operationBranch below.
  auto out = RetryIndex(ctx, [&]() -> base::Result<std::string> {
    Buffer b;
    RunResult r = RunToEnv({.ctx = ctx,
                            .limit = limit,
                            .dir = dir,
                            .extra_env = LocaleEnv(),
                            .out = &b,
                            .args = args});
    if (!r.ok()) return base::Unexpected(r.err);
    return b.String();
  });
  if (!out) return base::Unexpected(out.error());
  Status st = ParseStatusV2(*out);
  if (st.Detached && st.Branch.empty())
    std::tie(st.Branch, st.Operation) = operationBranch(ctx, dir);
  return st;
}

base::Result<Status> StatusOf(const std::string& dir) { return statusWithin(dir, kQueryLimit, {}); }

base::Result<Status> StatusWithin(const std::string& dir, Duration limit) {
  return statusWithin(dir, limit, {"--ignore-submodules=dirty"});
}

std::pair<std::string, std::string> operationBranch(const Ctx& ctx, const std::string& dir) {
  auto out = RunCapture(ctx, kQueryLimit, dir, {"rev-parse", "--git-dir"});
  if (!out) return {};
  std::string gd = base::TrimSpace(*out);
  if (gd.empty()) return {};
  // Git may answer relative to dir, such as .git, which would otherwise be looked up from the
  // process's own folder.
  if (gd[0] != '/') gd = base::JoinPath(dir, gd);
  // Git's two rebase backends keep their notes in different folders. A head-name of
  // refs/heads/topic gives topic; a rebase begun on a detached HEAD has no such prefix and reports
  // rebasing with an empty branch.
  for (const char* sub : {"rebase-merge", "rebase-apply"}) {
    auto head = base::ReadRegularFile(base::JoinPath(base::JoinPath(gd, sub), "head-name"),
                                      {.maxBytes = kGitNoteMax});
    if (!head) continue;
    std::string v = base::TrimSpace(*head);
    return {base::HasPrefix(v, "refs/heads/") ? v.substr(11) : std::string(), "rebasing"};
  }
  if (auto b =
          base::ReadRegularFile(base::JoinPath(gd, "BISECT_START"), {.maxBytes = kGitNoteMax})) {
    std::string v = base::TrimSpace(*b);
    // A bisect begun on a detached HEAD records a commit ID here instead of a branch, and then
    // nothing is reported.
    if (!v.empty() && !bareCommitID(v)) {
      if (base::HasPrefix(v, "refs/heads/")) v = v.substr(11);
      return {v, "bisecting"};
    }
  }
  return {};
}

std::vector<std::string> submoduleWork(const std::string& dir,
                                       const std::vector<std::string>& paths) {
  std::vector<std::string> args = {"status", "--porcelain=v2", "--ignore-submodules=none", "-z"};
  if (!paths.empty()) {
    args.emplace_back("--");
    for (const auto& p : paths) args.push_back(":(literal)" + p);
  }
  auto out = RunCapture({}, kQueryLimit, dir, std::move(args));
  if (!out) return {};
  std::vector<std::string> found;
  std::vector<std::string> recs = base::Split(*out, std::string_view("\0", 1));
  for (size_t i = 0; i < recs.size(); ++i) {
    const std::string& rec = recs[i];
    if (rec.empty()) continue;
    // At most nine fields: the path (the ninth) may hold spaces.
    std::vector<std::string> f;
    size_t pos = 0;
    while (f.size() < 8) {
      size_t sp = rec.find(' ', pos);
      if (sp == std::string::npos) break;
      f.push_back(rec.substr(pos, sp - pos));
      pos = sp + 1;
    }
    f.push_back(rec.substr(pos));
    if (f[0] == "2") {
      // With -z a rename's old path is a record of its own; unskipped, it could be parsed as an
      // entry.
      ++i;  // the origin's record belongs to it
      continue;
    }
    // The third field describes the submodule: S.M. (tracked edits) and S..U (untracked files)
    // match, N... is no submodule, and SCM., whose commit moved too, is left out. The size check
    // guards the indexing.
    if (f.size() >= 9 && f[0] == "1" && f[2].size() == 4 && base::HasPrefix(f[2], "S.") &&
        (f[2][2] == 'M' || f[2][3] == 'U')) {
      found.push_back(f[8]);
    }
  }
  return found;
}

}  // namespace quillmoor::gitx

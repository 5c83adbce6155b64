#include <optional>
#include <string>

#include "base/fs.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "gitx/run.h"
#include "tasks/board.h"

namespace quillmoor::tasks {

namespace {

// ---- Asking git ----

struct Repo {
  std::string top;     // the working tree's top folder
  std::string common;  // the repository's common git folder
  std::string gitDir;  // the working tree's own git folder
};

// What git says of dir: nullopt when dir is not the top of a working tree or
// git cannot tell. git is asked about dir's own repository, whatever GIT_DIR
// the command was started with.
std::optional<Repo> repoOf(const std::string& dir) {
  gitx::Buffer out;
  gitx::RunResult run = gitx::RunToEnv(
      {.dir = dir,
       .own_repository = true,
       .out = &out,
       .args = {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-common-dir",
                "--git-dir"}});
  if (!run.ok()) return std::nullopt;
  auto lines = base::Split(base::TrimSpace(out.String()), "\n");
  if (lines.size() != 3) return std::nullopt;
  for (const auto& l : lines) {
    if (l.empty()) return std::nullopt;
  }
  auto real = base::RealPath(dir);
  auto top = base::RealPath(lines[0]);
  if (!real || !top || *real != *top) return std::nullopt;
  return Repo{lines[0], base::CleanPath(lines[1]), base::CleanPath(lines[2])};
}

bool samePlace(const std::string& a, const std::string& b) {
  auto ra = base::RealPath(a);
  auto rb = base::RealPath(b);
  return ra && rb && *ra == *rb;
}

// Whether the repository git found for dir really has dir as a working tree:
// a linked worktree must be the one its repository links back to, and a
// checkout whose git folder is a ".git" must be that folder's parent. A .git
// file that merely names another repository's folder passes neither.
bool ownsWorkingTree(const Repo& r, const std::string& dir) {
  if (!samePlace(r.gitDir, r.common)) {
    auto back = base::ReadRegularFile(base::JoinPath(r.gitDir, "gitdir"), {.maxBytes = 64 * 1024});
    if (!back) return false;
    // Newer git may write the link relative to the folder that holds it.
    std::string link = base::TrimSpace(*back);
    if (!link.starts_with('/')) link = base::JoinPath(r.gitDir, link);
    return samePlace(link, base::JoinPath(dir, ".git"));
  }
  if (base::BaseName(r.common) != ".git") return true;  // a separate git folder
  return samePlace(base::DirName(r.common), dir);
}

}  // namespace

// ---- Finding the main checkout ----

std::string MainCheckout(const std::string& dir) {
  auto repo = repoOf(dir);
  if (!repo || !ownsWorkingTree(*repo, dir) || base::BaseName(repo->common) != ".git") return dir;
  std::string main = base::DirName(repo->common);
  // The checkout itself keeps the form the caller gave it.
  if (samePlace(main, dir)) return dir;
  return main;
}

base::Result<bool> EnsureExcluded(const std::string& checkout) {
  auto repo = repoOf(checkout);
  if (!repo || !ownsWorkingTree(*repo, checkout)) return false;
  std::string info = base::JoinPath(repo->common, "info");
  std::string file = base::JoinPath(info, "exclude");
  std::string content;
  // A repository's own file, which anything may have put a pipe in place of.
  if (auto read = base::ReadRegularFile(file, {.maxBytes = 16 << 20})) {
    content = std::move(*read);
  } else if (!base::IsNotExist(read.error())) {
    return base::Unexpected(read.error());
  }
  for (const auto& line : base::Split(content, "\n")) {
    std::string l = base::TrimSpace(line);
    if (l == ".quillmoor" || l == ".quillmoor/" || l == "/.quillmoor" || l == "/.quillmoor/") {
      return false;
    }
  }
  if (auto made = base::MkdirAll(info, 0755); !made) return base::Unexpected(made.error());
  std::string add;
  if (!content.empty() && content.back() != '\n') add.push_back('\n');
  add += "# Quillmoor task board\n.quillmoor/\n";
  if (auto appended = base::AppendFile(file, add, 0644); !appended) {
    return base::Unexpected(appended.error());
  }
  return true;
}

}  // namespace quillmoor::tasks

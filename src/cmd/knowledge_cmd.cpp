/*
 * Answers whether the briefings of a project's agents point at its notes, and stores a user's on
 * or off. Arguments are checked first, then the pane test, then a directory is turned into a
 * project root, and only after that are the preferences read or written. The setting is kept under
 * the root, while the notes index is looked for in the directory asked about, so the two lines of
 * a status can speak of different folders. Surroundings come in through KnowledgeDeps, so the same
 * flow runs with the real answers or with replaced ones.
 */
#include "cmd/knowledge_cmd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/flags.h"
#include "base/fs.h"
#include "base/text.h"
#include "cmd/action_args.h"
#include "cmd/entry.h"
#include "cmd/failure.h"
#include "cmd/team_cmd.h"
#include "ghcli/ghcli.h"
#include "gitx/run.h"
#include "legacyenv/legacyenv.h"
#include "store/prefs.h"

namespace quillmoor::cmd {

namespace {

constexpr std::string_view kKnowledgeUsage =
    "Usage: quillmoor knowledge [status] [-project dir]\n"
    "       quillmoor knowledge on [-project dir]\n"
    "       quillmoor knowledge off [-project dir]\n"
    "\n"
    "Whether the briefing of this project's agents points at its notes in\n"
    ".quillmoor/knowledge. The default is on for a repository gh reports as private\n"
    "and off otherwise, with a one-time notice in the window. on and off must be run\n"
    "outside a Quillmoor pane.\n";

std::string knowledgeStatus(const KnowledgeDeps& d, const std::string& root,
                            const std::string& dir, const store::Prefs& prefs) {
  std::string out = "project: " + printableField(root) + "\n";
  bool bundle = base::Stat(base::JoinPath(dir, ".quillmoor/knowledge/index.md")).has_value();
  out += bundle ? "bundle: .quillmoor/knowledge/index.md\n" : "bundle: none in this directory\n";
  // A stored answer wins over the default and returns here, so the repository's visibility is not
  // asked for when the user has already decided.
  if (std::string own = prefs.KnowledgeSetting(root); !own.empty()) {
    return out + "pointer: " + own + " (set by you)\n";
  }
  // A failed lookup and an empty answer are treated alike: without a known visibility the pointer
  // stays off until the user answers.
  auto vis = d.visibility(root);
  if (!vis || vis->empty()) {
    return out + "pointer: ask, off until answered (repository visibility is unknown)\n";
  }
  if (*vis == "private") return out + "pointer: on (default, repository is private)\n";
  return out + "pointer: ask, off until answered (repository is " + *vis + ")\n";
}

}  // namespace

// An opened project is looked for first, so git runs only for a directory outside all of them.
base::Result<std::string> projectRootOf(const std::string& dir) {
  if (auto root = store::ProjectContaining(dir)) return *root;
  auto common = gitx::RunCapture({}, gitx::kQueryLimit, dir,
                                 {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common) {
    return base::Unexpected(base::Errorf(
        "{} is not in a project Quillmoor has opened or in a git repository", dir));
  }
  // Git ends its answer with a newline, which has to go before the path is taken apart. A common
  // directory of /w/repo/.git gives /w/repo, also when asked from a linked worktree; a bare
  // repository at /w/repo.git does not end in a .git component and is its own root.
  std::string clean = base::CleanPath(base::TrimSpace(*common));
  if (base::BaseName(clean) == ".git") return base::DirName(clean);
  return clean;
}

base::Status runKnowledgeWith(const KnowledgeDeps& d, const std::vector<std::string>& args,
                              std::FILE* out, std::FILE* err) {
  const ActionWord word = TakeAction(args, "status");
  const std::string& action = word.action;
  std::string project;
  base::FlagSet fs("knowledge");
  fs.String(&project, "project", "", "project directory (default: the current directory)");
  if (auto done = ParseActionFlags(fs, word, args, kKnowledgeUsage, out, err)) return *done;
  // Checked after the flags, so a help request or a flag mistake is answered before the action
  // word is judged.
  if (action != "status" && action != "on" && action != "off") {
    WriteNow(err, kKnowledgeUsage);
    return base::Unexpected(base::Errorf("unknown action {}", base::Quote(action)));
  }
  // Only the two actions that change the setting are refused in a pane; status passes.
  if (action != "status" && d.inPane()) {
    return base::Unexpected(base::Error::New(
        "this changes what is offered to agents, so it is not run from inside a pane; run it in "
        "a terminal outside Quillmoor"));
  }
  std::string dir = project;
  if (dir.empty()) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return base::Unexpected(base::Errorf("read the current directory: {}", std::strerror(errno)));
    }
    dir = buf;
  }
  auto root = d.projectRoot(dir);
  if (!root) return base::Unexpected(root.error());
  if (action == "status") {
    auto prefs = store::ReadPrefs();
    if (!prefs) {
      return base::Unexpected(
          base::Error::Wrap("the preferences could not be read: " + prefs.error().Text(),
                            prefs.error()));
    }
    WriteNow(out, printable(knowledgeStatus(d, *root, dir, *prefs)));
    return base::Ok();
  }
  // The action word itself, by now either "on" or "off", is the value stored. The confirmation
  // below is printed whenever the update succeeds, also when the same value was already there.
  auto saved =
      store::UpdatePrefs([&](store::Prefs& p) { return p.SetKnowledge(*root, action); });
  if (!saved) {
    return base::Unexpected(base::Error::Wrap(
        "could not save the setting: " + saved.error().Text(), saved.error()));
  }
  WriteNow(out, "Agents in " + printableField(*root) + ": bundle pointer " + action + "\n");
  return base::Ok();
}

base::Status runKnowledge(const std::vector<std::string>& args, std::FILE* out) {
  KnowledgeDeps d;
  d.inPane = [] { return !legacyenv::GetWarn(nullptr, "PANE").empty(); };
  d.projectRoot = projectRootOf;
  d.visibility = [](const std::string& dir) { return ghcli::Runner().Visibility(dir); };
  return runKnowledgeWith(d, args, out, stderr);
}

int RunKnowledge(const std::vector<std::string>& args) {
  return Finish("knowledge", runKnowledge(args, stdout));
}

}  // namespace quillmoor::cmd

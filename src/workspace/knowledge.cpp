// The knowledge pointer: whether a pane's briefing names the project's notes
// in .quillmoor/knowledge. The notes are offered to a model, so without the
// user's own "on" or "off" they are named only for a repository GitHub's
// command line reports as private; anything less certain (a public or
// internal repository, no gh, a failure, a time-out) counts as not private,
// and the user is told once per project how to decide.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "store/prefs.h"
#include "workspace/internal.h"

namespace quillmoor::workspace {

namespace {

const std::string& knowledgeFolder() {
  static const std::string f = base::JoinPath(".quillmoor", "knowledge");
  return f;
}

constexpr std::string_view kKnowledgeNotice =
    "This project has notes in .quillmoor/knowledge, but its repository is not known to be "
    "private, so agents are not pointed at them. Run `quillmoor knowledge on` in the project to "
    "point them there, or `quillmoor knowledge off` to stop this message.";

}  // namespace

// One lookup per project root per run; readers look at `private_` only after
// seeing `done`, so the flag itself needs no lock.
struct visibilityResult {
  std::atomic<bool> done{false};
  bool private_ = false;
};

struct Workspace::knowledgeVisibility {
  std::mutex mu;  // guards seen and lookups
  std::map<std::string, std::shared_ptr<visibilityResult>> seen;
  std::vector<std::jthread> lookups;  // joined when the workspace closes
  bool closed = false;                // no lookup starts once set
};

std::shared_ptr<Workspace::knowledgeVisibility> Workspace::newKnowledge() {
  return std::make_shared<Workspace::knowledgeVisibility>();
}

bool bundleInside(const std::string& cwd, const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::canonical(cwd, ec);
  if (ec) return false;
  fs::path index = fs::canonical(fs::path(folder) / "index.md", ec);
  if (ec) return false;
  fs::path rel = index.lexically_relative(dir);
  std::string r = rel.generic_string();
  if (r.empty() || r == ".." || r.starts_with("../") || rel.is_absolute()) return false;
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

std::string Workspace::knowledgeDir(const std::string& pane, const std::string& cwd,
                                    const std::string& root) {
  std::string folder = base::JoinPath(cwd, knowledgeFolder());
  if (!bundleInside(cwd, folder)) return "";
  std::string setting;
  if (auto prefs = store::ReadPrefs()) setting = prefs->KnowledgeSetting(root);
  if (setting == "on") return folder;
  if (setting == "off") return "";
  return knowledgePrivate(pane, root) ? folder : "";
}

bool Workspace::knowledgePrivate(const std::string& pane, const std::string& root) {
  std::string key = base::CleanPath(root);
  std::shared_ptr<visibilityResult> r;
  {
    std::lock_guard lock(knowledge_->mu);
    if (knowledge_->closed) return false;
    auto& slot = knowledge_->seen[key];
    if (!slot) {
      slot = std::make_shared<visibilityResult>();
      knowledge_->lookups.emplace_back([this, pane, root, r = slot](std::stop_token stop) {
        lookVisibility(pane, root, r, std::move(stop));
      });
    }
    r = slot;
  }
  return r->done.load(std::memory_order_acquire) && r->private_;
}

void Workspace::lookVisibility(const std::string& pane, const std::string& root,
                               const std::shared_ptr<visibilityResult>& r, std::stop_token stop) {
  bool priv = false;
  if (opts_.visibility) {
    auto word = opts_.visibility(root, stop);
    priv = word && *word == "private";
  }
  r->private_ = priv;
  r->done.store(true, std::memory_order_release);
  // A lookup cut short by the close has no answer to ask the user about.
  if (!priv && !stop.stop_requested()) askAboutKnowledge(pane, root);
}

void Workspace::askAboutKnowledge(const std::string& pane, const std::string& root) {
  std::string key = "knowledge-ask:" + base::CleanPath(root);
  bool added = false;
  auto st = store::UpdatePrefs([&](store::Prefs& p) {
    if (!p.KnowledgeSetting(root).empty()) return false;
    added = p.Dismiss(key);
    return added;
  });
  if (st && added) note(pane, std::string(kKnowledgeNotice));
}

void Workspace::stopKnowledgeLookups() {
  std::vector<std::jthread> lookups;
  {
    std::lock_guard lock(knowledge_->mu);
    knowledge_->closed = true;
    lookups.swap(knowledge_->lookups);
  }
  lookups.clear();  // asks each to stop, and joins them
}

}  // namespace quillmoor::workspace

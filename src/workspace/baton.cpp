// The workspace's side of batons: the source of a pane's baton, preparing a
// baton as an agent's first prompt, restarting a pane from one, and the scope
// an agent may take a baton from.

#include "workspace/baton.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>

#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
#include "baton/frame.h"
#include "baton/store.h"
#include "creds/creds.h"
#include "gitx/worktree.h"
#include "session/transcript/transcript.h"
#include "workspace/internal.h"
#include "workspace/projects_internal.h"

namespace quillmoor::workspace {

namespace {

// The age SaveBaton prunes by; batons named by open panes are kept whatever their age.
constexpr auto kBatonRetention = std::chrono::days(30);

// The slot is made on first use, so it can be used during static initialisation too. Holding an
// atomic shared pointer lets the logger be swapped while another thread is inside the old one.
std::atomic<std::shared_ptr<const BatonLogFunc>>& batonLogSlot() {
  static std::atomic<std::shared_ptr<const BatonLogFunc>> slot;
  return slot;
}

// The top of the git checkout holding a folder, for the .env files there.
std::optional<std::string> batonGitRoot(const std::string& dir) {
  // A failed lookup and an empty answer both mean there is no checkout, so callers have one case
  // to handle.
  auto root = gitx::Root(dir);
  if (!root || root->empty()) return std::nullopt;
  return *root;
}

// Copies the process's environment, so later changes to it do not reach the strings returned.
std::vector<std::string> ownEnviron() {
  std::vector<std::string> env;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

void appendAll(std::vector<std::string>& to, std::vector<std::string> from) {
  for (auto& v : from) to.push_back(std::move(v));
}

// The known values less the folder a baton is made in and the top of its
// checkout: a .env line such as APP_ROOT=<the checkout> names where the work
// is, and taken as a secret it would blot out the baton's Folder line and
// every path under it.
std::vector<std::string> withoutOwnFolders(std::vector<std::string> values,
                                           const std::string& folder) {
  std::set<std::string> own;
  // Both sides of the comparison go through CleanPath, so two spellings of the same folder match.
  if (!folder.empty()) own.insert(base::CleanPath(folder));
  if (auto top = batonGitRoot(folder)) own.insert(base::CleanPath(*top));
  std::erase_if(values, [&own](const std::string& v) {
    const std::string t = base::TrimSpace(v);
    // Only an exact match with one of the two folders is dropped. With the folder /work/p, the
    // value /work/p goes, while /work/p/key stays a secret to mask.
    return t.starts_with("/") && own.contains(base::CleanPath(t));
  });
  return values;
}

}  // namespace

// ---- Package-level pieces ----

void SetBatonLogf(BatonLogFunc fn) {
  // The copy for the slot has to be made before fn is moved on to the baton package below. An
  // empty fn clears the slot, which sends lines back to stderr.
  auto shared = fn ? std::make_shared<const BatonLogFunc>(fn) : nullptr;
  batonLogSlot().store(shared);
  baton::SetLogFunc(std::move(fn));
}

void batonLogLine(const std::string& line) {
  // load returns a reference of its own, which keeps the function alive through the call even if
  // SetBatonLogf replaces it meanwhile.
  if (auto fn = batonLogSlot().load()) {
    (*fn)(line);
    return;
  }
  std::fprintf(stderr, "quillmoor: %s\n", line.c_str());
}

std::vector<std::string> keyValuesOf(const std::vector<agent::Spec>& specs) {
  std::vector<std::string> keys;
  for (const auto& spec : specs) {
    // A spec without a key adds nothing, so no empty string ends up among the values to mask.
    if (std::string key = creds::Resolve(spec).Key; !key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

// Returns an empty string when the store cannot be opened.
std::string batonPath(const std::string& id) {
  auto store = baton::Open();
  if (!store) return "";
  return store->Path(id);
}

base::Status SaveBaton(const baton::Baton& b) {
  auto store = baton::Open();
  if (!store) return base::Unexpected(store.error());
  auto saved = store->Save(b);
  if (saved) return base::Ok();
  // Saving the same baton twice counts as success; the stored one is touched instead of written
  // again.
  if (base::Is(saved.error(), baton::kErrAlreadySaved)) {
    store->Touch(b.ID);
    return base::Ok();
  }
  return saved;
}

// Shared by RestartWithBaton and by PrepareBaton, which tests the length before and after
// scrubbing.
base::Error errTaskTooLong(std::string_view task) {
  return base::Errorf(
      "the task is {} characters, too long to start an agent with; save the detail to a file in "
      "the checkout and give the agent a task that points at it",
      base::utf8::RuneCount(task));
}

// ---- The source of a pane's baton ----

baton::Activity BatonSource::activity() const {
  namespace tr = session::transcript;
  // An exporter takes precedence over the stream. Once there is one, the stream is not tried, so a
  // conversation it cannot follow gives an empty activity.
  if (const tr::Exporter* ex = tr::ExporterFor(Spec)) {
    baton::ActivityBuilder builder;
    if (auto follower = ex->Follow(Spec, Conversation)) {
      (void)follower->Poll([&builder](const tr::ExportEvent& e) {
        builder.Add(e);
        return base::Ok();
      });
    }
    // The result of Poll is ignored, so a read that fails part way still yields the events
    // gathered so far.
    return builder.activity();
  }
  if (auto stream = tr::StreamFor(Spec, Conversation)) {
    (void)stream->Refresh();
    return baton::ActivityFromEntries(stream->Snapshot());
  }
  return {};
}

// Makes the same choice as activity, without reading the conversation; the two must be changed
// together. True means there is a reader, not that the conversation has content.
bool BatonSource::Readable() const {
  namespace tr = session::transcript;
  if (tr::ExporterFor(Spec) != nullptr) return true;
  return tr::StreamFor(Spec, Conversation) != nullptr;
}

scrub::Scrubber BatonSource::Scrubber() const {
  std::vector<std::string> values = scrub::EnvValues(Env);
  appendAll(values, keyValuesOf(APISpecs));
  appendAll(values, scrub::EnvFileValues(Pane.Cwd, batonGitRoot));
  // The own folders are taken out last, over the joined list, because such a path can come from
  // the environment as well as from an .env file.
  return scrub::NewScrubber(withoutOwnFolders(std::move(values), Pane.Cwd));
}

// Works from the copies in this object alone and needs no workspace lock, which matters because it
// reads the conversation and runs the git lookup. Both are read at the time of the call, not when
// the source was made.
baton::Baton BatonSource::Make(bool strict) const {
  baton::BuildInput in;
  in.Pane = Pane;
  in.Activity = activity();
  in.Git = baton::ReadGit(Pane.Cwd);
  in.Now = base::Time::FromSys(std::chrono::system_clock::now());
  in.Strict = strict;
  in.Scrubber = Scrubber();
  return baton::Build(in);
}

std::vector<agent::Spec> Workspace::apiSpecs() {
  std::vector<agent::Spec> out;
  for (const auto& spec : agents()->Specs) {
    if (spec.Runner == agent::kRunnerAPI) out.push_back(spec);
  }
  return out;
}

std::vector<std::string> Workspace::keyValues() { return keyValuesOf(apiSpecs()); }

base::Result<BatonSource> Workspace::BatonSourceOf(const std::string& pane) {
  // What is needed of the pane is copied under the lock, so the spec lookup and the building of
  // the environment run without it.
  struct copied {
    std::string id, name, agent, model, cwd, branch, task, root, conversation;
    bool isAgent = false;
  };
  // Stays empty when the pane is not in the table, which is told apart from a shell pane below.
  std::optional<copied> c;
  {
    std::shared_lock lock(mu_);
    if (auto it = panes_.find(pane); it != panes_.end()) {
      const workspace::Pane& p = *it->second;
      c = copied{p.ID,     p.Name, p.Agent, p.Model,           p.Cwd,
                 p.Branch, p.Task, p.Root,  conversationOf(p), p.IsAgent()};
    }
  }
  if (!c) return base::Unexpected(base::Error::New("that pane is gone"));
  if (!c->isAgent) {
    return base::Unexpected(
        base::Error::New("a baton is made from an agent's conversation, and a shell has none"));
  }
  // Looked up with the pane's root as well as its agent name, so the answer can depend on the
  // project.
  auto spec = specFor(c->root, c->agent);
  if (!spec) {
    return base::Unexpected(
        base::Errorf("no agent named {} is configured on this machine", base::Quote(c->agent)));
  }
  BatonSource src;
  src.Pane = baton::Pane{.ID = c->id,
                         .Name = c->name,
                         .Agent = spec->ID,
                         .Model = c->model.empty() ? spec->DefaultModel : c->model,
                         .Cwd = c->cwd,
                         .Branch = c->branch,
                         .Task = c->task};
  src.Spec = *spec;
  src.Conversation = c->conversation;
  std::vector<std::string> extra = spec->Env;
  // The API tokens join the spec's own variables in Env, which Scrubber reads for values to mask.
  // Without an API address there is no token to add.
  if (!api_.base.empty()) {
    extra.push_back("QUILLMOOR_TOKEN=" + api_.token);
    extra.push_back("VESKO_TOKEN=" + api_.token);
  }
  src.Env = environ(extra);
  src.APISpecs = apiSpecs();
  return src;
}

// ---- Saving and preparing ----

std::set<std::string> Workspace::batonsInUse() const {
  std::set<std::string> ids;
  std::shared_lock lock(mu_);
  for (const auto& [id, p] : panes_) {
    if (!p->BatonID.empty()) ids.insert(p->BatonID);
  }
  return ids;
}

// Only a failed save is reported. By the time pruning starts the baton is stored, so trouble there
// is logged and the result stays Ok.
base::Status Workspace::SaveBaton(const baton::Baton& b) {
  if (auto saved = workspace::SaveBaton(b); !saved) return saved;
  auto store = baton::Open();
  if (!store) {
    BatonLogf("baton: pruning old batons: {}", store.error());
    return base::Ok();
  }
  // The batons open panes name, as they are now: pruning may finish on a
  // task of its own after this workspace is gone, so it gets a copy rather
  // than a way back into the pane table.
  baton::KeepFunc keep = [ids = batonsInUse()](const std::string& id) { return ids.contains(id); };
  auto pruned = store->Prune(kBatonRetention, std::chrono::system_clock::now(), keep);
  if (pruned.err) BatonLogf("baton: pruning old batons: {}", pruned.err);
  return base::Ok();
}

base::Result<BatonPrompt> Workspace::PrepareBaton(const std::string& folder,
                                                  const std::string& task,
                                                  const scrub::Scrubber* scrubber,
                                                  const baton::Baton& b) {
  std::string trimmed = base::TrimSpace(task);
  // Tested first, so an overlong task is turned down before any secrets are gathered or anything
  // is saved.
  if (trimmed.size() > kMaxBatonTask) return base::Unexpected(errTaskTooLong(trimmed));

  // Declared outside the branch because scrubber may point at it for the rest of the function.
  scrub::Scrubber made;
  // Without a scrubber from the caller, the values come from this process's environment, the API
  // keys and the .env files of the folder.
  if (scrubber == nullptr) {
    std::vector<std::string> values = scrub::EnvValues(ownEnviron());
    appendAll(values, keyValues());
    appendAll(values, scrub::EnvFileValues(folder, batonGitRoot));
    made = scrub::NewScrubber(withoutOwnFolders(std::move(values), folder));
    scrubber = &made;
  }
  // The task and the baton are one document: what either gives away is
  // masked in both.
  scrub::Document doc(*scrubber);
  // The order matters. Scrubbing the task first lets its finds be masked in the baton, and the
  // Mask call after the baton covers what was found only there, which the first pass over the task
  // could not know.
  std::string scrubbedTask = doc.Scrub(scrub::CleanText(trimmed)).Text;
  baton::Baton clean = doc.ScrubBaton(b);
  scrubbedTask = doc.Mask(scrubbedTask);
  // Tested again because a mask can be longer than the text it replaces, so a task just under the
  // limit may now exceed it.
  if (scrubbedTask.size() > kMaxBatonTask) return base::Unexpected(errTaskTooLong(scrubbedTask));

  // The scrubbed baton is what gets stored, never the one passed in.
  if (auto saved = SaveBaton(clean); !saved) {
    return base::Unexpected(base::Errorf("the baton could not be saved: {}", saved.error()));
  }
  auto store = baton::Open();
  // No pane names this baton until a restart sets its BatonID, so batonsInUse does not cover it
  // yet.
  if (store) store->MarkInUse(clean.ID);

  baton::Framed framed = baton::Frame(clean, scrubbedTask, "");
  // The first framing shows whether the text fits. If not, the full text goes to a file and the
  // baton is framed again with its path. When there is no path or the write fails, the shortened
  // prompt from the first framing is used.
  if (framed.Shortened) {
    std::string path = baton::OverflowPath(folder, clean.ID);
    if (!path.empty() && baton::WriteOverflow(path, framed.Full)) {
      framed = baton::Frame(clean, scrubbedTask, path);
      if (store) {
        // A failed note does not undo the file; the prompt already names it.
        if (auto noted = store->NoteOverflow(clean.ID, path); !noted) {
          BatonLogf(
              "baton: the overflow file {} was not recorded, so pruning will not remove it: {}",
              path, noted.error());
        }
      }
    }
  }
  return BatonPrompt{
      .ID = clean.ID, .Title = clean.Title, .Prompt = framed.Prompt, .Task = scrubbedTask};
}

// ---- Restarting a pane from a baton ----

void Workspace::RestartWithBaton(const std::string& pane, const BatonPrompt& prompt,
                                 const std::string& task, std::function<void(base::Status)> done) {
  // These refusals come before the pane is touched, so its program keeps running after any of
  // them.
  PaneRef p = Pane(pane);
  if (!p) return done(refuse("that pane is gone"));
  if (!p->IsAgent()) return done(refuse("a baton starts an agent, and this pane is a shell"));
  if (PaneStructured(p)) {
    return done(refuse("a baton restarts a terminal agent, and this pane is a structured agent"));
  }
  std::string trimmed = base::TrimSpace(task);
  if (trimmed.size() > kMaxBatonTask) return done(base::Unexpected(errTaskTooLong(trimmed)));

  // What a failed start has to put back.
  struct kept {
    std::string conversation, task, batonID, batonPrompt, initial;
  };
  std::shared_ptr<session::Session> old;
  {
    std::unique_lock lock(mu_);
    // Taken out under the lock but ended outside it, because ending a program can take seconds.
    old = std::move(p->Sess);
    p->Sess = nullptr;
  }
  // Once the old program is gone: the new conversation starts, or the pane
  // goes back to its previous one.
  auto start = [p, prompt, trimmed, done](Workspace& ws) {
    p->restartPending = false;
    // The pane may have been closed during the wait, or its id may now belong to another pane;
    // comparing pointers catches both.
    if (ws.Pane(p->ID) != p) return done(refuse("that pane is gone"));
    kept before;
    {
      std::unique_lock lock(ws.mu_);
      // Captured here and not in the outer call, so changes made to the pane during the wait are
      // kept on a rollback.
      before = kept{p->Conversation, p->Task, p->BatonID, p->batonPrompt, p->initial};
      p->Conversation = base::NewUUID();
      p->launch = NewLaunchToken();
      p->initial = prompt.Prompt;
      p->batonPrompt = prompt.Prompt;
      p->BatonID = prompt.ID;
      // An empty task leaves the pane's current one standing.
      if (!trimmed.empty()) p->Task = trimmed;
    }
    // Called with the lock released; its outcome is read back from the pane's Sess and Err.
    ws.startPane(p, true);
    base::Error startErr;
    bool started = false;
    {
      std::shared_lock lock(ws.mu_);
      started = p->Sess != nullptr;
      startErr = p->Err;
    }
    if (started) {
      ws.wake();
      return done(base::Ok());
    }
    {
      // No program is running now. Putting the old conversation id back is what lets the next
      // restart resume it.
      std::unique_lock lock(ws.mu_);
      p->Conversation = before.conversation;
      p->Task = before.task;
      p->BatonID = before.batonID;
      p->batonPrompt = before.batonPrompt;
      p->initial = before.initial;
    }
    ws.wake();
    done(base::Unexpected(base::Errorf(
        "the new conversation could not start ({}); the pane is back on its previous "
        "conversation, and restarting it resumes that one",
        startErr)));
  };
  // The old program may take seconds to end (grace, kill, reap), and every
  // window waits while the loop does: it ends off the loop, and the start
  // comes back to the loop then.
  if (old && !closed_ && opts_.background && opts_.post) {
    p->restartPending = true;
    // The callback holds copies of post and hooks and not this, so it does not depend on the
    // workspace outliving the wait.
    endSessionAsync(std::move(old), [start, post = opts_.post, hooks = hooks_] {
      post([start, hooks] { hooks->withOwner(start); });
    });
    wake();
    return;
  }
  // A pane without a running program skips this and starts at once.
  if (old) (void)old->Close();
  start(*this);
}

// ---- Scope ----

std::pair<std::vector<std::string>, bool> Workspace::batonRoots(const std::string& pane) const {
  std::string root, cwd;
  {
    std::shared_lock lock(mu_);
    auto it = panes_.find(pane);
    if (it == panes_.end()) return {{}, false};
    root = it->second->Root;
    cwd = it->second->Cwd;
  }
  std::vector<std::string> roots;
  if (!root.empty()) roots.push_back(root);
  if (!cwd.empty()) {
    roots.push_back(cwd);
    // The git lookup runs on the copied folder, after the lock is released.
    if (gitx::Available()) {
      if (auto top = gitx::Root(cwd); top && !top->empty()) roots.push_back(*top);
    }
  }
  // Worked out before the return, because roots is moved from there and would then read as empty.
  bool any = !roots.empty();
  return {std::move(roots), any};
}

base::Result<std::string> Workspace::BatonPathInScope(const std::string& pane,
                                                      const std::string& path) {
  auto [roots, any] = batonRoots(pane);
  if (!any) {
    return base::Unexpected(base::Error::New(
        "a notes file is read only for a pane that is open, and the pane is gone"));
  }
  // The file and each root are resolved before they are compared, so a symlink inside the project
  // that leads outside it is refused.
  auto real = base::RealPath(path);
  if (!real) return base::Unexpected(base::Errorf("cannot resolve {}: {}", path, real.error()));
  for (const auto& root : roots) {
    auto realRoot = base::RealPath(root);
    // A root that cannot be resolved is skipped, and the others may still match.
    if (!realRoot) continue;
    // Returns the resolved path, so the caller opens the same file that was compared.
    if (underDir(*real, *realRoot)) return *real;
  }
  return base::Unexpected(base::Errorf(
      "{} is outside this pane's project and checkout. Copy it into the project, or name a pane "
      "or a baton id",
      path));
}

bool Workspace::BatonPaneInScope(const std::string& asker, const std::string& source) const {
  // A pane may use its own baton, and this is answered without looking it up in the table.
  if (asker == source) return true;
  std::string askRoot, askCwd, srcRoot, srcCwd;
  {
    std::shared_lock lock(mu_);
    auto a = panes_.find(asker);
    auto s = panes_.find(source);
    if (a == panes_.end() || s == panes_.end()) return false;
    askRoot = a->second->Root;
    askCwd = a->second->Cwd;
    srcRoot = s->second->Root;
    srcCwd = s->second->Cwd;
  }
  // Two panes with project roots must share the same one; a root nested in the other does not
  // count.
  if (!askRoot.empty() && !srcRoot.empty()) return sameDir(askRoot, srcRoot);
  // When only one pane has a root, the other's working folder must lie under it. The rule holds in
  // both directions.
  if (!askRoot.empty()) return underDir(srcCwd, askRoot);
  if (!srcRoot.empty()) return underDir(askCwd, srcRoot);
  // With no root on either side the answer is no, even when both panes sit in the same folder.
  return false;
}

}  // namespace quillmoor::workspace

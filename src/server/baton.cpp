// An agent's spawn with a baton: the reference resolved within what the
// asking agent may name, the company check, and the record of the source.

#include "server/baton.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "baton/build.h"
#include "baton/store.h"
#include "workspace/baton.h"
#include "workspace/provider.h"
#include "workspace/workspace.h"

namespace quillmoor::server {

namespace {

base::Time batonNow() { return base::Time::FromSysUTC(std::chrono::system_clock::now()); }

// Reads of notes files that ran out of time finish here, on threads that are
// joined once they are done (or when the program ends).
struct abandonedReads {
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads;

  // Erasing an entry destroys its jthread, which joins it while mu is held. That wait is short
  // because a reader sets its flag as its last step; entries whose flag is unset are left alone,
  // so a stuck read cannot block this call.
  void keep(std::shared_ptr<std::atomic<bool>> done, std::jthread t) {
    std::lock_guard lk(mu);
    std::erase_if(threads, [](auto& e) { return e.first->load(); });
    threads.emplace_back(std::move(done), std::move(t));
  }
};

abandonedReads& abandoned() {
  static abandonedReads r;
  return r;
}

}  // namespace

// Picks the host first, then the text in second, then a fixed phrase. folderChange compares these
// strings as well as printing them, so two sides that both end at the fixed phrase count as equal.
std::string shownSide(const workspace::ProviderAnswer& a) {
  if (!a.first.empty()) return workspace::ProviderHost(a.first);
  if (!a.second.empty()) return a.second;
  return "company not known";
}

// Slashes are turned into backslashes first, so one pair of prefixes covers both spellings:
// "//host/share" matches as well as "\\host\share".
bool networkPath(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '/', '\\');
  return p.starts_with("\\\\") || p.starts_with("\\??\\");
}

base::Status checkBatonPathName(const std::string& path) {
  // Judged by name alone, before the file system is touched. Both the given and the cleaned
  // spelling are tested, because cleaning may add or remove the prefix.
  if (networkPath(path) || networkPath(base::CleanPath(path))) {
    return base::Unexpected(
        base::Errorf("{} is a network or device path, which a baton is not read from", path));
  }
  if (path.empty() || path.front() != '/') {
    return base::Unexpected(
        base::Errorf("the baton file {} is not an absolute path", base::Quote(path)));
  }
  std::string ext;
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // The path is absolute by now, so slash is a real position. A dot in a folder name does not
  // count: "/a.md/notes" has no extension and is refused, while "/a/NOTES.MD" passes.
  if (dot != std::string::npos && dot > slash) ext = base::ToLowerASCII(path.substr(dot));
  if (ext != ".md" && ext != ".markdown" && ext != ".txt") {
    return base::Unexpected(
        base::Errorf("{} is not a .md, .markdown or .txt file", base::BaseName(path)));
  }
  return base::Ok();
}

base::Status resolvedLocal(const std::string& resolved) {
  if (networkPath(resolved)) {
    return base::Unexpected(base::Errorf(
        "the file is reached through a link to a network or device path ({}), which a baton is "
        "not read from",
        resolved));
  }
  return base::Ok();
}

base::Status lstatBatonPath(const std::string& path) {
  // The volume check comes before lstat, so a path it refuses is not looked up here.
  if (auto local = localVolume(path); !local) return local;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Unexpected(base::Errorf("no baton file at {}", path));
  }
  const std::string name = base::BaseName(path);
  if (S_ISLNK(st.st_mode)) {
    return base::Unexpected(base::Errorf("{} is a symbolic link; name the file itself", name));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Unexpected(base::Errorf("{} is not a regular file", name));
  }
  // lstat looks at the last component without following it, but folders above it may still be
  // links; the resolved path shows where those lead.
  auto real = base::RealPath(path);
  if (!real) return base::Ok();
  return resolvedLocal(*real);
}

// Runs the read on its own thread so that a file system that hangs costs the caller at most about
// limit. The name check runs first on the calling thread, and dest is written only on success.
base::Status readBatonFile(const std::string& path, const BatonScope& scope, baton::Baton* dest,
                           std::chrono::milliseconds limit) {
  if (auto named = checkBatonPathName(path); !named) return named;
  struct slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<baton::Baton>> result;
  };
  auto out = std::make_shared<slot>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Captures by value because the thread may outlive this call after a timeout; the shared slot
  // gives it somewhere valid to put a late result.
  std::jthread reader([out, done, path, scope] {
    auto read = [&]() -> base::Result<baton::Baton> {
      if (auto st = lstatBatonPath(path); !st) return base::Unexpected(st.error());
      std::string target = path;
      if (scope) {
        auto scoped = scope(path);
        if (!scoped) return base::Unexpected(scoped.error());
        // From here on the path that scope returned is read, not the one that was asked for.
        target = *scoped;
      }
      // The callback receives the open descriptor, so verifyOpened can judge the file that was
      // actually opened rather than look at the name alone.
      return baton::ReadFileVerified(target,
                                     [target](int fd) { return verifyOpened(fd, target); });
    };
    base::Result<baton::Baton> r = base::Unexpected(base::Error::New("the read did not finish"));
    // An exception leaving a thread function would end the program, so it is turned into an error
    // result.
    try {
      r = read();
    } catch (const std::exception& e) {
      r = base::Unexpected(base::Errorf("reading {} failed: {}", base::BaseName(path), e.what()));
    }
    {
      std::lock_guard lk(out->mu);
      out->result = std::move(r);
    }
    out->cv.notify_all();
    // Set after the result is stored, since abandonedReads takes it to mean that joining will not
    // wait long.
    done->store(true);
  });
  std::unique_lock lk(out->mu);
  if (!out->cv.wait_for(lk, limit, [&] { return out->result.has_value(); })) {
    // Released before the thread is handed over, so the reader can still take the mutex, store its
    // late result and finish.
    lk.unlock();
    abandoned().keep(done, std::move(reader));
    return base::Unexpected(base::Errorf("reading {} took longer than {}", base::BaseName(path),
                                         base::FormatDuration(limit)));
  }
  auto r = std::move(*out->result);
  lk.unlock();
  // The result is already in, so only the notify and the flag are left for the thread to do.
  reader.join();
  if (!r) return base::Unexpected(r.error());
  *dest = std::move(*r);
  return base::Ok();
}

// Scrubs the hardened baton and decides which identity it keeps. One with an ID is returned as it
// is when its rendered text did not change, and forked at the current time when it did. One
// without an ID gets a new one.
baton::Baton hardened(const scrub::Scrubber& s, const baton::Baton& b) {
  const std::string before = baton::Render(b);
  baton::Baton h = s.ScrubBaton(baton::Harden(b));
  if (!b.ID.empty()) {
    if (baton::Render(h) == before) return h;
    return h.Fork(batonNow());
  }
  const base::Time now = batonNow();
  // One time value serves both the ID and Created, so the two agree.
  h.ID = baton::NewID(now);
  h.Created = now;
  return h;
}

// Tries the forms in a fixed order: empty, "self", a valid baton ID, a "path:" prefix, and
// otherwise a pane. An empty reference is a success holding no handoff, which callers must tell
// apart from an error.
base::Result<std::optional<handoff>> resolveBaton(workspace::Workspace& ws,
                                                  const std::string& asker,
                                                  const std::string& ref) {
  const std::string r = base::TrimSpace(ref);
  if (r.empty()) return std::optional<handoff>{};
  auto own = ws.BatonSourceOf(asker);
  const bool isSelf = r == "self";
  const bool isID = baton::ValidID(r);
  const bool isPath = r.starts_with("path:");
  if (isSelf && !own) {
    return base::Unexpected(
        base::Error::New("--baton self needs an agent pane to make the baton from"));
  }
  std::optional<workspace::BatonSource> pane;
  if (!isSelf && !isID && !isPath) {
    auto src = ws.BatonSourceOf(r);
    if (!src) {
      return base::Unexpected(base::Errorf("{} is not self, a pane, a baton id or a file: {}",
                                           base::Quote(r), src.error()));
    }
    // Checked before src.Make runs, so nothing is built from a pane outside the asker's project.
    if (!ws.BatonPaneInScope(asker, r)) {
      return base::Unexpected(base::Errorf(
          "pane {} is in another project. An agent may only have a baton made from a pane of its "
          "own project; ask the user to make and save one, and name its id",
          base::Quote(r)));
    }
    pane = std::move(*src);
  }
  handoff h;
  // The asker's own scrubber is used for stored batons and files alike; an asker with no baton
  // source gets one built from an empty argument.
  h.Scrubber = own ? own->Scrubber() : scrub::NewScrubber({});
  if (isSelf || pane) {
    const workspace::BatonSource& src = isSelf ? *own : *pane;
    // The cast assigns only the Baton part of h, leaving the Scrubber set above in place.
    static_cast<baton::Baton&>(h) = src.Make(/*strict=*/true);
    h.Source = src.Pane.Agent;
    h.Dir = src.Pane.Cwd;
    return std::optional<handoff>(std::move(h));
  }
  if (isID) {
    auto store = baton::Open();
    if (!store) return base::Unexpected(store.error());
    auto loaded = store->Load(r);
    if (!loaded) return base::Unexpected(base::Errorf("no baton {}: {}", r, loaded.error()));
    // Touched only after a successful load, so a failed lookup does not mark the baton as used.
    store->Touch(r);
    h.Source = store->Source(r);
    static_cast<baton::Baton&>(h) = hardened(h.Scrubber, *loaded);
    return std::optional<handoff>(std::move(h));
  }
  baton::Baton read;
  BatonScope scope = [&ws, asker](const std::string& path) {
    return ws.BatonPathInScope(asker, path);
  };
  // substr(5) drops the "path:" prefix.
  if (auto st = readBatonFile(r.substr(5), scope, &read); !st) {
    return base::Unexpected(st.error());
  }
  // A file can claim any origin, so its identity fields are dropped. With the ID empty, hardened
  // issues a fresh one, and h.Source stays empty, so batonChange treats the origin as unknown.
  read.ID.clear();
  read.FromPane.clear();
  read.FromAgent.clear();
  read.FromModel.clear();
  static_cast<baton::Baton&>(h) = hardened(h.Scrubber, read);
  return std::optional<handoff>(std::move(h));
}

// Two folders without a company each (a gateway, settings that cannot be
// read) still differ when their reasons do: a branch whose settings cannot be
// read, or that names another gateway's host, must not pass as the same
// company just because neither side can name one.
std::string folderChange(const workspace::ProviderAnswer& source,
                         const workspace::ProviderAnswer& dest) {
  // Example: both first fields empty, one second field naming a gateway and the other empty,
  // compares that name with "company not known" and reports a change.
  const std::string S = shownSide(source), T = shownSide(dest);
  if (source.first == dest.first && S == T) return "";
  return "it would go from " + S + " to " + T + " in the folder it works in";
}

// Works out which provider the baton came from and which the new agent would use, then fills the
// verdict with the change, the texts describing both sides, and the approved target. An empty
// change means no difference was found.
BatonVerdict batonChange(workspace::Workspace& ws, const handoff& h, const std::string& parent,
                         const std::string& planned, const std::string& spawnFolder,
                         const std::string& branch, const std::string& agent,
                         const std::string& model, const std::string& task) {
  BatonVerdict v;
  const std::string targetID = ws.SpawnTarget(parent, planned, agent, model).first;
  auto target = ws.AgentSpecByID(targetID);
  if (!target) return v;

  workspace::ProviderAnswer source;
  std::string sourceName;
  bool sourceFound = false;
  if (!h.Source.empty()) {
    if (auto spec = ws.AgentSpecByID(h.Source)) {
      // Judged in the folder the source pane worked in. A baton loaded by ID has no Dir, so the
      // spawn folder stands in for it.
      source = workspace::BatonProviderWith(h.Dir.empty() ? spawnFolder : h.Dir, *spec, {}, {}, "");
      sourceName = spec->Name;
      sourceFound = true;
    }
  }
  std::vector<std::string> files;
  std::string problem;
  // With a branch named, its settings are read from the spawn folder, and any problem reading them
  // is passed on so that it shows in the destination's answer.
  if (!branch.empty()) std::tie(files, problem) = workspace::BranchSettings(spawnFolder, branch);
  const std::vector<std::string> extra = workspace::alsoFrom(spawnFolder, planned);
  const workspace::ProviderAnswer dest =
      workspace::BatonProviderWith(planned, *target, extra, files, problem);

  v.change = workspace::providerChange(h.Source, source.first, target->ID, dest.first);
  const std::string S = shownSide(source), T = shownSide(dest);
  // Asked only when providerChange found nothing and the source is known; it catches folders whose
  // answers differ in the shown text alone.
  if (v.change.empty() && !h.Source.empty()) v.change = folderChange(source, dest);
  // Replaces whatever reason was found, because a "from" side without a known company cannot be
  // stated. A folderChange sentence therefore survives only when source.first is set.
  if (!v.change.empty() && (h.Source.empty() || source.first.empty())) {
    v.change = "where this baton came from is not known";
  }

  v.info.Dest = target->Name + " (" + T + ")";
  v.info.Source = sourceFound ? "came from " + sourceName + " (" + S + ")" : "has an unknown source";
  v.info.Asker = "A helper pane";
  if (auto p = ws.Pane(parent)) v.info.Asker = "The pane \"" + p->Name + "\"";
  v.info.Gist = BatonGist(task, h);

  // Keeps the target and both providers as they were judged here, together with the extra folders
  // that went into the destination's answer.
  v.approved = workspace::ApprovedTarget{target->ID, dest.first, source.first, false, extra};
  return v;
}

// An empty source returns before the store is opened. A failure is both logged and returned, so
// the caller can carry on without the reason being lost.
base::Status recordSource(const std::string& id, const std::string& source) {
  if (source.empty()) return base::Ok();
  auto store = baton::Open();
  base::Status st =
      store ? store->SetSource(id, source) : base::Status(base::Unexpected(store.error()));
  if (!st) {
    serverBatonLog(fmt::format("baton: could not record that baton {} came from {}: {}", id,
                               source, st.error()));
  }
  return st;
}

}  // namespace quillmoor::server

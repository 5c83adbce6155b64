// Records of overflow copies (the full text of a baton too long for a first
// prompt, kept in a repository's shared git folder), and the cleaner that
// removes the copies of batons that are gone.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <list>
#include <thread>

#include "base/fs.h"
#include "baton/store.h"
#include "baton/store_internal.h"

namespace quillmoor::baton {

namespace si = storeinternal;

namespace {

// The threads of background work: owned here and joined once finished, by a
// later start or at exit. Never destroyed: nothing waits for a thread still
// running at exit (a removal stuck on a dead disk), which is let go then and
// goes on using this list and the log until the process ends.
struct backgroundThreads {
  // Guards the list and is held while finished threads are joined. Only threads with their flag
  // set are joined under it: the cleaner starts removals from its own thread and needs this lock,
  // so joining it while it still worked could wait forever.
  std::mutex mu;
  // Each thread comes with a flag it sets as its last step. The flag is shared because a detached
  // thread still sets it after its entry here is gone.
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> threads;
};

backgroundThreads& background();

// The destructor of a jthread joins it, so a thread still running has to be detached before the
// list is cleared, or exit would wait for it.
void endBackground() {
  auto& b = background();
  std::lock_guard lock(b.mu);
  for (auto& [thread, done] : b.threads) {
    if (done->load()) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  b.threads.clear();
}

backgroundThreads& background() {
  static auto* b = [] {
    auto* made = new backgroundThreads;
    // Runs once, at the first use of the list, as part of initialising the static.
    std::atexit(endBackground);
    return made;
  }();
  return *b;
}

// Set while a cleaner is at work, so that a process runs one at a time.
std::atomic<bool> cleanerRunning{false};
std::atomic<int> cleanersCounted{0};

std::mutex& removingMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
// The paths whose removal is under way, guarded by removingMutex.
std::set<std::string>& removing() {
  static std::set<std::string>* s = new std::set<std::string>;
  return *s;
}

}  // namespace

// Joins the threads that have finished, then starts fn on a new one, so the list does not grow
// with work long done.
void si::startBackground(std::function<void()> fn) {
  auto& b = background();
  std::lock_guard lock(b.mu);
  for (auto it = b.threads.begin(); it != b.threads.end();) {
    if (it->second->load()) {
      it->first.join();
      it = b.threads.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  b.threads.emplace_back(std::jthread([fn = std::move(fn), done] {
                           // An exception leaving a thread's function would end the process, so it
                           // is logged here and the flag below is still set.
                           try {
                             fn();
                           } catch (...) {
                             logBaton("baton: panic in background work of the baton store");
                           }
                           done->store(true);
                         }),
                         done);
}

int runningCleaners() { return cleanersCounted.load(); }

// Accepts only paths ending in quillmoor/baton-<id>.md for this very id. The path comes from a
// record on disk, and this keeps a wrong entry from naming some other file for removal.
bool overflowName(std::string_view path, std::string_view id) {
  return base::BaseName(path) == "baton-" + std::string(id) + ".md" &&
         base::BaseName(base::DirName(path)) == "quillmoor";
}

// A path that cannot be looked up counts as old, so that the entry of a copy already gone can be
// dropped from the record.
bool overflowOld(const std::string& path, WallTime cutoff) {
  auto st = base::Lstat(path);
  return !st || base::ModTime(*st) < cutoff;
}

// True means the record entry can go: the file was removed, there was no regular file at the path,
// or the name does not fit the id and the file was left alone. False means the removal failed,
// took longer than limit, or is still under way from an earlier call.
bool removeOverflow(const std::string& path, std::string_view id, std::chrono::nanoseconds limit) {
  if (!overflowName(path, id)) return true;
  {
    std::lock_guard lock(removingMutex());
    // A removal stuck past its limit keeps its path in the set, so later tries do not pile up more
    // threads on the same file.
    if (!removing().insert(path).second) return false;
  }
  // Shared with the thread, which may answer long after this call has given up waiting.
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> result = answer->get_future();
  si::startBackground([path, answer] {
    bool ok = true;
    auto st = base::Lstat(path);
    if (st && S_ISREG(st->st_mode)) ok = si::removeFile(path);
    {
      std::lock_guard lock(removingMutex());
      // Taken out before the answer is given, so a caller that has the answer can try the same
      // path again at once.
      removing().erase(path);
    }
    answer->set_value(ok);
  });
  if (result.wait_for(limit) != std::future_status::ready) return false;
  return result.get();
}

base::Status Store::NoteOverflow(std::string_view id, const std::string& path) const {
  if (!ValidID(id) || path.empty()) {
    return base::Unexpected(base::Error::New("not a baton id or an empty path"));
  }
  if (auto made = base::MkdirAll(dir_, 0700); !made) return made;
  // Held from the read to the write, so that an entry added by another writer in between is not
  // lost.
  auto lock = si::lockRecords(*this, {si::kOverflow});
  auto [m, ok] = readOverflows();
  if (!ok) {
    const std::string rec = recordPath(si::kOverflow);
    // An unreadable file is left as it is and the call fails. One that can be read but not
    // understood is first copied aside and then started again, since the write below replaces it.
    auto raw = si::readRecordFile(rec);
    if (!raw) {
      return base::Unexpected(base::Errorf(
          "the overflow record cannot be read, so it is left as it is: {}", raw.error()));
    }
    if (auto kept = si::keepBad(rec, *raw, "overflow record"); !kept) {
      return base::Unexpected(base::Errorf(
          "the overflow record is damaged and a copy could not be kept: {}", kept.error()));
    }
    m.clear();
  }
  auto& paths = m[std::string(id)];
  if (std::find(paths.begin(), paths.end(), path) != paths.end()) return base::Ok();
  paths.push_back(path);
  return writeJSON(si::kOverflow, m);
}

void Store::cleanOverflowSoon(std::vector<std::string> removed, std::set<std::string> named,
                              WallTime cutoff, WallTime now, KeepFunc keep) const {
  // A request made while a cleaner runs is dropped, not queued. Its entries stay in the record,
  // and a later run treats those ids as merely missing, so their copies then wait for the cutoff.
  if (cleanerRunning.exchange(true)) return;
  ++cleanersCounted;
  // Works on a copy of the store and of the arguments, as the caller may be gone before the thread
  // ends.
  si::startBackground([self = *this, removed = std::move(removed), named = std::move(named), cutoff,
                       now, keep = std::move(keep)] {
    // Undone by a destructor so that it also happens when the cleaning throws; otherwise no
    // cleaner could start again in this process.
    struct uncount {
      ~uncount() {
        cleanerRunning.store(false);
        --cleanersCounted;
      }
    } guard;
    self.cleanOverflow(removed, named, cutoff, now, keep);
  });
}

void Store::cleanOverflow(const std::vector<std::string>& removed,
                          const std::set<std::string>& named, WallTime cutoff, WallTime now,
                          const KeepFunc& keep) const {
  std::map<std::string, std::vector<std::string>> record;
  std::map<std::string, int64_t> retries;
  bool ok = false;
  {
    // The lock covers the reading alone. Each removal below may wait three seconds, too long to
    // keep other users of the records out.
    auto lock = si::lockRecords(*this, {si::kOverflow, si::kRetries});
    std::tie(record, ok) = readOverflows();
    retries = readRetries();
  }
  if (!ok) {
    logBaton("baton: the overflow record cannot be read, so its files were left");
    return;
  }
  std::set<std::pair<std::string, std::string>> done;
  for (const auto& [id, paths] : record) {
    const bool wasRemoved = std::find(removed.begin(), removed.end(), id) != removed.end();
    // A baton just pruned has passed these checks already. For any other id the copies stay while
    // its file exists, a layout names it, it is marked in use or keep asks for it.
    if (!wasRemoved &&
        (si::statRegular(Path(id)) || named.count(id) || leased(id, now) || (keep && keep(id)))) {
      continue;
    }
    for (const std::string& path : paths) {
      if (!wasRemoved && !overflowOld(path, cutoff)) continue;
      if (removeOverflow(path, id, std::chrono::seconds(3))) {
        retries.erase(path);
        done.insert({id, path});
        continue;
      }
      // One try per run, with the count kept on disk between runs. After four failures the record
      // holds 4; the fifth makes 5, and the entry is dropped while the file stays.
      const int64_t tries = ++retries[path];
      if (tries >= 5) {
        logBaton(fmt::format(
            "baton: giving up on the overflow file {} after {} tries; it is left where it is", path,
            tries));
        retries.erase(path);
        done.insert({id, path});
      }
    }
  }

  auto lock = si::lockRecords(*this, {si::kOverflow});
  // Read afresh, because copies may have been noted while the lock was free. Only the pairs dealt
  // with above are taken out of the new reading.
  auto [again, readAgain] = readOverflows();
  if (readAgain && !done.empty()) {
    for (auto it = again.begin(); it != again.end();) {
      std::vector<std::string> kept;
      for (const std::string& path : it->second) {
        if (!done.count({it->first, path})) kept.push_back(path);
      }
      if (kept.empty()) {
        it = again.erase(it);
      } else {
        it->second = std::move(kept);
        ++it;
      }
    }
    if (auto wrote = writeJSON(si::kOverflow, again); !wrote) {
      logBaton("baton: the overflow record could not be written: " + wrote.error().Text());
    }
  }
  (void)writeJSON(si::kRetries, retries);
}

}  // namespace quillmoor::baton

// The conflict radar's engine: one per git repository.
//
// At each refresh the workspace hands it every participating checkout of the
// repository as an Input (a snapshot commit of its working tree with the
// paths it changed). The engine merges in memory only the pairs whose changes
// touch the same files or folders, caches the verdicts by tree and HEAD,
// spreads the merges over refreshes (at most 50 per refresh, continuing from
// a rotating cursor), and reports a pair as conflicting only once it has been
// seen conflicting in two refreshes at least 5 s apart.
//
//   auto [release, ok] = engine->Begin();   // never waits
//   if (ok) { engine->Update(ctx, dir, scratch.get(), inputs); release(); }
//   for (const radar::Conflict& c : engine->Conflicts()) ...
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "gitx/run.h"

namespace quillmoor::gitx {
class Scratch;
}

namespace quillmoor::radar {

using Clock = std::chrono::system_clock;

// One checkout as the workspace saw it in this refresh. Neither Ready nor
// Unknown: it has nothing to compare now, and its pairs are dropped.
struct Input {
  std::string ID;  // the checkout's key
  bool Ready = false;
  bool Unknown = false;  // could not be read; what is known of it stays
  std::string Commit;
  std::string Tree;
  std::string Head;
  std::vector<std::string> Paths;
  std::vector<std::string> Dirs;
};

struct Conflict {
  std::string A;  // A < B
  std::string B;
  std::vector<std::string> Paths;
};

struct Report {
  std::vector<Conflict> Conflicts;
  bool Behind = false;  // some pairs were left unmerged for lack of budget or time
  int Merges = 0;
};

// The merge oracle: (paths, clean) of merging commits a and b, or an error.
struct Prediction {
  std::vector<std::string> paths;
  bool clean = true;
};
using Predictor = std::function<base::Result<Prediction>(
    const gitx::Ctx& ctx, const std::string& dir, const gitx::Scratch* scratch,
    const std::string& a, const std::string& b)>;

// The default oracle: git merge-tree in the scratch.
base::Result<Prediction> Predict(const gitx::Ctx& ctx, const std::string& dir,
                                 const gitx::Scratch* scratch, const std::string& a,
                                 const std::string& b);
// The conflicted paths of merge-tree's output, one side's "~<commit>" cut.
std::vector<std::string> parseConflicts(std::string_view out, const std::string& a,
                                        const std::string& b);

// Whether some path of paths, or one of its ancestors, is in set.
bool anyUnder(const std::set<std::string>& set, const std::vector<std::string>& paths);
bool meet(const std::vector<std::string>& a, const std::vector<std::string>& b);
bool meetInputs(const Input& a, const Input& b);

class Engine {
 public:
  // Null predictor: Predict; null clock: the system clock; gap 0: 5 s; size 0: 4096.
  static std::shared_ptr<Engine> NewEngineWith(Predictor predict,
                                               std::function<Clock::time_point()> now,
                                               std::chrono::nanoseconds min_gap, size_t max_cached);

  // Takes the run lock when it is free; call the release function once.
  std::pair<std::function<void()>, bool> Begin();
  // One refresh; the caller holds the run lock.
  Report Update(const gitx::Ctx& ctx, const std::string& dir, const gitx::Scratch* scratch,
                const std::vector<Input>& inputs);
  // Pairs seen at least twice, sorted by A then B.
  std::vector<Conflict> Conflicts() const;
  bool Tracking() const;
  bool Empty() const;
  // Forgets every checkout not in keep. The caller holds the run lock.
  void Retain(const std::set<std::string>& keep);
  // Forgets a checkout; false while a refresh holds the run lock.
  bool Forget(const std::string& key);

  // The printer of the behind line (empty: standard error with the time).
  void SetLogForTest(std::function<void(const std::string&)> log) { log_ = std::move(log); }

 private:
  Engine() = default;
  using TreePair = std::pair<std::string, std::string>;
  struct Verdict {
    std::vector<std::string> paths;
    bool conflict = false;
  };
  struct Entry {
    TreePair key;
    Verdict v;
  };
  using Pair = std::pair<std::string, std::string>;
  struct Streak {
    std::vector<std::string> paths;
    int runs = 0;
    Clock::time_point at;
  };

  void setLast(const Input& in);
  void dropFor(const std::string& key);
  void drop(const Pair& p);
  void dropSeparated(const std::vector<Input>& ready);
  std::optional<Verdict> cached(const TreePair& k);
  void remember(const TreePair& k, Verdict v);
  void sighted(const Pair& p, std::vector<std::string> paths);
  void logBehind(size_t n, int merges);

  std::mutex run_;
  mutable std::mutex mu_;  // cache, order, pairs, last
  std::list<Entry> order_;
  std::map<TreePair, std::list<Entry>::iterator> cache_;
  std::map<Pair, Streak> pairs_;
  std::map<std::string, Input> last_;
  Predictor predict_;
  std::function<Clock::time_point()> now_;
  std::chrono::nanoseconds min_gap_{};
  size_t max_cached_ = 0;
  size_t cursor_ = 0;                  // under run_
  Clock::time_point behind_logged_{};  // under run_
  std::function<void(const std::string&)> log_;
};

}  // namespace quillmoor::radar

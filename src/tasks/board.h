// One project's shared task board: the file .quillmoor/team/tasks.json in the
// project's main checkout, so that every linked worktree of the repository
// sees the same board.
//
// Every operation reads the file, and a changing one writes it back whole
// through the store's atomic write, all under the board's lock and, across
// processes, an exclusive lock on the board's folder itself: two
// instances, or the `task` command and an instance, never lose each other's
// changes. Listings and counts are answered from a cache while the file's
// size and modification time stay the same. A file that is not JSON is moved
// aside and the board starts empty; a file of a newer format is never
// written. The first write adds ".quillmoor/" to the repository's exclude
// file so that the board is not committed by accident.
//
// Keep one Board per main checkout and give it every request of the project:
//   auto board = tasks::Open(projectRoot);
//   auto change = board->Add(actor, {.Title = "Fix the token refresh"});
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tasks/records.h"

namespace quillmoor::base {
class Clock;
}

namespace quillmoor::tasks {

struct BoardFile;

// The board file's place under the main checkout.
inline constexpr std::string_view kBoardPath = ".quillmoor/team/tasks.json";

// What List gives: the matching tasks in id order and how many finished
// tasks the listing left out.
struct Listing {
  std::vector<Task> Tasks;
  int Hidden = 0;
};

class Board {
 public:
  using LogFunc = std::function<void(const std::string& line)>;
  using ExcludeFunc = std::function<base::Result<bool>(const std::string& root)>;

  // A board for the file under root (a main checkout); reads nothing.
  explicit Board(std::string root);
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // The full path of the board file.
  const std::string& Path() const { return path_; }
  // The main checkout the board belongs to.
  const std::string& Root() const { return root_; }

  // "<size>@<mtime in ns>" of the file, or "none" when it cannot be examined.
  std::string Stamp() const;
  // How many times the file has been read.
  int64_t Loads() const { return loads_.load(); }

  // Changing operations. Each checks its input (the field rules), then reads
  // the file, checks the move rules and writes the file back; a refusal
  // writes nothing. ids are canonical ("T3", as ParseID gives them).
  base::Result<Change> Add(const Actor& actor, const NewTask& task);
  // Removes the finished tasks last changed more than days ago; writes
  // nothing when none is that old.
  base::Result<int> Prune(const Actor& actor, bool hasManager, int64_t days);
  // The caller resolves the target first (ResolveAssignee).
  base::Result<Change> Assign(const Actor& actor, bool hasManager, const std::string& id,
                              const Assignee& to);
  // A move to state, with an optional note; a pane of the owning role that
  // starts an unclaimed task becomes its owner.
  base::Result<Change> SetState(const Actor& actor, bool hasManager, const std::string& id,
                                std::string_view state, std::string_view note);
  // Anyone may note any task, a finished one included.
  base::Result<Change> AddNote(const Actor& actor, const std::string& id, std::string_view text);
  base::Result<Change> SetBranch(const Actor& actor, bool hasManager, const std::string& id,
                                 std::string_view branch);
  // The caller checks that the baton exists; the id is stored as given.
  base::Result<Change> SetBaton(const Actor& actor, bool hasManager, const std::string& id,
                                const std::string& baton);

  // Reading operations, answered from the cache while the file is unchanged.
  base::Result<Listing> List(const Filter& filter);
  base::Result<Task> Get(const std::string& id);
  // The actor's counts over the open tasks (for the briefing's sentence).
  base::Result<Counts> Count(const Actor& actor);

  // Seams: the clock times are read from (the machine's by default), where
  // the two logged events go (standard error with date and time by default;
  // an empty function drops them), and the exclude step (EnsureExcluded).
  void SetClock(base::Clock* clock);
  void SetLogf(LogFunc logf);
  void SetExclude(ExcludeFunc exclude);

 private:
  struct Loaded;
  using Work = std::function<base::Status(Loaded&)>;

  // What a change answers to be left unwritten (a prune that removed nothing).
  static const base::Error& nothingToWrite();
  base::Status locked(const std::function<base::Status()>& op);
  base::Status update(const Work& work);
  base::Status updateLocked(const Work& work);
  base::Status view(const std::function<void(const BoardFile&)>& read);
  // One change to the task with that id: edit applies it (or refuses) and
  // fills the answer, whose Kind and Task are set here.
  base::Result<Change> changeTask(const std::string& id, std::string kind,
                                  const std::function<base::Status(Task&, Change&)>& edit);
  base::Status viewLocked(const std::function<void(const BoardFile&)>& read);
  base::Result<Loaded> load();
  base::Status save(const Loaded& board);
  base::Status checkInside() const;
  base::Time now() const;
  void logf(const std::string& line);

  std::string root_;
  std::string path_;
  base::Clock* clock_;
  LogFunc logf_;
  ExcludeFunc exclude_;

  std::mutex mu_;                         // held for each operation's whole read, change and write
  std::vector<std::string> pendingLogs_;  // logged under mu_, handed out after
  std::shared_ptr<const BoardFile> cache_;
  std::string cacheStamp_;
  std::atomic<int64_t> loads_{0};
};

// A board for the main checkout of dir (a project's primary root).
std::unique_ptr<Board> Open(const std::string& dir);

// The main checkout dir belongs to: for a linked worktree the checkout it was
// cut from, for a checkout itself, and dir when dir is not the top of a git
// working tree (or the repository is bare). Asks git, so that the repository's
// own files decide and nothing a checkout holds can point the board elsewhere.
std::string MainCheckout(const std::string& dir);

// Adds ".quillmoor/" to the exclude file of the repository checkout belongs
// to, unless a line there already excludes it; true when it added the entry.
// Outside a repository it does nothing.
base::Result<bool> EnsureExcluded(const std::string& checkout);

}  // namespace quillmoor::tasks

// The program scan's file access: every file-system call the scan makes, on
// a repository an agent may have shaped to stall whoever reads it (a fifo
// where a hook should be, a folder on a mount that never answers, a link into
// a hung file system).
//
// Each call runs on a thread of its own and the scan waits for it at most
// 2 s, or until the scan's deadline. A scan holds at most 16 calls at once
// (a call keeps its place until the system call itself returns, so a scan
// whose 16 calls are stuck is refused at once), and while 64 calls that were
// given up on are still hanging for a checkout, every call of the scans of
// that checkout is refused: a hung mount costs the checkouts whose scans
// reach it, not the others. Only while 1024 such calls hang in the whole
// process (each keeps a thread) is every scan refused. A refusal never
// reaches the file system. Nothing that is
// not an ordinary file (or a folder, for OpenDir) is ever opened: the type is
// checked before the open and again on the opened descriptor, which is opened
// without blocking, so a file swapped for a fifo in between cannot hang it.
//
//   ScanFS fs(Ctx{.deadline = steady_clock::now() + 15s});
//   auto st = fs.Stat(path);
//   if (!st && blocked(st.error())) items.push_back(fsItem(st.error(), path, ""));
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "gitx/programs.h"
#include "gitx/run.h"

namespace quillmoor::gitx {

// The scan's own refusals (compared by identity, also when wrapped).
extern const base::Error kErrNoAnswer;     // "no answer from the file system"
extern const base::Error kErrScanTooLong;  // "the scan took too long"
extern const base::Error kErrNotOrdinary;  // "not an ordinary file, so it is not opened"
extern const base::Error kErrTooLarge;   // "this repository is too large to scan within the limits"
extern const base::Error kErrNotGitDir;  // "not a git directory"
extern const base::Error kErrEndOfFolder;  // a folder has no more entries

// One entry of a folder.
struct ScanDirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;  // DT_REG, DT_DIR, DT_LNK, ...
  // The entry's own information (not following a link), when it was asked for.
  std::optional<struct stat> info;

  bool IsLink() const { return type == DT_LNK; }
  bool IsDir() const { return type == DT_DIR; }
  // Neither a plain file, a folder nor a link.
  bool Irregular() const { return type != DT_REG && type != DT_DIR && type != DT_LNK; }
};

// A hash of the start of a file.
struct ScanDigest {
  std::string hex;   // the first 16 lower-case hexadecimal digits of the SHA-256
  int64_t read = 0;  // bytes read
  base::Error err;   // a read error met after the open
};

class ScanFS;
struct CheckoutStuck;

// An open folder read in batches. Closing it while a read hangs leaves the
// folder open until that read returns; the read then closes it.
class ScanDirReader {
 public:
  ~ScanDirReader();
  ScanDirReader(const ScanDirReader&) = delete;
  ScanDirReader& operator=(const ScanDirReader&) = delete;

  // Up to n entries; kErrEndOfFolder once there are no more. Entries whose
  // name stat_if accepts, and entries of unknown type, come with their own
  // information.
  base::Result<std::vector<ScanDirEntry>> next(
      size_t n, const std::function<bool(std::string_view)>& stat_if = {});
  void close();

  struct State;

 private:
  friend class ScanFS;
  ScanDirReader(ScanFS* fs, std::shared_ptr<State> s) : fs_(fs), s_(std::move(s)) {}
  ScanFS* fs_;
  std::shared_ptr<State> s_;
};

class ScanFS {
 public:
  static constexpr int kSlots = 16;
  static constexpr int kStuckCap = 64;       // per checkout
  static constexpr int kStuckCapAll = 1024;  // in the process
  static constexpr int64_t kMaxStatChild = 100'000;

  // ctx: the scan's deadline (and its cancellation); checkout: the folder
  // whose scan this is, which its stuck calls are counted against.
  explicit ScanFS(Ctx ctx, const std::string& checkout = "");
  ~ScanFS();
  ScanFS(const ScanFS&) = delete;
  ScanFS& operator=(const ScanFS&) = delete;

  base::Result<struct stat> Stat(const std::string& path);
  base::Result<struct stat> Lstat(const std::string& path);
  // Lstat of a path inside a folder already reached, counted against the
  // scan's 100,000; a link or special file is looked at again with Stat.
  base::Result<struct stat> StatChild(const std::string& path);
  // At most limit + 1 bytes of an ordinary file (a caller that gets more
  // than limit knows the file is larger).
  base::Result<std::string> ReadFile(const std::string& path, size_t limit);
  // The same without the Stat in front (the caller has looked already).
  base::Result<std::string> ReadChild(const std::string& path, size_t limit);
  base::Result<std::unique_ptr<ScanDirReader>> OpenDir(const std::string& path);
  // The hash of at most limit bytes of an ordinary file.
  base::Result<ScanDigest> Hash(const std::string& path, int64_t limit);
  // The same without the Stat in front.
  base::Result<ScanDigest> hash(const std::string& path, int64_t limit);
  // The cleaned path with every link resolved. A path that cannot be
  // resolved (one that does not exist) comes back cleaned with no error; a
  // refusal of the file access comes back cleaned with that error.
  std::pair<std::string, base::Error> Canonical(const std::string& path);
  // The git directory of a checkout folder (its .git folder, link or file).
  base::Result<std::string> resolveGitDir(const std::string& folder);

  // "the scan took too long" once the deadline passed, else "no answer".
  base::Error stopped() const;
  const Ctx& ctx() const { return ctx_; }

  // Runs an arbitrary call under the bounds (for the tests of the bounds).
  base::Result<int> BoxedForTest(std::function<base::Result<int>()> call);
  // Counts n StatChild calls as made (for the tests of the limit).
  void CountStatChildForTest(int64_t n) { stat_ops_ += n; }

  struct Slots;

 private:
  friend class ScanDirReader;
  template <class T>
  base::Result<T> boxed(std::function<base::Result<T>()> call);

  Ctx ctx_;
  std::shared_ptr<Slots> slots_;
  std::shared_ptr<CheckoutStuck> mine_;
  int64_t stat_ops_ = 0;
};

// The scan's own refusals, which always become items.
bool blocked(const base::Error& err);
// No such path, or a part of it is not a folder.
bool absent(const base::Error& err);
// The reason of a path error alone ("permission denied"); else the text.
std::string errText(const base::Error& err);
// The item that tells the user about a file error.
Program fsItem(const base::Error& err, const std::string& path, const std::string& label);

// Process-wide bounds, changeable by tests only.
namespace scanfs_testing {
void SetCallLimit(Duration d);  // 2 s
// Where the one refusal line goes (standard error by default), and a fresh
// "written once" flag.
void SetLog(std::function<void(std::string_view)> log);
int64_t StuckCalls();
int64_t StuckCallsFor(const std::string& checkout);
// Called by a waiter that gives up, before it claims the call; wait_call
// returns once the call itself has finished (for the race of a late answer).
void SetBeforeGiveUp(std::function<void(const std::function<void()>& wait_call)> hook);
}  // namespace scanfs_testing

}  // namespace quillmoor::gitx

// The user's projects between runs: the recent projects (projects.json) with
// the names, archive marks and order the user gave them, the open projects of
// the last run (session.json), and the multi-repo project groups
// (groups.json).
//
// Changes of the recents never wait for the disk unless the caller asks for
// the outcome: one background writer per process takes each new list and
// writes only the newest of a burst. FlushRecents waits until it is idle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace quillmoor::store {

// One entry of the recent projects.
struct Project {
  std::string Root;
  base::Time LastUsed;
  std::string Name;
  bool Archived = false;
  int Order = 0;  // 1 for the first; 0 means no position
  bool operator==(const Project&) const = default;
};

// The user's settings for one project.
struct ProjectMeta {
  std::string Name;
  bool Archived = false;
  int Order = 0;
  bool operator==(const ProjectMeta&) const = default;
};

// The open projects of the last run.
struct Session {
  std::vector<std::string> Open;
  std::string Active;
  std::map<std::string, int> Away;  // root -> starts in a row its folder was missing
  bool operator==(const Session&) const = default;
};

// A project made of several folders.
struct ProjectGroup {
  std::string ID;
  std::string Name;
  std::vector<std::string> Roots;
  std::string Primary;
  bool operator==(const ProjectGroup&) const = default;
};

inline constexpr size_t kMaxRecents = 40;
// The longest root a change of the recents takes: one path the system can
// name (PATH_MAX less its terminating zero). Roots must also be full paths.
inline constexpr size_t kMaxRootBytes = 4095;

base::Result<std::vector<Project>> Recents();
base::Status TouchRecents(const std::vector<std::string>& roots);
base::Status TouchRecent(const std::string& root);
base::Status SetProjectName(const std::string& root, const std::string& name);
base::Status SetProjectArchived(const std::string& root, bool archived);
base::Status ReorderProjects(const std::vector<std::string>& roots);
base::Status ForgetRecent(const std::string& root);
base::Result<std::map<std::string, ProjectMeta>> AllProjectMeta();
std::string MetaKey(const std::string& root);
// Returns when every pending list of the recents has been written (or failed).
void FlushRecents();

base::Result<std::optional<Session>> LoadSession();
base::Status SaveSession(const Session& s);
// The root to land in: the active one, else the first open one, that exists.
std::string Landing(const std::optional<Session>& s);

base::Result<std::vector<ProjectGroup>> LoadGroups();
base::Status SaveGroups(const std::vector<ProjectGroup>& groups);

// --- Internal, shared with tests -----------------------------------------

bool projectLess(const Project& a, const Project& b);
std::vector<Project> arrangeRecents(std::vector<Project> list);
std::vector<Project> capRecents(std::vector<Project> list);
base::Status writeRecentsFile(const std::string& path, const std::vector<Project>& list);
Session tidySession(const Session& s);

// Takes lists of the recents off the callers' threads and writes them, the
// newest list of a path only, one write at a time; its task runs while lists
// are pending. A failed write is answered to its waiters and logged to
// error.log beside the file. The process has one (recentsWriter()), which is
// never destroyed and is closed at exit; close() and the destructor write
// every pending list before they return.
class RecentsWriter {
 public:
  // Results remembered per path before the oldest are forgotten.
  static constexpr size_t kMaxResults = 4096;

  RecentsWriter() = default;
  ~RecentsWriter();
  RecentsWriter(const RecentsWriter&) = delete;
  RecentsWriter& operator=(const RecentsWriter&) = delete;

  // Queues list as the newest for path; answers its generation.
  uint64_t enqueue(const std::string& path, std::vector<Project> list);
  // Waits until generation gen of path has been written; answers its error.
  base::Status wait(const std::string& path, uint64_t gen);
  // Waits until no list is pending.
  void flush();
  // Writes every pending list, then joins the task.
  void close();
  std::optional<std::vector<Project>> pendingFor(const std::string& path);

 private:
  struct Result {
    uint64_t upTo = 0;
    base::Error err;
  };
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::map<std::string, std::vector<Project>> pending_;
  std::map<std::string, uint64_t> gen_;
  std::map<std::string, uint64_t> written_;
  std::map<std::string, std::deque<Result>> results_;
  std::map<std::string, uint64_t> trimmed_;
  std::jthread task_;
};

RecentsWriter& recentsWriter();

}  // namespace quillmoor::store

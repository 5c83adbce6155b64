// Recording files: one agent conversation per JSON-lines file, every line
// redacted and clipped before it is written, under
// <state directory>/recordings/<project folder>/.
//
// The Manager owns the open recording files of a process (one per
// conversation). A file is append-only while it is written: one write per
// line, so a process killed mid-recording leaves every whole line readable and
// at most a torn last line, which readers skip. A conversation whose earlier
// file is finished is written under a temporary name and moved over the
// earlier file only when it holds everything the earlier one held.
//
//   record::Manager m(store::Dir);
//   m.Write(meta, event);   // opens the file at the first event
//   m.Finish(meta);         // the closing line, then the replacement step
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace quillmoor::session::transcript {
struct ExportEvent;
}

namespace quillmoor::record {

// The state directory, asked for whenever a path is needed.
using DirGetter = std::function<base::Result<std::string>()>;

// The identity of one recording.
struct Meta {
  std::string Project;      // base name of the folder the conversation was held in
  std::string ProjectRoot;  // that folder, as the stored conversation records it
  std::string Agent;        // the agent's catalog id
  std::string Conversation;
  bool operator==(const Meta&) const = default;
};

// One listed recording file.
struct Info {
  std::string Path;
  std::string Folder;
  int64_t Size = 0;
  std::chrono::system_clock::time_point Modified{};
  std::string Started;  // time of its "recording_started" line
  std::string Project;
  std::string Conversation;
  std::string Agent;
  int64_t Version = 0;
};
base::Json InfoJSON(const Info& info);

inline constexpr int64_t kDefaultMaxBytes = 16 * 1024 * 1024;

extern const base::Error kErrClosed;       // "the transcripts are closed"
extern const base::Error kErrFull;         // "the transcript is full"
extern const base::Error kErrKeptEarlier;  // Finish kept an earlier, finished file
inline constexpr std::string_view kKeptEarlierText =
    "an earlier, finished transcript of this conversation has events the new one lacks (the "
    "stored conversation was cut or changed), so it was kept as it was; delete it to have a "
    "fresh one";

// A second scrubbing of what a recording keeps, after the redaction: the
// secret scrubber of the layer above, handed in since this layer sits below
// it. It is given each text field and each string of a tool's input in the
// order the lines are written, one call at a time, so that it may learn from
// one line what to mask in the next.
using TextScrub = std::function<std::string(std::string_view)>;

class Manager {
 public:
  explicit Manager(DirGetter dir, base::Clock* clock = &base::RealClock());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Opens the recording when needed, then appends the event's line. Once the
  // file reached its cap every call answers kErrFull.
  base::Status Write(const Meta& meta, const session::transcript::ExportEvent& ev);
  // The closing line, then (for a file written under a temporary name) the
  // move over the earlier file when the new one supersedes it.
  base::Status Finish(const Meta& meta);
  // Forgets the recording; its file stays as it is (a temporary file is deleted).
  void Abandon(const Meta& meta);
  // Deletes the file being written and forgets the recording.
  void Discard(const Meta& meta);
  // Refuses further writes and abandons every open recording.
  void Close();
  bool Active(const std::string& conversation);
  // The name the file has once finished; "" when nothing is open.
  std::string Path(const std::string& conversation);
  void SetMaxFileBytes(int64_t n);
  // What every line passes after the redaction; none: the redaction alone.
  void SetScrub(TextScrub scrub);

  // Export mode files under the project's "exports" folder; a target is a
  // chosen file that must not exist yet.
  void SetExportMode(bool on, std::string target = "");
  // Whether the open recording is written under a temporary name to replace a
  // file at its final name; lines written so far (a truncation line not counted).
  bool replacing(const std::string& conversation);
  int64_t seqOf(const std::string& conversation);

 private:
  struct Session;
  struct LineCtx {
    std::string GitBranch, Cwd, AgentVersion;
  };
  base::Result<Session*> openLocked(const Meta& meta, std::chrono::system_clock::time_point start);
  base::Status writeLocked(const Meta& meta, base::Json line);
  void dropLocked(const std::string& conversation);
  std::vector<std::string> protectedLocked(const std::string& extra);

  DirGetter dir_;
  base::Clock* clock_;
  std::mutex mu_;
  int64_t max_ = kDefaultMaxBytes;
  std::map<std::string, std::unique_ptr<Session>> open_;
  bool closed_ = false;
  bool export_ = false;
  std::string target_;
  TextScrub scrub_;
};

// <state>/recordings; EnsureRoot also creates it (0700).
base::Result<std::string> Root(const DirGetter& dir);
base::Result<std::string> EnsureRoot(const DirGetter& dir);
// "<name>-<8 hex digits of the root's hash>".
std::string Folder(std::string_view project, std::string_view projectRoot);
// "<YYYYMMDDTHHMMSSZ>-<short conversation>".
std::string SessionID(std::chrono::system_clock::time_point start, const Meta& meta);
std::string shortConversation(std::string_view id);

// Every recording file, newest first; stops with kErrCanceled or kErrDeadline.
base::Result<std::vector<Info>> ListContext(
    std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> deadline,
    const DirGetter& dir);
base::Result<std::vector<Info>> List(const DirGetter& dir);
bool Supported(const Info& info);

// Whether a path or command-line word names a file that holds secrets.
bool SecretPath(std::string_view word);

// --- Inner operations shared with the export side and with tests.

std::string stamp(std::chrono::system_clock::time_point t);
std::string cutID(std::string_view s);
// The temporary name a file is written under before it is moved over target:
// 6 random bytes in hexadecimal, or, when the random source fails, the low 32
// bits of now in Unix nanoseconds and two zero bytes.
std::string tempName(const std::string& target, std::chrono::system_clock::time_point now);
std::string tempNameFrom(const std::string& target, const std::optional<std::string>& random,
                         std::chrono::system_clock::time_point now);
bool isTemp(std::string_view name);
// Whether the file's last line closes a recording.
bool finished(const std::string& path);
// Whether the new finished file holds every line of the earlier one.
bool supersedes(const std::string& earlier, const std::string& fresh);
base::Result<std::string> readFirstLine(const std::string& path);
// Process-wide lock of one path; the result releases it.
std::function<void()> lockFile(const std::string& path);
// Deletes old and surplus recordings of a folder, sparing the protected ones.
void prune(const std::string& folder, const std::vector<std::string>& keep,
           std::chrono::system_clock::time_point now);
void sweepStale(const std::string& folder, const std::vector<std::string>& open,
                std::chrono::system_clock::time_point now);

}  // namespace quillmoor::record

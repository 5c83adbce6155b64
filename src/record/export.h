// The bridge from a followed conversation to the recording files: one sync
// pass writes what the agent stored since the previous pass; an export writes
// a whole conversation at once through a short-lived manager of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "record/record.h"

namespace quillmoor::agent {
struct Spec;
}
namespace quillmoor::session::transcript {
class Exporter;
class Follower;
}  // namespace quillmoor::session::transcript

namespace quillmoor::record {

struct SyncResult {
  int64_t Prompts = 0;
  int64_t Messages = 0;
  int64_t ToolCalls = 0;
  std::chrono::system_clock::time_point First{};  // the epoch: no event seen
  std::chrono::system_clock::time_point Last{};
  bool Full = false;
  int64_t Skipped = 0;
  int64_t Events = 0;
  bool sawEvent() const { return Events > 0; }
};

struct ExportResult : SyncResult {
  std::string Path;
  int64_t Lines = 0;
  bool Replaced = false;
  bool Kept = false;
};

// One pass: polls the follower once and writes each event under the Meta
// that meta() yields (asked at the first event, and again whenever the
// manager has no open recording of the held conversation). The cap ends the
// pass with Full set and no error.
std::pair<SyncResult, base::Status> Sync(Manager& m, const std::function<Meta()>& meta,
                                         session::transcript::Follower& f);

// The Meta of a conversation, filed under the folder it was held in.
Meta MetaFor(const session::transcript::Exporter& ex, const std::string& conversation,
             const agent::Spec& spec);

// Writes the whole conversation into the project's exports folder, or into
// target (which must not exist yet). maxBytes <= 0: 16 MiB. Every line passes
// scrub after the redaction (Manager::SetScrub); an export is always handed
// one by its callers.
std::pair<ExportResult, base::Status> Export(const DirGetter& dir, const Meta& meta,
                                             session::transcript::Follower& f,
                                             const std::string& target, int64_t maxBytes,
                                             TextScrub scrub);

// Refuses a chosen export file inside the project or any git repository.
base::Status CheckExportPath(const std::string& path, const std::string& project);
// The newest export of the conversation; "" when there is none.
base::Result<std::string> FindExport(const DirGetter& dir, const Meta& meta);
// The path with its links resolved when it is a regular file inside the
// recordings folder.
base::Result<std::string> InRecordings(const DirGetter& dir, const std::string& path);

extern const base::Error kErrNothingToExport;  // "the conversation has nothing in it to export"

}  // namespace quillmoor::record

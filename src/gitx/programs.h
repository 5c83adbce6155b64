// The program scan: every program git could start in a checkout on the
// repository's behalf (commands named in the configuration, hooks, the
// configuration and hooks of remotes that are local folders, those of
// submodules), and the verdict on them against what the user accepted before.
//
// An agent working in a checkout can write all of these, so before the
// workbench lets git run there it scans, judges the report against the IDs
// accepted for the repository, and asks the user about anything new or
// changed. The scan itself runs nothing the repository names: it reads files
// through its bounded file access (scanfs.h) and asks git, with hooks and the
// file-system monitor off, only for paths, the configuration list and the
// index's gitlinks. Whatever it could not cover is an item of its own.
//
//   auto report = gitx::ScanPrograms(dir);
//   if (!report) ...                        // no git, or not a repository
//   gitx::Verdict v = gitx::Judge(*report, accepted_ids_or_nullopt);
//   if (v.Warn) ask(v.Warning("push"));
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillmoor::gitx {

// One thing git could run, or one part of the repository the scan could not
// cover.
struct Program {
  std::string Kind{};       // "setting", "hook", "limit", "unreadable" or "unscannable"
  std::string Name{};       // a setting's key, a hook's name; else empty
  std::string Value{};      // a setting's value; the explanation of the other kinds
  std::string Sum{};        // a hook's content hash (16 hex digits) or "unreadable: " + why
  std::string Where{};      // the file, hooks folder, path or address it is about
  std::string Submodule{};  // empty for the repository itself
  bool Machine = false;     // from the user's machine-wide setup
  bool timedOut = false;    // only says the scan's deadline cut a step short

  // The first 16 hex digits of the SHA-256 over Kind, Name, Value, Sum,
  // Where and Submodule, each followed by a zero byte.
  std::string ID() const;
  // The display line.
  std::string Line() const;
};

struct Report {
  std::string Repo;  // the canonical common git directory (the scanned folder when git failed)
  std::vector<Program> Programs;  // unique by ID, sorted by ID

  // The IDs of every item that is not "unscannable", sorted.
  std::vector<std::string> AcceptableIDs() const;
};

struct Verdict {
  bool Warn = false;   // the user must be asked before git runs
  bool First = false;  // the repository has no accepted record yet
  std::vector<Program> Items;

  // One line per item, at most 20, then "and N more".
  std::vector<std::string> Lines() const;
  // The opening paragraph; action is "commit", "commit and push", "push", ...
  std::string Intro(const std::string& action) const;
  // The intro, then "\n- " and each line.
  std::string Warning(const std::string& action) const;
};

// What was never accepted or changed since, plus everything unscannable.
// accepted: the record's IDs; nullopt when the repository has no record.
Verdict Judge(const Report& report, const std::optional<std::vector<std::string>>& accepted);

// Whether git may read the checkout on its own (status and the index
// refresh, run with hooks off and reaching no remote) although the verdict
// asks: true when it shows nothing but hooks, the folder of hooks and the
// addresses of remotes, whose programs run only when git commits, or talks
// to that remote.
// Settings such as filters, and whatever could not be scanned, hold it back.
bool ReadsMayRun(const Verdict& v);

// Whether git may check files out (a new worktree) although the verdict asks:
// true when it shows nothing a checkout starts. A checkout runs the
// post-checkout hook, the reference-transaction hook for the branch it makes,
// the post-index-change hook for the index it writes, and filters; the other
// hooks and the addresses of remotes do not count.
bool CheckoutMayRun(const Verdict& v);

// Git LFS's standard filter settings (key, value): the scan and the read-only
// review both take them as running nothing of the repository's own.
std::span<const std::pair<const char*, const char*>> LfsFilters();

// A field made fit for a display line: control and bidirectional formatting
// characters dropped, at most n code points, then "…".
std::string cleanField(std::string_view text, size_t n);

extern const base::Error kErrNoGit;          // "git is not installed"
extern const base::Error kErrNotRepository;  // "not a git repository"
// Git will not work in a repository another user owns until it is named in
// safe.directory; it then reads none of the repository's settings or hooks,
// so it runs nothing of it either.
extern const base::Error kErrUnsafeRepository;  // "git refuses this repository"

// Scans the checkout holding folder (at most 15 s). Fails only with
// kErrNoGit, kErrNotRepository or kErrUnsafeRepository; every other problem
// is an item.
base::Result<Report> ScanPrograms(const std::string& folder);

}  // namespace quillmoor::gitx

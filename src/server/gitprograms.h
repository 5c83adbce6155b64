// The approval of programs git would run: before git runs in a checkout for
// a window (commit, push, pull, fetch), the checkout is scanned for every
// program git could start there and judged against what the user accepted
// before for the repository. When something new or changed would run, git
// does not run: the window gets a gitWarn question naming each program and
// where it is set, and sends the command again with the user's answer
// ("once" or "remember") and the fingerprint of what it was shown. An answer
// holds only while the repository still has exactly that; a window reached
// through the relay cannot give one.
//
//   if (!GitProgramsAccepted(hub, *window, top, c.path, "push", "gitPush",
//                            c.git_accept, c.git_seen)) return;   // asked
//   ... run git push ...
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "gitx/programs.h"
#include "store/records.h"

namespace quillmoor::server {

class ControlClient;
class ControlHub;

// The scan and the record, replaceable in tests.
struct GitProgramsDeps {
  std::function<base::Result<gitx::Report>(const std::string& folder)> scan = gitx::ScanPrograms;
  std::function<base::Result<std::optional<store::GitSeen>>(const std::string& repo)> load =
      store::LoadGitSeen;
  std::function<base::Status(const std::string& repo, const std::vector<std::string>& ids)> save =
      store::SaveGitSeen;
  // Whether git's reads are confined (gitx/confine.h); unset: as the system can.
  std::function<bool()> confined{};
};

// True when git may run in folder now. path is the command's own path,
// handed back in the question; action names the git operation ("commit",
// "commit and push", "push", "pull", "fetch"); resend is the command the
// window sends again to go on.
bool GitProgramsAccepted(ControlHub& hub, ControlClient& window, const std::string& folder,
                         const std::string& path, const std::string& action,
                         const std::string& resend, const std::string& git_accept,
                         const std::string& git_seen, const GitProgramsDeps& deps = {});

// Whether git may read the checkout in folder for the window (list its
// changes, show a diff). Where git's reads are confined they start no program
// at all, and every read may run. Elsewhere git's reads start no hook and
// reach no remote, but a filter or another setting the user never accepted
// would run in them, so those hold the read back until the window answers as
// for a git command (action "diff", resent as "changes"). With ask off,
// nothing is sent and a held read is simply refused.
bool GitReadsAccepted(ControlHub& hub, ControlClient& window, const std::string& folder,
                      const std::string& path, const std::string& git_accept,
                      const std::string& git_seen, bool ask, const GitProgramsDeps& deps = {});

// Removing a worktree that may hold changes has git read its status first,
// which can run a clean filter: the same question as a read, resent as
// worktreeRemove.
bool GitRemoveAccepted(ControlHub& hub, ControlClient& window, const std::string& folder,
                       const std::string& path, const std::string& git_accept,
                       const std::string& git_seen, const GitProgramsDeps& deps = {});

// Whether git may check files out from the repository of folder into a new
// worktree for the window: the checkout runs filters and the post-checkout
// hook, so anything of those the user never accepted holds it back and the
// window is asked (action "worktree add", resent as resend).
bool GitCheckoutAccepted(ControlHub& hub, ControlClient& window, const std::string& folder,
                         const std::string& path, const std::string& resend,
                         const std::string& git_accept, const std::string& git_seen,
                         const GitProgramsDeps& deps = {});

// The first 16 hex digits of the SHA-256 of the IDs joined by "\n".
std::string GitProgramsFingerprint(const std::vector<std::string>& ids);

}  // namespace quillmoor::server

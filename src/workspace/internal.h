// Pieces shared by the workspace's own source files; not for other packages.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "workspace/workspace.h"

namespace quillmoor::workspace {

// A callback swapped atomically and called without any workspace lock: a
// caller copies the current function under the slot's own small lock and
// calls the copy after releasing it.
template <typename Fn>
class CallbackSlot {
 public:
  void store(Fn fn) {
    auto p = std::make_shared<const Fn>(std::move(fn));
    std::lock_guard lock(mu_);
    fn_ = std::move(p);
  }
  std::shared_ptr<const Fn> load() const {
    std::lock_guard lock(mu_);
    return fn_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Fn> fn_;
};

// The callbacks start-up installs. Sessions hold this record rather than the
// workspace, so that a session that outlives its pane never reaches a
// workspace that is gone.
struct Workspace::Hooks {
  CallbackSlot<std::function<void()>> wake;
  CallbackSlot<std::function<void(const std::string&)>> conversation;
  CallbackSlot<std::function<void(const std::string&)>> pane_closed;
  CallbackSlot<std::function<std::optional<workspace::LastReply>(const std::string&)>> reply;
  CallbackSlot<Workspace::TypingRoute> typist;

  void Wake() const;

  // Sessions whose end is under way off the loop (endSessionAsync); the
  // workspace's close waits for them.
  std::mutex endings_mu;
  std::vector<std::shared_ptr<session::Session>> endings;  // under endings_mu

  // The workspace while it is open, for the session callbacks and timers
  // that outlive it: they run the workspace's part under a shared hold, and
  // Close clears it under an exclusive one, so none is still inside after.
  std::shared_mutex owner_mu;
  Workspace* owner = nullptr;  // under owner_mu
  template <typename Fn>
  void withOwner(Fn&& fn) {
    std::shared_lock lock(owner_mu);
    if (owner != nullptr) fn(*owner);
  }
};

// The one lock of every pane's structured runtime reference (`rt`). Taken
// after the workspace's mu, never before it.
std::shared_mutex& runtimeLock();

// Typing into a terminal: the text without control characters but tab, line
// feed and carriage return; the bytes to type (any text as one bracketed
// paste when the program has it on) and whether it was pasted; and
// the typing itself, with Enter as a key of its own 100 ms after the text.
std::string stripControls(std::string_view text);
std::pair<std::string, bool> promptInput(std::string_view text, bool bracketed);
// A stop requested during the pause before Enter leaves the text unsubmitted,
// so that closing the workspace never waits on a clock. Typing goes through
// typist when there is one.
base::Status typeIntoFrom(const std::shared_ptr<session::Session>& s,
                          const Workspace::TypingRoute* typist, session::InputSource src,
                          std::string_view text, bool submit, base::Clock& clock,
                          std::stop_token stop = {});

// The word the team views and the Pane info dialog write for a status:
// "starting" ... "exited", and "unknown" for a value outside those.
std::string statusWord(session::Status st);

// Folder comparison, lexical and case-sensitive, no links resolved: the key a
// folder is compared and stored under (the cleaned path, "." for empty), and
// whether path is dir or lies inside it (false when one is absolute and the
// other relative). sameDir (projects_internal.h) compares two keys.
std::string pathKey(const std::string& path);
bool underDir(const std::string& path, const std::string& dir);
// Both exist and are the same file by device and inode.
bool sameFile(const std::string& a, const std::string& b);
// Whether folder's index.md, all links resolved, is a regular file inside
// the working directory cwd (the knowledge pointer names nothing else).
bool bundleInside(const std::string& cwd, const std::string& folder);
// The word panes are told to run this program by.
std::string spawnCommand(const std::string& self);

// A refused request whose text is what the window shows.
inline base::Status refuse(std::string_view text) {
  return base::Unexpected(base::Error::New(std::string(text)));
}

}  // namespace quillmoor::workspace

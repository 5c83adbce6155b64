// Batons that leave their company: the question put to the user on the desk,
// and the small pieces the callers word it with.
//
// A baton holds what an agent worked out. When an agent's spawn (with
// -baton-send-elsewhere) or a window reached through the relay wants to send
// one to an agent of another company, ApproveElsewhere puts a pinned card
// with a "Send it" button into every desktop window (never a relay window)
// for up to 45 s; the approveBaton command carries the first click back with
// the one-use token of that window's card. Nothing is sent when nobody
// answers, the request is cancelled or the server closes. The question is a
// continuation, not a wait: no thread is held while a person decides.
//
//   ApprovalInfo info{"A helper pane", "Codex (openai)", "came from Claude (anthropic)",
//                     BatonGist(task, b)};
//   ApproveElsewhere(hub, stop, closing, info, [](base::Status allowed) {
//     ...hand the sending on to a pool when allowed...
//   });
//
// The pending questions are the hub's own (its parts), put there by
// InstallApprovalCommand.
// The same file group holds the server's baton log and the refusal of baton
// files on network file systems.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmoor::baton {
struct Baton;
}

namespace quillmoor::server {

class ControlClient;
class ControlHub;

// The parts of an approval card's text.
struct ApprovalInfo {
  std::string Asker;   // who asks ("A helper pane", "The pane \"x\"")
  std::string Dest;    // the receiving agent and its company
  std::string Source;  // worded to follow "a baton that"
  std::string Gist;    // BatonGist; may be empty
};

// Asker + " asked to start " + Dest + " from a baton that " + Source + ". " +
// (Gist + ". " when there is one) + the fixed warning.
std::string ApprovalText(const ApprovalInfo& info);

// How long a card waits for its click.
inline constexpr std::chrono::seconds kApprovalLife{45};

// Asks every desktop window; done is told the outcome once: Ok at the first
// "Send it", else the sentence the asker is told (no desktop window, the
// life's end, stop: the request was cancelled, closing: the server closes).
// done runs on the asking thread (nobody to ask), the reader of the window
// that answered, the clock's timer service or the thread that stopped, so it
// must be short and hand longer work on. life is shortened by tests only.
void ApproveElsewhere(ControlHub& hub, std::stop_token stop, std::stop_token closing,
                      const ApprovalInfo& info, std::function<void(base::Status)> done,
                      std::chrono::milliseconds life = kApprovalLife);

// The approveBaton command of window w with token: answers w with an
// approval notice.
void ApproveBaton(ControlHub& hub, ControlClient& w, const std::string& token);

// Registers approveBaton with the hub, and keeps the hub's pending questions.
void InstallApprovalCommand(ControlHub& hub);

// "900 bytes", "1.5 KB" (below 10 MiB), "12.0 MB".
std::string humanSize(int64_t n);

// One line for the approval card: the rendered baton's size, its first
// meaningful line, and the task's size.
std::string BatonGist(std::string_view task, const baton::Baton& b);

// The refusal of a baton file on a network file system, by path (the path's
// own file system, else its parent folder's; none readable: nothing refused)
// and once opened.
base::Status localVolume(const std::string& path);
base::Status verifyOpened(int fd, const std::string& path);
// The file system magic numbers refused (SMB, NFS, Ceph, 9P, AFS, Coda, SMB2, CIFS).
bool networkFsType(int64_t type);

// The server's baton log: "quillmoor: " and the line on standard error, and a
// time-stamped line in the state directory's error.log when it can be had.
void serverBatonLog(const std::string& line);

}  // namespace quillmoor::server

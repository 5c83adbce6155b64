// Batons at the window server: an agent's spawn with -baton (the reference
// resolved to a baton, the check of the company it would go to, the source
// recorded), and the windows' baton commands (baton_commands.cpp:
// InstallBatonCommands).
//
// Nobody reads a baton an agent asks for before it is sent, and this program
// reads files and panes with the user's rights, which the asking agent may not
// have. So an agent is kept to what is its own: a pane of its own project, a
// notes file inside its own project or checkout, or a baton the user saved.
//
//   auto h = resolveBaton(ws, asker, "self");        // on the request's thread
//   auto v = loop.Ask([&] { return batonChange(ws, *h, asker, ...); });
//   if (!v->change.empty()) ApproveElsewhere(hub, stop, closing, v->info, then);
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "baton/baton.h"
#include "scrub/scrub.h"
#include "server/approval.h"
#include "workspace/handoff.h"
#include "workspace/provider.h"

namespace quillmoor::workspace {
class Workspace;
struct BatonSource;
}

namespace quillmoor::server {

// A baton reference resolved: the baton, the agent it came from (empty when
// not known), the folder of the pane it was made from (empty when none), and
// the scrubber to send it with.
struct handoff : baton::Baton {
  std::string Source;
  std::string Dir;
  scrub::Scrubber Scrubber;
};

// The reference of an agent's spawn: "self", a pane id of the asker's
// project, a baton id, or "path:" and a notes file. None for an empty one.
base::Result<std::optional<handoff>> resolveBaton(workspace::Workspace& ws,
                                                  const std::string& asker,
                                                  const std::string& ref);

// What the company check decided for a spawn with a baton.
struct BatonVerdict {
  std::string change;  // why it changes company; "" when it stays
  ApprovalInfo info;   // the words of the approval request
  std::optional<workspace::ApprovedTarget> approved;  // none: the target agent did not resolve
};

// On the command loop: whether the baton would go to another company when a
// helper of parent with these choices works in planned (asked for in
// spawnFolder, on branch when not empty).
BatonVerdict batonChange(workspace::Workspace& ws, const handoff& h, const std::string& parent,
                         const std::string& planned, const std::string& spawnFolder,
                         const std::string& branch, const std::string& agent,
                         const std::string& model, const std::string& task);

// The side of a company check as the approval card shows it: the host of
// its provider, else the reason it is not known, else "company not known".
std::string shownSide(const workspace::ProviderAnswer& a);

// For a helper that runs the very agent the baton came from: the change
// when the two folders send it to different companies ("it would go from
// ... in the folder it works in"), empty when they do not.
std::string folderChange(const workspace::ProviderAnswer& source,
                         const workspace::ProviderAnswer& dest);

// Records which agent a saved baton came from; an empty source records
// nothing. A failure is logged and returned.
base::Status recordSource(const std::string& id, const std::string& source);

// The windows' baton commands (makeBaton, saveBaton, startFromBaton,
// restartWithBaton) on the hub; the workspace outlives them.
void InstallBatonCommands(ControlHub& hub, workspace::Workspace& ws);
void UninstallBatonCommands(ControlHub& hub);

// A window's edited text made into a baton ready to save: parsed, scrubbed
// with the source pane's secrets, forked when its id names a stored baton (a
// stored baton is never overwritten), a new id when its id is not valid.
base::Result<baton::Baton> finishBaton(const std::string& text,
                                       const workspace::BatonSource& source);

// The pieces of a notes file's reading, exposed for the package's tests.
// scope gives the path to read (links resolved) or a refusal; may be empty.
using BatonScope = std::function<base::Result<std::string>(const std::string& path)>;
base::Status readBatonFile(const std::string& path, const BatonScope& scope, baton::Baton* dest,
                           std::chrono::milliseconds limit = std::chrono::seconds(5));
base::Status checkBatonPathName(const std::string& path);
base::Status lstatBatonPath(const std::string& path);
base::Status resolvedLocal(const std::string& resolved);
bool networkPath(const std::string& path);
baton::Baton hardened(const scrub::Scrubber& s, const baton::Baton& b);

}  // namespace quillmoor::server

// The workspace's side of batons: what a baton of a pane is made from, how a
// baton becomes the first prompt of an agent, and the scope an agent may take
// a baton from. The window server's baton commands and the agent API's spawn
// handler call these in this order:
//
//   auto src = ws.BatonSourceOf(pane);               // any thread
//   baton::Baton b = src->Make(/*strict=*/false);    // slow: off the loop
//   scrub::Scrubber sc = src->Scrubber();
//   auto prompt = ws.PrepareBaton(folder, task, &sc, b);  // saves, frames
//   ws.Spawn(from, {.Baton = *prompt, ...});         // or, on the loop:
//   ws.RestartWithBaton(pane, *prompt, task, then);  // then: told on the loop
//
// The Workspace methods are declared in workspace.h; this header holds the
// source record and the package-level functions.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "agent/spec.h"
#include "base/error.h"
#include "baton/baton.h"
#include "baton/build.h"
#include "scrub/scrub.h"

namespace quillmoor::workspace {

// The longest task an agent is started with, in bytes after trimming.
inline constexpr size_t kMaxBatonTask = 16384;

// Everything a baton of one pane is made from; a plain value that holds no
// lock, file or process.
struct BatonSource {
  baton::Pane Pane;                   // the pane's facts, its agent as found
  agent::Spec Spec;                   // the pane's agent for its project
  std::string Conversation;           // the conversation id (the pane id when none)
  std::vector<std::string> Env;       // the environment a pane of this agent starts with
  std::vector<agent::Spec> APISpecs;  // the catalog's API agents, in catalog order

  // The draft baton, scrubbed. strict lists commands by program only (a
  // baton an agent asked for, which nobody reads before it is sent).
  baton::Baton Make(bool strict) const;
  // Whether the agent keeps a conversation a baton can be made from.
  bool Readable() const;
  // A scrubber loaded with the pane's known secret values: its environment's
  // secrets, the API agents' keys and the values of its folder's .env files.
  scrub::Scrubber Scrubber() const;
  // What the conversation shows; empty when it cannot be read.
  baton::Activity activity() const;
};

// The keys the given agents resolve to, in order, empty ones left out.
std::vector<std::string> keyValuesOf(const std::vector<agent::Spec>& specs);

// The file of a stored baton; "" for an id that is not valid or when the
// state directory cannot be found.
std::string batonPath(const std::string& id);

// Saves a baton in the store; an id already saved counts as a use of it.
base::Status SaveBaton(const baton::Baton& b);

// "the task is N characters, too long to start an agent with; ..."
base::Error errTaskTooLong(std::string_view task);

// The baton log: a line ("baton: ...") goes to the function installed, which
// the baton store's own log lines reach too; before one is installed, to
// standard error after "quillmoor: ". Installing may race with logging.
using BatonLogFunc = std::function<void(const std::string& line)>;
void SetBatonLogf(BatonLogFunc fn);
void batonLogLine(const std::string& line);
template <class... Args>
void BatonLogf(fmt::format_string<Args...> f, Args&&... args) {
  batonLogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quillmoor::workspace

// Framing a baton into the first prompt of the agent that takes it over: the
// baton goes inside a <baton id="..."> fence with a note that tells the agent
// to treat it as claims to check and as quoted data, and the task follows the
// fence. The framed baton keeps within a byte budget that shrinks as the task
// grows: fixed cut plans shorten the list sections first, then leave whole
// sections out, down to the start of the goal alone.
//
// When something was left out, the caller writes the full text as an overflow
// copy in the repository's shared git folder and frames again so that the
// prompt names that file:
//
//   Framed f = Frame(b, task, "");
//   if (f.Shortened) {
//     std::string path = OverflowPath(folder, b.ID);
//     if (!path.empty() && WriteOverflow(path, f.Full)) f = Frame(b, task, path);
//   }
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "baton/baton.h"

namespace quillmoor::baton {

// The note written after the opening tag.
extern const std::string_view kFrameNote;

struct Framed {
  std::string Prompt;      // the framed baton, then the task
  std::string Full;        // Render of the baton: the overflow copy's content
  bool Shortened = false;  // something was left out to fit
};

Framed Frame(const Baton& b, std::string_view task, std::string_view overflowPath);

// <common git folder>/quillmoor/baton-<id>.md; "" for an invalid id or a
// folder outside any repository.
std::string OverflowPath(const std::string& folder, const std::string& id);

// Writes the overflow copy afresh (mode 0600, its folder 0700), replacing a
// file or a link at the path but never writing through a link.
base::Status WriteOverflow(const std::string& path, std::string_view data);

// Pieces of Frame, for tests.
// The budget of the framed baton for a task of this many bytes.
size_t frameBudget(size_t taskBytes);
// The first n non-blank lines of body and a count of the rest; whether it was cut.
std::string keepLines(std::string_view body, int n, bool* cut);
// "from: agent, model · branch b · 2026-01-02 03:04"
std::string headerLine(const Baton& b);

}  // namespace quillmoor::baton

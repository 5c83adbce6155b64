// Push, pull and fetch of the checked-out branch, run without any prompt
// (the runner forbids terminal prompts and puts ssh in batch mode) and within
// 600 s. Every situation in which git would normally ask a question, or refuse
// with a technical message, ends in a sentence saying what to do, usually in
// a terminal. A pull only ever fast-forwards. Credentials written into a
// remote's address never come back in an output or an error text.
//
//   auto out = gitx::Push(top);
//   if (!out) notice(out.error().Text()); else summary(*out);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmoor::gitx {

// git's output (standard error with progress redraws removed, then standard
// output) or a refusal.
base::Result<std::string> Push(const std::string& dir);
base::Result<std::string> Pull(const std::string& dir);
base::Result<std::string> Fetch(const std::string& dir);

// The remote names, in git's order; empty on failure.
std::vector<std::string> Remotes(const std::string& dir);

// Pieces, exposed for tests.
// The remote a first push goes to: the only one, else "origin"; a refusal
// naming what to do otherwise.
base::Result<std::string> pushRemote(const std::string& dir, const std::string& branch);
// An upstream split into the longest remote name it starts with and the rest.
std::pair<std::string, std::string> splitUpstream(const std::vector<std::string>& remotes,
                                                  const std::string& upstream);
// The text with the user and password of every address replaced by "***".
std::string HideURLCredentials(std::string_view text);

}  // namespace quillmoor::gitx

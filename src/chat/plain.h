// A plain conversation with a model API in the terminal: prompts read a line
// at a time, each answer streamed through the printer as it arrives, the
// conversation kept in memory for the next request. It offers the model no
// tools, keeps no transcript and reports nothing to the running instance;
// the key is the first of the options' key variables that is set, else
// QUILLMOOR_API_KEY, else none (a server on this machine may need none).
//
//   auto st = chat::RunPlain(opts);  // until /exit, /quit or end of input
#pragma once

#include "base/error.h"
#include "chat/options.h"

namespace quillmoor::chat {

// Runs until /exit, /quit or the end of the input; fails only when the wire
// cannot be made (an unknown wire).
base::Status RunPlain(const Options& opts);

}  // namespace quillmoor::chat

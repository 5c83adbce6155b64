// One chat session: the program that runs in an API agent's pane. It reads
// the user's prompts, streams each answer as it arrives, runs the model's
// tool calls after asking, keeps a transcript for resuming, reports its
// lifecycle and usage to the running instance, and, when a request fails,
// says in plain words what went wrong and what to do.
//
//   chat::Options opts;  // from ParseArgs and the catalog
//   auto st = chat::Run({}, std::move(opts));  // until /exit, end of input or two Ctrl+C
//
// Run builds everything in a fixed order (key and wire, transcript, printer,
// input reader, reporter), then holds the conversation. It fails only when
// the session cannot start; a failed turn is explained and the prompt comes
// back.
#pragma once

#include <stop_token>

#include "base/error.h"
#include "chat/options.h"

namespace quillmoor::chat {

base::Status Run(std::stop_token ctx, Options opts);

// Whether a prompt is a slash command: "/" and a word with no slash,
// backslash, full stop or colon, so /help is one and /usr/bin/x is a prompt.
bool isCommand(std::string_view line);

// "2s", "1m0s", "1h0m0s": a wait in whole seconds.
std::string waitText(std::chrono::seconds s);

}  // namespace quillmoor::chat

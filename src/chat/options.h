// What starts a chat session: the Options record, filled from the command's
// flags and the pane's environment by ParseArgs, then completed by the chat
// subcommand from the agent catalog (wire, base address, key variables,
// default model, models) and the tool set.
//
//   chat::Options opts;
//   auto st = chat::ParseArgs(args, stderr, opts);
//   if (!st && base::Is(st.error(), chat::kErrUsageShown)) return 0;  // -h
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "chat/tool.h"

namespace quillmoor::chat {

class Wire;
class Signals;

// One of the catalog's models of an agent, as /model offers it.
struct ModelChoice {
  std::string ID;
  std::string Name;
  std::string Note;
};

struct Options {
  std::string Agent;         // the agent id the pane was started as
  std::string Model;         // empty leaves the choice to the endpoint
  std::string DefaultModel;  // the catalog's default for the agent
  std::vector<ModelChoice> Models;
  std::string Session;  // the conversation id, which is also the pane id
  bool Resume = false;
  std::string Task;                 // a first prompt, sent without waiting for input
  std::string Wire;                 // "anthropic", "openai" or "gemini"
  std::string BaseURL;              // empty: the vendor's own
  std::vector<std::string> KeyEnv;  // variables an API key may arrive in
  int64_t MaxTokens = 0;            // 0 leaves it to the wire
  std::string Cwd;
  std::string Dir;           // the transcript folder; empty: the state directory's chats
  std::string API;           // the running instance's local agent API
  std::string Token;         // the pane's token for it
  std::FILE* In = nullptr;   // standard input when not set
  std::FILE* Out = nullptr;  // standard output when not set
  int Width = 0;             // below 1: measured
  bool Colour = false;
  std::vector<std::shared_ptr<Tool>> Tools;
  // A wire handed in ready-made: no key or address handling then.
  std::shared_ptr<chat::Wire> wire;
  // Where Ctrl+C presses arrive; the process's interrupt signal when not set.
  std::shared_ptr<chat::Signals> signals;
};

// After a help request: the usage was printed, and the caller exits
// successfully without running.
extern const base::Error kErrUsageShown;
// After any other parse failure: "run `quillmoor chat -h` for the flags it takes".
extern const base::Error kErrBadFlags;

// Fills opts from the arguments after the word chat and from the
// environment. The flag parser's complaints, the usage and deprecation
// warnings go to errout.
base::Status ParseArgs(std::span<const std::string> args, std::FILE* errout, Options& opts);

// The usage text, with flags the flag list as the parser writes it.
std::string usageText(const std::string& flags);

}  // namespace quillmoor::chat

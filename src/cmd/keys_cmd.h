// `keys`: stores, lists and forgets the keys of API agents and shows or
// changes the address an API agent talks to; never prints a key.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "agent/spec.h"
#include "base/error.h"

namespace quillmoor::cmd {

// The streams and helpers of one run.
struct KeysIO {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  // Where the key is asked for; present only when standard input is a terminal.
  std::FILE* prompt = nullptr;
  // Turns off echo and answers the function that turns it on again (none
  // when the terminal cannot be changed); present only for a terminal.
  std::function<std::function<void()>()> hide;
  // Asks the agent's endpoint whether it takes key; its two fixed failures
  // are chat::kErrKeyRefused and chat::kErrUnreachable.
  std::function<base::Status(const agent::Spec& spec, const std::string& key)> check;
};

base::Status runKeys(const std::vector<std::string>& args, const KeysIO& io);
int RunKeys(const std::vector<std::string>& args);

}  // namespace quillmoor::cmd

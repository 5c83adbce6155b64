// `wake`: shows the switches of typed wake with the last wake events, and sets
// them from a terminal outside the program. Turning wake on, or typing message
// text, is the user's decision: on, off and text refuse to run inside a pane,
// and on needs a terminal and an environment without a pane's API address.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/prefs.h"
#include "team/events.h"

namespace quillmoor::cmd {

// What the command asks of its surroundings; runWake passes the real ones.
struct WakeDeps {
  std::function<bool()> inPane;
  std::function<base::Result<std::vector<team::Event>>()> readEvents;
  std::function<bool()> isTerminal;
  std::function<bool()> hasPaneAPI;
  // The careful read; on the damage failure it fills the switches that could
  // still be read, when given somewhere to put them.
  std::function<base::Result<store::Prefs>(store::Prefs* readable)> readWake;
  std::function<bool(const std::string& agent)> offersText;
};

base::Status runWakeWith(const WakeDeps& d, const std::vector<std::string>& args,
                         std::FILE* out, std::FILE* err);
base::Status runWake(const std::vector<std::string>& args, std::FILE* out);
// The events of team-events.jsonl; none when the file is missing.
base::Result<std::vector<team::Event>> readWakeEvents();
int RunWake(const std::vector<std::string>& args);

}  // namespace quillmoor::cmd

// The status assist for quiet panes. An agent that reports nothing about its
// turns is read from its screen: output means working, and a few seconds of
// quiet settle it to idle. Quiet cannot tell an agent at its prompt from one
// stopped on a question, so when such a pane has just settled, the session
// hands the tail of its output here; the assist asks the Dud classifier through
// the rate gate and, on a confident answer, says waiting or blocked. It only
// ever moves a pane away from idle, and is off unless the user turned it on and
// a TypeSafe key is available.
//
// The assist knows nothing of sessions. The session (one per eligible pane)
// does, after its quiet settle:
//   1. take the last 16 KiB of its scrollback (from a line start) under its lock,
//   2. text = assistTail(bytes, stripANSI) outside the lock,
//   3. auto [status, ok] = assist.Assess(ctx, paneId, text), with ctx's stop
//      token requested when the process is reaped meanwhile,
//   4. when ok and the pane is still as the settle left it, set the status.
// and calls assist.Forget(paneId) once its process has exited.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dud/client.h"
#include "jevgate/gate.h"

namespace quillmoor::jevgate {

// The statuses the assist can give; the session maps them onto its own.
enum class AssistStatus { kIdle, kWaiting, kBlocked };

// The gate's cached value: a status and whether a verdict was reached.
struct assistVerdict {
  AssistStatus status = AssistStatus::kIdle;
  bool ok = false;
};

// A structured debug logger: a message and key/value pairs.
using Logger = std::function<void(std::string_view msg,
                                  const std::vector<std::pair<std::string, std::string>>& kv)>;

class StatusAssist {
 public:
  // Whether the feature is on; asked at every assessment.
  std::function<bool()> Enabled;
  // Makes the client for one ask; the default reads the stored TypeSafe key,
  // then TYPESAFE_API_KEY.
  std::function<base::Result<dud::Client>()> NewClient;
  // The gate's clock; the wall clock when empty.
  std::function<Time()> Now;
  // Where debug entries go; dropped when empty.
  jevgate::Logger Logger;

  // (idle, false) unless a confident verdict came. Never blocks on the lock
  // of anyone else; the network call runs on the calling thread.
  std::pair<AssistStatus, bool> Assess(const dud::Context& ctx, const std::string& pane,
                                       std::string_view text);
  // Drops the pane's cached answer and rate record.
  void Forget(const std::string& pane);

 private:
  Gate<assistVerdict>& gate();
  std::once_flag once_;
  std::unique_ptr<Gate<assistVerdict>> gate_;
};

// The fixed questions sent with every ask ("state" and "asking").
const dud::Questions& assistQuestions();

// Turns the classifier's answer into a verdict (logging disagreements).
assistVerdict readVerdict(const Logger& log, const std::string& pane, const dud::Result& r);

// The text to send from the tail of a pane's output: escapes stripped with
// strip, trailing blanks trimmed, scrubbed, the last 30 lines, at most the
// last 2,000 bytes starting on a character boundary, trimmed.
std::string assistTail(std::string_view output,
                       const std::function<std::string(std::string_view)>& strip);

// The default client maker: a client holding the stored or environment key.
base::Result<dud::Client> defaultClient();

}  // namespace quillmoor::jevgate

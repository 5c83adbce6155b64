// The agent API's clients that run in a pane's short-lived processes: Emit,
// which the hook command (and the built-in chat agent) use to post one
// lifecycle event to /hook, and Report, which posts a usage report to /usage.
// Neither retries nor keeps state between calls; every failure comes back as
// an error value.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hooks/api.h"
#include "spend/report.h"

namespace quillmoor::hooks {

// What the instance answered to a hook event.
struct Response {
  std::string Context;
  bool Allow = false;  // the reply's permissionDecision was "allow"
  std::string Reason;
};

// The hook command waits this long for the answer, below the 5 s Claude Code
// allows the command.
inline constexpr std::chrono::seconds kHookTimeout{3};
// At most this much of the hook input is read.
inline constexpr size_t kMaxHookInput = 64u << 20;
// The largest /hook body Emit sends: the server reads 1 MiB, so an event is
// shrunk (details first) until it fits.
inline constexpr size_t kMaxHookBody = 1'000'000;

// Builds the event from Claude Code's hook input (nullopt: no input) and
// posts it to endpoint. A dropped notification posts nothing and answers an
// empty Response. launch is the pane's QUILLMOOR_LAUNCH.
base::Result<Response> Emit(const std::optional<std::string>& input, const std::string& endpoint,
                            const std::string& token, const std::string& session,
                            const std::string& event, const std::string& launch);

// The event Emit posts for that input, before the size cap (for callers that
// want to see it, and tests).
Event BuildEvent(const std::optional<std::string>& input, const std::string& session,
                 const std::string& event, const std::string& launch, bool* dropped);

// The /hook body Emit posts: the event and the token, with the event shrunk
// step by step (details, then the tool input summary, then the prompt and
// descriptions) until the body is at most max_bytes.
std::string HookBody(const std::optional<std::string>& input, const std::string& session,
                     const std::string& event, const std::string& launch, const std::string& token,
                     size_t max_bytes = kMaxHookBody);

// Posts the report with the token added to the full /usage address, waiting
// at most timeout.
base::Status Report(const std::string& endpoint, const std::string& token,
                    std::chrono::milliseconds timeout, const spend::Report& report);

// "403 Forbidden": the status code and its standard reason phrase.
std::string StatusLine(int status);

}  // namespace quillmoor::hooks

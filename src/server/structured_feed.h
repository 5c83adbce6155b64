// The drawer of a structured pane: the "structured" message a window asks for
// once (structuredSnapshot) or watches (structuredWatch, then a new copy on
// every change), an entry's full text and diff (structuredDetail), and
// stopping the agent's turn (structuredCancel). Relay windows are refused.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/waiting.h"

namespace quillmoor::server {

class ControlHub;

// The structured runtime of a pane; null for a terminal pane or none. Runs on
// the command loop.
using StructuredLookup = std::function<std::shared_ptr<StructuredPane>(const std::string& pane)>;

// The "structured" message of a pane (req omitted when empty).
std::string BuildStructured(const std::string& pane, const StructuredView& v,
                            const std::string& req);

void InstallStructuredCommands(ControlHub& hub, StructuredLookup lookup);
// Sends the watching windows their pane's drawer when it changed; on the
// command loop, before each state push.
void PushStructured(ControlHub& hub);

}  // namespace quillmoor::server

// Recognising Claude Code's own SendMessage tool, with which one agent writes
// to another, and finding the one agent such a call addresses. Pure functions
// that answer "no" for anything they cannot read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::hooks {

// Whether the tool name (trimmed, any letter case) is SendMessage's.
bool IsSendMessage(std::string_view tool);

// The single recipient of a SendMessage call's tool input (a JSON object), or
// nullopt when it names none, names everyone, or carries no message text.
std::optional<std::string> SendMessageRecipient(std::string_view input);

}  // namespace quillmoor::hooks

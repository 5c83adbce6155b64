// What a tool offered to the model answers, as the wires and the session
// see it. The wires declare each tool by its name and schema and hand the
// model's calls back as ToolCall records (wire.h); the session asks the user
// with Approval, runs the call with Run and sends the text back as a "tool"
// message answering that call.
//
//   class ReadFile : public chat::Tool { ... };
//   std::vector<std::shared_ptr<chat::Tool>> tools = {std::make_shared<ReadFile>(root)};
//   req.tools = tools;  // declared to the model on every request
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmoor::chat {

// How a tool is declared to the model: what it does, and a JSON schema of
// its arguments (raw JSON text; an empty or unreadable one is declared as an
// object without properties).
struct Schema {
  std::string Description{};
  std::string Params{};
};

class Tool {
 public:
  virtual ~Tool() = default;
  // The question to ask the user before running a call with these arguments
  // (raw JSON text); empty when the call runs without asking.
  virtual std::string Approval(std::string_view args) = 0;
  virtual Schema Describe() = 0;
  // The name the model calls the tool by.
  virtual std::string Name() = 0;
  // Runs the call; the text is what the model is told. stop is requested
  // when the user interrupts the turn.
  virtual base::Result<std::string> Run(std::stop_token stop, std::string_view args) = 0;
};

// Optional on a tool: the key under which an "always" answer is remembered
// for calls like this one; empty when "always" is not offered for them.
class AlwaysApprover {
 public:
  virtual ~AlwaysApprover() = default;
  virtual std::string AlwaysKey(std::string_view args) = 0;
};

}  // namespace quillmoor::chat

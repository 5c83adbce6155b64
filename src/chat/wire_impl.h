// The three wires behind NewWire, and the JSON reading they share. Only the
// wires' own files and their tests include this.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "chat/wire.h"

namespace quillmoor::chat {

std::unique_ptr<Wire> newAnthropicWire(std::string base, std::string key);
std::unique_ptr<Wire> newOpenAIWire(std::string base, std::string key);
std::unique_ptr<Wire> newGeminiWire(std::string base, std::string key);

// Lenient reads of a chunk's members (keys matched regardless of case): a
// member that is absent or of another type reads as empty or 0.
std::string jstr(const base::Json& obj, std::string_view key);
int64_t jint(const base::Json& obj, std::string_view key);
bool jbool(const base::Json& obj, std::string_view key);
// The member, or a null value.
const base::Json& jget(const base::Json& obj, std::string_view key);
// The raw text of a member ("" when absent), as "code" may be a string or a number.
std::string jraw(const base::Json& obj, std::string_view key);

// The error object of a chunk ({"message", "type", "status", "code"}) as a
// failure, when it names one.
std::optional<Failure> chunkError(const base::Json& chunk);

// args when it is a JSON value, else "{}": what a call sent back carries.
std::string argsOrEmpty(std::string_view args);

// A JSON value of raw JSON text known to be valid (args, a schema).
base::Json rawJSON(std::string_view text);

// The default base of a wire: the vendor's API host over https.
std::string vendorBase(std::string_view wire);

}  // namespace quillmoor::chat

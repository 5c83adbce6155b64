// What a relay window's control socket may carry. Everything written to a
// window reached through the relay passes the relay readable, so it is cut
// down first: a type with a rule of its own (the state, the agents overview,
// a conversation page, notices, failed results) is rewritten or dropped by
// it, and conversation text, permission and question details, command lines
// and long error texts stay on the desk.
//
//   std::optional<std::string> out = ScrubForRemote(type, frame);  // nullopt: skip it
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::server {

// The frame of that type as a relay window gets it, or nullopt when it must
// not get it. Only for the types with rules of their own; an undecodable
// frame is dropped.
std::optional<std::string> ScrubForRemote(std::string_view type, std::string frame);

// Whether the frame is exactly one JSON object with exactly one member named
// "type" in any letter case.
bool HasOneTypeKey(std::string_view frame);

// The text helpers of the rules.
std::string NormaliseLine(std::string_view s);
// Normalised, secrets masked, cut to at most limit characters (ending "…").
std::string SafeLine(std::string_view s, size_t limit);
// Secrets masked, control characters removed, the first 40 characters.
std::string CapName(std::string_view s);
// A permission card's summary as a relay window reads it.
std::string ScrubSummary(std::string_view s);

}  // namespace quillmoor::server

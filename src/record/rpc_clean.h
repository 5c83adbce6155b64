// Message cleaning for stream recordings: the stateless steps a structured
// agent's stream recorder applies to each protocol message before it writes
// it. The conversation texts are taken out of a message so that they can be
// redacted against the text written before them (a secret split over two
// streamed chunks is still caught) and clipped less tightly than the rest;
// the rest has its keys redacted and its long texts clipped.
//
// The held text of streamed chunks rests on three rules: the last words of a
// chunk wait for the next one (splitHeld), the next piece is redacted against
// a window of what was written (redactAfter, contextOf), and a private-key
// block still open in that window keeps what follows masked (openKeyStart).
//
//   auto texts = record::takeMessageTexts(msg);   // msg now holds "" there
//   int64_t clipped = 0;
//   base::Json rest = record::clipCount(record::redactKeys(msg, clipped), 4096, clipped);
//   for (auto& t : texts) t.set(rest, record::redactAfter(context, t.text));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.h"

namespace quillmoor::record {

inline constexpr size_t kMaxKeyBytes = 256;         // keys are cut here
inline constexpr size_t kMaxHeldBytes = 256;        // a held tail is at most this
inline constexpr size_t kContextBytes = 16384;      // the window redacted against
inline constexpr size_t kOpenKeyFollow = 65536;     // an open key block is followed this far

// One text taken out of a message, and how to put a text back where it was
// (nothing happens when that place no longer exists in the object given).
struct messageText {
  std::string text;
  std::function<void(base::Json& msg, const std::string& text)> set;
};

// Takes the streamed chunk text (params.update.content.text of a
// "..._message_chunk" or "agent_thought_chunk" update) and the text parts of
// a "session/prompt" request out of msg, leaving empty texts in their place;
// the chunk first, then the prompt parts in order.
std::vector<messageText> takeMessageTexts(base::Json& msg);

// A copy with every key over 256 bytes clipped (counted) and every key that
// redaction would change written as "[redacted]"; a key already in the copy
// gets "#2", "#3", ... appended until it is free. Nested values likewise;
// texts and other values are kept.
base::Json redactKeys(const base::Json& v, int64_t& clipped);

// A copy with every text longer than bound clipped (each counted); keys kept.
base::Json clipCount(const base::Json& v, size_t bound, int64_t& clipped);

// A deep copy.
base::Json cloneValue(const base::Json& v);

// The redaction of text as it reads after context: where the redaction of
// the joined text departs from that of the context alone, from a character
// start. A secret straddling the two comes out whole as "[redacted]".
std::string redactAfter(std::string_view context, std::string_view text);

// The part of a chunk text to write now and the tail held for the next one:
// the last two words and what follows them, at most 256 bytes.
std::pair<std::string, std::string> splitHeld(std::string_view text);

// The context after written was written behind context (and open, the length
// of a private-key block still open in it, 0 for none): at most the last
// 16,384 bytes, prefixed with a key block's opening line when the block is
// still followed but its opening fell out of the window; and the new length.
std::pair<std::string, size_t> contextOf(std::string_view context, size_t open,
                                         std::string_view written);

// Where a private-key block still open in text starts.
std::optional<size_t> openKeyStart(std::string_view text);

}  // namespace quillmoor::record

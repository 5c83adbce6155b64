// Reading JSON values by their raw text, for the protocol records: members
// are found by name regardless of letter case (the last one wins), values
// keep their exact bytes, and leaves are decoded only when asked for. Used by
// this package's own files only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/types.h"
#include "base/error.h"

namespace quillmoor::acp::decode {

// The reader's word for the kind of a raw value: "null", "bool", "number",
// "string", "array" or "object"; empty for an empty text.
std::string_view KindOf(std::string_view raw);

// The members of a raw object (none for anything else).
class Members {
 public:
  explicit Members(std::string_view object_raw);
  // The raw value of the last member whose name equals name regardless of
  // letter case; empty when there is none.
  std::string_view Get(std::string_view name) const;

 private:
  struct Member {
    std::string key;
    std::string_view raw;
  };
  std::vector<Member> list_;
};

// The items of a raw array (none for anything else).
std::vector<std::string_view> Items(std::string_view array_raw);

// Leaf readers: true when raw is empty (absent) or null, leaving out as it
// was, or of the right type, setting out; false for another type.
bool String(std::string_view raw, std::string& out);
bool Int(std::string_view raw, int64_t& out);
bool Double(std::string_view raw, double& out);

// The JSON-RPC envelope of one incoming line. The views point into the line.
struct Envelope {
  std::optional<std::string_view> ID;  // raw; absent when the line has none
  std::string Method;
  std::string_view Params;
  std::string_view Result;
  std::optional<RPCError> Error;
};

// Reads one line (which must be one JSON object; any value of the wrong type
// in the envelope is refused too).
base::Result<Envelope> ReadEnvelope(std::string_view line);

}  // namespace quillmoor::acp::decode

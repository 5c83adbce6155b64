// The name of the project's JSON value type, without the JSON library itself.
//
// A header that only passes values along (parameters, return types in
// declarations) includes this one, so that its includers do not all compile
// the whole JSON library. Code that builds, reads or writes values includes
// base/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace quillmoor::base {

using Json = nlohmann::ordered_json;

}  // namespace quillmoor::base

// Internal to the network layer: the request framing checks a server makes
// before it reads a body (RFC 9112), so that what one hop reads as a body is
// never read here as a request of its own, and the host checked is the host
// the request is for.
#pragma once

#include "net/core.h"

namespace quillmoor::net::detail {

// False, to be answered 400 and the connection closed, when the request has a
// Transfer-Encoding whose last coding is not chunked (its body's end cannot
// be told), more than one Host field, or an absolute-form target whose host
// differs from its Host field.
bool FramedSoundly(const BeastRequest& req);

}  // namespace quillmoor::net::detail

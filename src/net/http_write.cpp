// Beast's HTTP write operation, compiled once (see beast_ops.h).
#include <boost/beast/http/write.hpp>

#include "net/beast_ops.h"

namespace quillmoor::net::detail {

void HttpWrite(Socket& s, BeastResponse& res, DoneN done) {
  http::async_write(s, res, std::move(done));
}

}  // namespace quillmoor::net::detail

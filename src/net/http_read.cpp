// Beast's HTTP read operations, compiled once (see beast_ops.h).
#include <boost/beast/http/read.hpp>

#include "net/beast_ops.h"

namespace quillmoor::net::detail {

void HttpReadHeader(Socket& s, beast::flat_buffer& buf, RequestParser& p, DoneN done) {
  http::async_read_header(s, buf, p, std::move(done));
}

void HttpReadBody(Socket& s, beast::flat_buffer& buf, RequestParser& p, DoneN done) {
  http::async_read(s, buf, p, std::move(done));
}

}  // namespace quillmoor::net::detail

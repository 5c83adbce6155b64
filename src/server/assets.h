// Serving the embedded front-end files: the static file answer (with range
// requests) and the gzip form that relay windows get, since relay traffic is
// metered. Windows on this machine always get the files as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "webui/webui.h"

namespace quillmoor::server {

// Whether the path's extension (from the last '.' after the last '/') is one
// of .js .css .mjs .svg .html .json, compared case-sensitively.
bool Compressible(std::string_view path);

// Whether an Accept-Encoding header accepts gzip: its first gzip entry (any
// case; "*" does not count) without a q parameter equal to 0.
bool AcceptsGzip(std::string_view accept_encoding);

// The file's bytes gzipped at the highest level, from a process-wide cache
// keyed by the file's path; nullopt when compression failed.
std::optional<std::string> Gzipped(const webui::File& f);

// The file as a static file server answers it: its type, Accept-Ranges, a
// single byte range as 206 (416 when it cannot be satisfied). Several ranges,
// or a range with If-Range (the embedded files carry no validators), get the
// whole file.
net::Response ServeFile(const net::Request& req, const webui::File& f);

// Go-style plain-text error: the text and a line feed, "text/plain;
// charset=utf-8" and "X-Content-Type-Options: nosniff".
net::Response PlainError(int status, std::string_view text);

}  // namespace quillmoor::server

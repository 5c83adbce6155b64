/*
 * Serves the help document as uncacheable JSON, checking authorisation before anything is rendered
 * and answering 500 if rendering fails.
 */
#include "server/help_route.h"

#include "help/help.h"
#include "server/assets.h"
#include "webui/webui.h"

namespace quillmoor::server {

void ServeHelp(const net::Request& req, net::Reply reply, const WindowKind& kind, bool authorised) {
  if (!authorised) return reply(PlainError(403, "forbidden"));
  auto body = help::PagesJSON();
  if (!body) return reply(PlainError(500, "the help pages could not be rendered"));
  net::Response r;
  r.status = 200;
  r.Set("Content-Type", "application/json; charset=utf-8");
  r.Set("Cache-Control", "no-store");
  if (kind.is_relay() && AcceptsGzip(req.Get("Accept-Encoding"))) {
    // The document lives as long as the process, as the compressed copy does.
    webui::File doc{"/help.json", **body, "application/json; charset=utf-8"};
    if (auto gz = Gzipped(doc)) {
      r.Set("Content-Encoding", "gzip");
      // The body depends on the request's Accept-Encoding, and Vary says so to whatever handles
      // the response on its way.
      r.Set("Vary", "Accept-Encoding");
      r.body = std::move(*gz);
      return reply(std::move(r));
    }
  }
  // Also reached when compression fails, so the window still gets the plain document.
  r.body = **body;
  reply(std::move(r));
}

}  // namespace quillmoor::server

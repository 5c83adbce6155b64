// The instance API of the window server, for the program's own second start:
// whether the running instance is there and ready (/health), open this folder
// as a project (/open), give me a one-time window link (/window), and quit
// (/quit). The routes live on the window server (server.h); this header is
// the client side the start-up code calls with the base address and token of
// the instance record.
//
//   auto h = server::Probe(rec.url, rec.token);
//   if (!h && base::Is(h.error(), server::kErrNotReady)) ...
//   auto link = server::RequestWindowURL(rec.url, rec.token);
//
// No error built here contains the token.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace quillmoor::server {

extern const base::Error kErrNotReady;       // "the instance is not ready"
extern const base::Error kErrNotInstance;    // "what answers there is not the instance on record"
extern const base::Error kErrNoWindowLinks;  // "the instance gives out no one-time links"

// The /health record.
struct HealthMsg {
  std::string app;
  std::string version;
  int64_t pid = 0;
  int64_t projects = 0;
  bool ready = false;
  int64_t windows = 0;
};

// One GET of /health (2 s). An answer that is not 200 but is the instance's
// own record comes back as the record with an error wrapping kErrNotReady
// (the record is then in *partial when given).
base::Result<HealthMsg> ProbeOnce(const std::string& base, const std::string& token,
                                  HealthMsg* partial = nullptr);
// ProbeOnce, again every 250 ms for up to 5 s while the instance is not ready.
base::Result<HealthMsg> Probe(const std::string& base, const std::string& token,
                              HealthMsg* partial = nullptr);
// POST /open with the folder (15 s); 200, 202 and 204 are success.
base::Status RequestOpen(const std::string& base, const std::string& token,
                         const std::string& path);
// POST /window (5 s): the link.
base::Result<std::string> RequestWindowURL(const std::string& base, const std::string& token);
// The base address the instance serves its page at, read from where it sends
// a token link opened at base (2 s): a loopback address of its own, on the
// same port. base itself when it sends the link nowhere else.
base::Result<std::string> RequestPageBase(const std::string& base, const std::string& token);
// POST /quit (5 s), then waits up to 15 s for the instance to stop answering
// and for process pid (when above 0) to end.
base::Status RequestQuit(const std::string& base, const std::string& token, int64_t pid);
// POST /remote/reload (15 s): the instance reads remote.json again after the
// remote subcommand changed it.
base::Status RequestRemoteReload(const std::string& base, const std::string& token);

}  // namespace quillmoor::server

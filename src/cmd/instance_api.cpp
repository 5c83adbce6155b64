/*
 * Ties the operations on a recorded instance to the server's request functions, passing each the
 * record's URL and token, and sorts the errors they return so that callers need not know the
 * server's or HTTP client's error values.
 */
#include "server/instance_api.h"

#include <cerrno>

#include "cmd/join.h"
#include "httpclient/http_client.h"

namespace quillmoor::cmd {

namespace {

// A refused connection is a failure of the dial step: nothing listens on the
// recorded address.
bool refusedDial(const base::Error& err) {
  return err.Errno() == ECONNREFUSED || base::Is(err, httpclient::kErrCouldNotConnect);
}

// Passes the error through unchanged, so that the predicates set below can still match it.
base::Result<Health> health(const base::Result<server::HealthMsg>& h) {
  if (!h) return base::Unexpected(h.error());
  return Health{.pid = h->pid};
}

}  // namespace

const InstanceApi& DefaultInstanceApi() {
  // Built once, on the first call, even when threads race to it; later calls share the same table.
  static const InstanceApi api = [] {
    InstanceApi a;
    a.probe = [](const store::Instance& r) { return health(server::Probe(r.URL, r.Token)); };
    a.probe_once = [](const store::Instance& r) {
      server::HealthMsg partial;
      auto h = server::ProbeOnce(r.URL, r.Token, &partial);
      // A record that answered "not ready" still names its process.
      if (!h && base::Is(h.error(), server::kErrNotReady) && partial.pid > 0) {
        // Reported as success: "not ready" with pid 4120 yields Health{4120}, while with pid 0 the
        // error itself is returned below.
        return base::Result<Health>(Health{.pid = partial.pid});
      }
      return health(h);
    };
    a.open = [](const store::Instance& r, const std::string& dir) {
      return server::RequestOpen(r.URL, r.Token, dir);
    };
    a.window_url = [](const store::Instance& r) {
      return server::RequestWindowURL(r.URL, r.Token);
    };
    a.page_base = [](const store::Instance& r) {
      return server::RequestPageBase(r.URL, r.Token);
    };
    // The pid comes from the caller and is not checked against r.PID here.
    a.quit = [](const store::Instance& r, int64_t pid) {
      return server::RequestQuit(r.URL, r.Token, pid);
    };
    a.refused = refusedDial;
    a.not_ready = [](const base::Error& e) { return base::Is(e, server::kErrNotReady); };
    a.not_the_instance = [](const base::Error& e) { return base::Is(e, server::kErrNotInstance); };
    a.no_window_links = [](const base::Error& e) { return base::Is(e, server::kErrNoWindowLinks); };
    return a;
  }();
  return api;
}

}  // namespace quillmoor::cmd

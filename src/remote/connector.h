// The relay tunnel connector: while remote access is on it holds one
// WebSocket open to the relay (subprotocol "quillmoor-relay.v1"), runs the
// stream multiplexer over it, and hands every stream the relay opens to the
// serve function as an accepted connection of a Listener. It keeps a Status
// for the Remote dialog and the state snapshot, reconnects with a jittered
// exponential back-off, tells a lost connection from a revoked credential or
// another machine taking its place, and can be nudged to try again at once.
//
//   remote::Connector conn(pool, version, serve, changed, cfg);
//   conn.Start();        // "connecting", then "connected"
//   conn.Status();       // a copy, any thread
//   conn.Stop();         // "off"; waits until the loop has ended
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json_fwd.h"
#include "base/text.h"
#include "remote/config.h"
#include "remote/mux.h"

namespace quillmoor::net {
class IoPool;
}

namespace quillmoor::remote {

// The connection as users see it.
struct Status {
  std::string State{};   // off, connecting, connected, error, revoked, replaced (and disabled)
  std::string Detail{};  // why, for error, revoked and replaced, or the last failure while waiting
  base::Time Since{};    // when State last changed
  base::Time RetryAt{};  // the next attempt, while waiting (zero otherwise)
  std::string Relay{}, HostID{}, Name{};
  bool operator==(const Status&) const = default;
};
// Its JSON form: state, detail (when set), since, retryAt (when set), relay,
// hostId, name (when set).
base::Json StatusJSON(const Status& s);

// The wait after a failure with back-off d: half of d plus a random part of
// the other half (d itself when that half is nothing).
std::chrono::nanoseconds jitter(std::chrono::nanoseconds d);

// Another machine connected to the relay with this machine's credential.
extern const base::Error kErrReplaced;

// The multiplexer session of one tunnel, as the window server sees it: a
// listener whose connections are the streams the relay opens.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next stream, blocking; fails once the session has ended.
  virtual base::Result<base::UniqueFd> Accept(std::stop_token stop = {}) = 0;
  // Ends the multiplexer session.
  virtual void Close() = 0;
};

struct ConnectorOptions {
  base::Clock* clock = nullptr;  // the machine's when null
  MuxOptions mux{};
  std::string ca_file{};  // wss: the authorities to trust instead of the system's (tests)
};

class Connector {
 public:
  // Serves the window server on the listener until it fails; its failure (or
  // none) ends the tunnel session.
  using Serve = std::function<base::Status(Listener&)>;

  using Options = ConnectorOptions;

  Connector(net::IoPool& pool, std::string version, Serve serve, std::function<void()> changed,
            Config cfg, Options opts = {});
  ~Connector();  // stops
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Starts the loop unless it was started before; "connecting" first.
  void Start();
  // Ends the loop and waits until it has ended; not started again after.
  void Stop();
  // Asks for an attempt now, without blocking; a request already waiting is enough.
  void RetryNow();
  remote::Status Status() const;
  // Changes the name in the enrolment and the status, without a callback.
  void setName(std::string name);

 private:
  struct Tunnel;
  void run(std::stop_token stop);
  base::Error session(std::stop_token stop);
  void set(const std::string& state, const std::string& detail, base::Time retry_at);

  net::IoPool& pool_;
  const std::string version_;
  const Serve serve_;
  const std::function<void()> changed_;
  const Options opts_;
  base::Clock& clock_;

  mutable std::mutex mu_;  // guards the fields below
  Config cfg_;
  remote::Status status_;
  bool started_ = false;
  bool stopped_ = false;
  // The one try-again token, and the wait it cuts short.
  bool retry_ = false;
  std::stop_source wake_;
  std::jthread loop_;
};

}  // namespace quillmoor::remote

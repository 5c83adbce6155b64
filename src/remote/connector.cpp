// The relay tunnel connector: dial, one tunnel session, and the loop of
// attempts with its back-off.
#include "remote/connector.h"

#include <fmt/format.h>

#include <cstring>

#include "base/errorlog.h"
#include "base/json.h"
#include "base/random.h"
#include "base/thread_name.h"
#include "net/http.h"
#include "net/ws_client.h"
#include "remote/client.h"

namespace quillmoor::remote {
namespace {

using namespace std::chrono_literals;

constexpr char kSubprotocol[] = "quillmoor-relay.v1";
// session's timeout text spells this limit out as "20s", so the two have to change together.
constexpr auto kDialLimit = 20s;
constexpr auto kLongAttempt = 60s;
constexpr auto kMaxBackoff = 60s;

base::Time now(base::Clock& c) { return base::Time::FromSysUTC(c.Now()); }

// The first read failure of the tunnel, in words.
base::Error why(int code, const std::string& reason) {
  if (code == 4001) {
    // Shaped as a 401 refusal so that run's IsRevoked check treats a close of the open tunnel like
    // a refused credential at the dial.
    APIError a{.Status = 401,
               .Message = reason.empty() ? "it closed the tunnel as revoked" : reason};
    return a.Err();
  }
  if (code == 4002) return kErrReplaced;
  // 1006 is WebSocket's reserved code for a connection lost without a close frame, so a reason
  // that comes with it is not the relay's own words.
  if (code != 1006 && !reason.empty()) {
    return base::Error::New("the relay closed the connection: " + reason);
  }
  return base::Error::New("the relay closed the connection");
}

}  // namespace

// With h as half of d, the result lies from h up to, but not including, 2h. A back-off of 1s gives
// 0.5s to just under 1s. When h is zero, d goes back as it is, which also keeps the remainder
// below from dividing by zero.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds d) {
  const int64_t h = d.count() / 2;
  if (h <= 0) return d;
  uint64_t r = 0;
  const std::string b = base::RandomBytes(sizeof r);
  std::memcpy(&r, b.data(), sizeof r);
  return std::chrono::nanoseconds(h + int64_t(r % uint64_t(h)));
}

const base::Error kErrReplaced = base::NewSentinel(
    "another Quillmoor has connected to the relay as this machine, so this one has stepped aside; "
    "press Try again here to take Quillmoor Remote back");

base::Json StatusJSON(const Status& s) {
  base::Json j = base::Json::object();
  j["state"] = s.State;
  if (!s.Detail.empty()) j["detail"] = s.Detail;
  j["since"] = base::FormatRFC3339(s.Since);
  if (!s.RetryAt.IsZero()) j["retryAt"] = base::FormatRFC3339(s.RetryAt);
  j["relay"] = s.Relay;
  j["hostId"] = s.HostID;
  if (!s.Name.empty()) j["name"] = s.Name;
  return j;
}

// What one tunnel session's parts tell the session's wait.
struct Connector::Tunnel final : Listener {
  // Guards the fields below, which are shared by the session, the serving thread and the
  // multiplexer's callbacks.
  std::mutex mu;
  std::condition_variable_any cv;
  std::shared_ptr<MuxSession> mux;
  std::deque<base::UniqueFd> accepted;
  bool ended = false;    // the multiplexer session ended
  bool closing = false;  // the session is being taken down
  MuxEnd end{};
  bool served = false;  // serve returned
  base::Status serve_result{};

  base::Result<base::UniqueFd> Accept(std::stop_token stop) override {
    std::unique_lock lk(mu);
    // A stop wakes this wait as well; with nothing queued it falls through to the same closed
    // error as an ended tunnel.
    cv.wait(lk, stop, [&] { return ended || closing || !accepted.empty(); });
    if (!accepted.empty() && !closing) {
      base::UniqueFd fd = std::move(accepted.front());
      accepted.pop_front();
      return fd;
    }
    return base::Unexpected(base::Error::Wrap("the tunnel has ended", base::kErrClosed));
  }
  void Close() override {
    std::shared_ptr<MuxSession> m;
    {
      std::lock_guard lk(mu);
      m = mux;
    }
    // Called on a copy with mu released, because the multiplexer's end callback takes mu itself.
    if (m) m->Close();
  }
};

// clock_ is bound from opts_, so opts_ must stay declared before it in the class. The first status
// is written directly, without telling changed_.
Connector::Connector(net::IoPool& pool, std::string version, Serve serve,
                     std::function<void()> changed, Config cfg, Options opts)
    : pool_(pool),
      version_(std::move(version)),
      serve_(std::move(serve)),
      changed_(std::move(changed)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::RealClock()),
      cfg_(std::move(cfg)) {
  status_.State = "off";
  status_.Since = now(clock_);
  status_.Relay = cfg_.Relay;
  status_.HostID = cfg_.HostID;
  status_.Name = cfg_.Name;
}

Connector::~Connector() { Stop(); }

void Connector::Start() {
  {
    std::lock_guard lk(mu_);
    // Both flags are checked and started_ is set under one lock, so two callers cannot each start
    // a loop, and a Stop that came first rules out a later start.
    if (started_ || stopped_) return;
    started_ = true;
  }
  set("connecting", "", {});
  loop_ = std::jthread([this](std::stop_token stop) {
    base::NameThisThread("qm-relay");
    // An exception that left the thread's function would end the whole process; here it is logged
    // and only the loop ends.
    try {
      run(stop);
    } catch (...) {
      base::LogPanic("running the relay tunnel", base::CurrentExceptionText());
    }
  });
}

void Connector::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

void Connector::RetryNow() {
  std::lock_guard lk(mu_);
  retry_ = true;
  wake_.request_stop();
}

Status Connector::Status() const {
  std::lock_guard lk(mu_);
  return status_;
}

void Connector::setName(std::string name) {
  std::lock_guard lk(mu_);
  // Copied here first, since the next step moves the string away.
  cfg_.Name = name;
  status_.Name = std::move(name);
}

void Connector::set(const std::string& state, const std::string& detail, base::Time retry_at) {
  {
    std::lock_guard lk(mu_);
    // An identical status is no change. Start has already set "connecting", so run's first call
    // with the same values stops here and no second callback goes out.
    if (status_.State == state && status_.Detail == detail && status_.RetryAt == retry_at) return;
    // Since follows State alone: a tunnel lost after a long attempt waits as "connecting", and the
    // next attempt keeps the Since of that wait.
    if (status_.State != state) status_.Since = now(clock_);
    status_.State = state;
    status_.Detail = detail;
    status_.RetryAt = retry_at;
  }
  // Called with mu_ released, so the callback may call Status(), and may take a lock that another
  // thread holds while it calls Status().
  if (changed_) changed_();
}

void Connector::run(std::stop_token stop) {
  std::chrono::nanoseconds backoff = 1s;
  for (;;) {
    set("connecting", "", {});
    const auto began = clock_.Mono();
    // Blocks from the dial to the end of the teardown. There is no success value: even an orderly
    // end comes back as an error, and its kind decides what follows.
    base::Error err = session(stop);
    // Checked before the error is looked at, so a stop ends in "off" and not in another wait. The
    // revoked and replaced paths return without "off", which keeps their state visible after Stop.
    if (stop.stop_requested()) break;
    if (IsRevoked(err)) {
      set("revoked",
          RevokedReason(err) +
              "; enrol it again from Quillmoor Remote… in the command palette, or with `quillmoor "
              "remote enable`",
          {});
      return;
    }
    if (base::Is(err, kErrReplaced)) {
      set("replaced", err.Text(), {});
      return;
    }
    std::string waiting = "error";
    // A tunnel that held for over a minute starts the back-off afresh and shows its wait as
    // "connecting", with the failure as the detail.
    if (clock_.Mono() - began > kLongAttempt) {
      backoff = 1s;
      waiting = "connecting";
    }
    const auto wait = jitter(backoff);
    std::stop_source wake;
    {
      // The new source is published before the waiting status, so whoever sees that status and
      // calls RetryNow reaches this wait and not an earlier one.
      std::lock_guard lk(mu_);
      retry_ = false;
      wake_ = wake;
    }
    set(waiting, err.Text(), base::Time::FromSysUTC(clock_.Now() + wait));
    {
      // Passes a stop of the loop on to the sleep. If the stop has already come, the callback runs
      // at once in its constructor, so it is not missed.
      std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
      clock_.Sleep(wake.get_token(), wait);
    }
    if (stop.stop_requested()) break;
    // Successive short attempts back off by 1, 2, 4, 8, 16, 32 and then 60 seconds, before jitter.
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff);
  }
  set("off", "", {});
}

base::Error Connector::session(std::stop_token stop) {
  Config cfg;
  {
    std::lock_guard lk(mu_);
    cfg = cfg_;
  }
  // 1. Dial.
  net::WsDialOptions o{.url = cfg.Relay + "/api/v1/host/connect"};
  o.headers = {{"Authorization", "Bearer " + cfg.Token}, {"Quillmoor-Capability", "1"}};
  if (!version_.empty()) o.headers.push_back({"Quillmoor-Version", version_});
  o.subprotocols = {kSubprotocol};
  o.max_message = 1 << 20;
  o.limit = kDialLimit;
  o.max_refusal_body = 64 * 1024;
  o.ca_file = opts_.ca_file;

  std::mutex dmu;
  std::condition_variable_any dcv;
  // Empty until the dial's callback has run; after that it holds either the socket or the failure.
  std::optional<net::WsDialResult> dialed;
  std::stop_source dial_stop;
  std::stop_callback relay_stop(stop, [&] { dial_stop.request_stop(); });
  net::DialWebSocket(
      pool_, o,
      [&](net::WsDialResult r) {
        std::lock_guard lk(dmu);
        dialed = std::move(r);
        dcv.notify_all();
      },
      dial_stop.get_token());
  {
    std::unique_lock lk(dmu);
    // Does not watch the stop token on purpose: the callback writes to this frame's locals, so the
    // frame must outlive it. A stop reaches the dial through dial_stop, and the wait still lasts
    // until the dial reports.
    dcv.wait(lk, [&] { return dialed.has_value(); });
  }
  // The dial may have succeeded just as the stop came, so an open socket has to be dropped here.
  if (stop.stop_requested()) {
    if (*dialed) (*dialed)->socket->Drop();
    return base::Error::Wrap("remote access turned off", base::kErrCanceled);
  }
  if (!*dialed) {
    const net::WsDialError& e = dialed->error();
    switch (e.kind) {
      case net::WsDialFailure::kRefused:
        // Statuses from 400 up are decoded from the body. Anything lower is named as it stands,
        // such as "it answered 200 OK rather than opening the tunnel".
        if (e.status >= 400) return decodeError(e.status, e.body).Err();
        return base::Error::New(fmt::format("it answered {} {} rather than opening the tunnel",
                                            e.status, e.reason));
      case net::WsDialFailure::kTimeout:
        return base::Error::New("no answer within 20s");
      default:
        return transportError(e.error);
    }
  }
  std::shared_ptr<net::WebSocket> ws = (*dialed)->socket;
  if ((*dialed)->subprotocol != kSubprotocol) {
    ws->Drop();
    return base::Error::New(
        fmt::format("it answered, but does not speak this version's tunnel ({}); the relay or "
                    "this Quillmoor needs updating",
                    (*dialed)->subprotocol));
  }

  // 2-3. The multiplexer on the WebSocket's binary messages.
  auto t = std::make_shared<Tunnel>();
  // The tunnel owns the multiplexer, so its callbacks hold the tunnel weakly; a strong pointer
  // would make a cycle. A callback that comes after the tunnel is gone does nothing.
  std::weak_ptr<Tunnel> wt = t;
  auto mux = MuxSession::Start(
      pool_, ws, opts_.mux,
      [wt](base::UniqueFd fd) {
        if (auto tt = wt.lock()) {
          std::lock_guard lk(tt->mu);
          if (tt->ended) return;
          tt->accepted.push_back(std::move(fd));
          tt->cv.notify_all();
        }
      },
      [wt](MuxEnd e) {
        if (auto tt = wt.lock()) {
          std::lock_guard lk(tt->mu);
          tt->ended = true;
          tt->end = std::move(e);
          tt->accepted.clear();
          tt->cv.notify_all();
        }
      });
  {
    // Stored before the serving thread starts, so that serve's Close finds a multiplexer to close.
    std::lock_guard lk(t->mu);
    t->mux = mux;
  }

  // 4. Serve.
  std::jthread serving([this, t](std::stop_token) {
    base::NameThisThread("qm-relay-serve");
    base::Status r;
    try {
      r = serve_(*t);
    } catch (...) {
      base::LogPanic("serving relay windows", base::CurrentExceptionText());
      r = base::Unexpected(base::Error::New("serving relay windows failed"));
    }
    std::lock_guard lk(t->mu);
    t->served = true;
    t->serve_result = std::move(r);
    t->cv.notify_all();
  });

  // 5. Connected.
  set("connected", "", {});

  // 6. Wait for the first of: serve returned, the tunnel ended, a stop.
  bool stopped = false;
  {
    std::unique_lock lk(t->mu);
    t->cv.wait(lk, stop, [&] { return t->served || t->ended; });
    // A stop counts only if nothing else ended the session first; otherwise the polite close below
    // is left out.
    stopped = stop.stop_requested() && !t->served && !t->ended;
  }
  if (stopped) {
    ws->Close(1000, "remote access turned off");
    std::unique_lock lk(t->mu);
    // Gives the tunnel up to a second to end after the close frame, before the socket is dropped.
    t->cv.wait_for(lk, 1s, [&] { return t->ended; });
  }

  // 7. Take it all down; serve sees its listener fail and returns.
  {
    std::lock_guard lk(t->mu);
    // Set before the multiplexer is closed, so Accept fails whether or not the end callback has
    // come.
    t->closing = true;
    t->accepted.clear();
    t->cv.notify_all();
  }
  mux->Close();
  ws->Drop();
  {
    std::unique_lock lk(t->mu);
    t->cv.wait_for(lk, 5s, [&] { return t->served; });
  }

  // 8. The result.
  std::unique_lock lk(t->mu);
  if (stop.stop_requested()) return base::Error::Wrap("remote access turned off", base::kErrCanceled);
  const bool read_failure = t->ended && t->end.kind == MuxEnd::kPeerClosed;
  // The tunnel's own failure is looked at before serve's result, because an ended tunnel also
  // makes serve's Accept fail.
  if (t->ended && (t->end.kind == MuxEnd::kSilent || t->end.kind == MuxEnd::kProtocol)) {
    return base::Error::New("the relay stopped answering");
  }
  if (read_failure) return why(t->end.code, t->end.reason);
  if (!t->serve_result) {
    return base::Errorf("this Quillmoor stopped answering remote windows: {}",
                        t->serve_result.error());
  }
  return base::Error::New("this Quillmoor stopped answering remote windows");
}

}  // namespace quillmoor::remote

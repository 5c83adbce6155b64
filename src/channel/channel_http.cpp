// The channel's HTTP side: who may talk to it, what it answers, and the
// limits on refusals reported and window links given out.
#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "channel/channel.h"
#include "net/http.h"

namespace quillmoor::channel {

namespace {

constexpr auto kWindowSpan = std::chrono::seconds(60);
constexpr auto kDenySpan = std::chrono::seconds(60);
constexpr size_t kWindowLimit = 10;
constexpr size_t kMaxBody = 1024;

}  // namespace

// Returns the reason for a refusal, or nullopt when the peer may go on. The uid is compared as
// decimal text, so uid 1000 matches only a self_ of "1000". A negative uid means the credentials
// are unknown and is refused before that comparison. Seen runs just for peers that passed.
std::optional<std::string> Channel::checkPeer(const net::Request& req) const {
  if (req.peer != "unix") return "not a socket";
  if (req.peer_uid < 0) {
    return "could not tell who is connecting: the peer's credentials could not be read";
  }
  std::string owner = std::to_string(req.peer_uid);
  if (owner != self_) {
    return fmt::format("peer {} belongs to {}, not to this user", req.peer_pid, base::Quote(owner));
  }
  if (cfg_.Seams.Seen) cfg_.Seams.Seen(Peer{req.peer_pid, owner});
  return std::nullopt;
}

// Counts every refusal in denied_ but logs at most one line per kDenySpan. With refusals at 0, 10,
// 20 and 60 s, the first is logged at once, the next two only raise deny_queued_, and the one at
// 60 s reports 3.
void Channel::refuse(const std::string& reason) {
  denied_.fetch_add(1);
  std::string line;
  {
    std::lock_guard lk(deny_mu_);
    int64_t queued_before = deny_queued_;
    ++deny_queued_;
    auto now = clock_.Now();
    if (deny_last_ && now - *deny_last_ < kDenySpan) return;
    deny_last_ = now;
    int64_t n = deny_queued_;
    deny_queued_ = 0;
    if (queued_before == 0) {
      line = "local channel: refused a connection: " + reason;
    } else {
      line = fmt::format(
          "local channel: refused {} connections since the last report; the latest: {}", n, reason);
    }
  }
  // Logged after deny_mu_ is released, so a slow log call does not hold up other refusals.
  log(line);
}

// A sliding window: windows_ holds the times of the links granted within the last kWindowSpan,
// oldest first. A refused request adds no time, so asking again and again does not lengthen the
// wait.
bool Channel::allowWindow() {
  std::lock_guard lk(limit_mu_);
  auto now = clock_.Now();
  while (!windows_.empty() && now - windows_.front() >= kWindowSpan) windows_.pop_front();
  if (windows_.size() >= kWindowLimit) return false;
  windows_.push_back(now);
  return true;
}

void Channel::handle(net::Request& req, std::function<void(net::Response)> reply) {
  auto plain = [](int status, std::string text) {
    auto r = net::Response::Text(status, text + "\n");
    r.Set("X-Content-Type-Options", "nosniff");
    return r;
  };
  if (auto why = checkPeer(req)) {
    refuse(*why);
    // The listener answers every accepted connection; the refusal carries
    // nothing about the instance and ends the connection.
    reply(net::Response::Text(403, "").Set("Connection", "close"));
    return;
  }
  if (req.path != "/identify" && req.path != "/window") {
    reply(plain(404, "404 page not found"));
    return;
  }
  if (req.method != "POST") {
    reply(plain(405, "method not allowed").Set("Allow", "POST"));
    return;
  }
  if (req.body.size() > kMaxBody) {
    reply(plain(413, "request too large"));
    return;
  }
  if (req.path == "/identify") {
    base::Json id = base::Json::object();
    id["app"] = "quillmoor";
    id["pid"] = cfg_.PID;
    if (!cfg_.Version.empty()) id["version"] = cfg_.Version;
    id["started"] = base::FormatRFC3339(base::Time::FromSys(cfg_.Started));
    auto r = net::Response::Json(200, base::MarshalCompact(id) + "\n");
    r.Set("Cache-Control", "no-store");
    reply(std::move(r));
    return;
  }
  // This comes after the path, method and size checks, so a request they turn away uses up no
  // link.
  if (!allowWindow()) {
    reply(plain(429, "too many window links asked for").Set("Retry-After", "60"));
    return;
  }
  auto r = net::Response::Text(200, cfg_.Window());
  r.Set("Cache-Control", "no-store");
  reply(std::move(r));
}

}  // namespace quillmoor::channel

/*
 * Plays the relay's HTTP API from in-memory state that a test sets up and inspects. Each request
 * enters through answer, which logs its key, runs a waiting Before hook, and then takes either an
 * injected response or the one route works out. The setters and getters lock mu_, the same mutex
 * answer holds while it picks a response, so a test can change state while the server runs.
 * Machines enrolled through route get a credential in tokens_, which the later /api/v1/host calls
 * are checked against. SilentRelay stands apart: it is just a listening socket.
 */
#include "testsupport/relay_standin.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "base/json.h"
#include "base/text.h"

namespace quillmoor::testsupport {
namespace {

using Response = HttpStandin::Response;

Response jsonAnswer(int status, const base::Json& j) {
  return Response{.status = status,
                  .headers = {{"Content-Type", "application/json"}},
                  .body = base::MarshalCompact(j)};
}

Response refusal(int status, const std::string& words) {
  return jsonAnswer(status, base::Json{{"error", words}});
}

// Gives "" both for a missing header and for another scheme. The prefix is matched exactly, case
// and the single space included, and its 7 characters are cut off.
std::string bearer(const HttpStandin::Request& req) {
  std::string h = req.Header("Authorization");
  if (h.rfind("Bearer ", 0) != 0) return "";
  return h.substr(7);
}

}  // namespace

// Formats in UTC, as the literal GMT at the end requires. The result is 29 characters, well within
// buf.
std::string HTTPDate(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A null clock means the real one. A given clock is kept by pointer and must outlive this object,
// as the handler reads it on each answer.
RelayStandin::RelayStandin(base::Clock* clock) : clock_(clock ? clock : &base::RealClock()) {
  http_.SetHandler([this](const HttpStandin::Request& req) { return answer(req); });
}

// http_ is declared last in the class and so is destroyed first, while the mutex and maps its
// handler uses still exist. Keep it last when adding members.
RelayStandin::~RelayStandin() = default;

void RelayStandin::Inject(const std::string& key, Response r) {
  std::lock_guard lk(mu_);
  injected_[key].push_back(std::move(r));
}
void RelayStandin::Before(const std::string& key, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  // One hook per key: a second call before the request arrives replaces the first, where Inject
  // queues.
  before_[key] = std::move(fn);
}
void RelayStandin::SetSkew(std::chrono::seconds behind) {
  std::lock_guard lk(mu_);
  skew_ = behind;
}
void RelayStandin::SetVerify(Verify v) {
  std::lock_guard lk(mu_);
  verify_ = std::move(v);
}
void RelayStandin::SetRegisterBody(std::string body) {
  std::lock_guard lk(mu_);
  register_body_ = std::move(body);
}
std::vector<std::string> RelayStandin::Tokens() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [t, known] : tokens_) {
    if (known) out.push_back(t);
  }
  return out;
}
void RelayStandin::Forget(const std::string& token) {
  std::lock_guard lk(mu_);
  // The entry is kept and marked false, not erased; Tokens and the credential check in route both
  // skip such entries.
  tokens_[token] = false;
}
void RelayStandin::AddDevice(DeviceEntry d) {
  std::lock_guard lk(mu_);
  devices_.push_back(std::move(d));
}
void RelayStandin::SetPairing(std::string code, std::string url, std::string expires_at) {
  std::lock_guard lk(mu_);
  pair_code_ = std::move(code);
  pair_url_ = std::move(url);
  pair_expires_ = std::move(expires_at);
}
void RelayStandin::SetPushDevices(std::vector<PushDevice> devices) {
  std::lock_guard lk(mu_);
  push_ = std::move(devices);
}
void RelayStandin::QueueStale(int stale) {
  std::lock_guard lk(mu_);
  stale_.push_back(stale);
}
std::vector<std::string> RelayStandin::Notified() const {
  std::lock_guard lk(mu_);
  return notified_;
}
std::vector<std::string> RelayStandin::Keys() const {
  std::lock_guard lk(mu_);
  return keys_;
}

Response RelayStandin::answer(const HttpStandin::Request& req) {
  // Without a '?' find gives npos and substr keeps the whole target.
  std::string path = req.target.substr(0, req.target.find('?'));
  std::string key = req.method + " " + path;
  std::function<void()> before;
  {
    std::lock_guard lk(mu_);
    keys_.push_back(key);
    if (auto b = before_.find(key); b != before_.end()) {
      // The hook is taken out before it runs, so it fires once.
      before = std::move(b->second);
      before_.erase(b);
    }
  }
  // Run with mu_ released, because the hook may call Inject, Forget or another setter, which would
  // deadlock on this non-recursive mutex. As injected answers are looked up afterwards, a hook can
  // still inject the answer to the very request that set it off.
  if (before) before();
  Response r;
  {
    std::lock_guard lk(mu_);
    auto it = injected_.find(key);
    if (it != injected_.end() && !it->second.empty()) {
      r = std::move(it->second.front());
      it->second.erase(it->second.begin());
    } else {
      r = route(req, path);
    }
    // An injected answer that brings a Date keeps it; the rest get the clock's time less the skew.
    // With a skew of 60 s, a clock at 12:00:00 yields 11:59:00.
    bool dated = false;
    for (const auto& [k, v] : r.headers) dated = dated || k == "Date";
    if (!dated) r.headers.emplace_back("Date", HTTPDate(clock_->Now() - skew_));
  }
  return r;
}

// Called with mu_ held.
Response RelayStandin::route(const HttpStandin::Request& req, const std::string& path) {
  const std::string& m = req.method;
  if (m == "GET" && path == "/healthz") return Response{.status = 200, .body = "ok"};
  // An empty body is read as null, so requests without one pass this check. It comes ahead of the
  // routing, so a malformed body gets a 400 even on an unknown path.
  auto body = base::Parse(req.body.empty() ? "null" : req.body);
  if (!body) return refusal(400, "that body is not JSON");

  if (m == "POST" && path == "/api/v1/register/start") {
    if (!verify_.on) return Response{.status = 404, .body = "404 page not found\n"};
    // The counter is shared with enrolment below: after one start hands out qmr_1, the first
    // machine is h2 with qmh_token2. A new start replaces the earlier code and begins the poll
    // count again.
    verify_code_ = "qmr_" + std::to_string(++hosts_);
    polls_ = 0;
    base::Json j = {{"code", verify_code_},
                    {"verifyUrl", verify_.verifyUrl},
                    {"expiresAt", base::FormatRFC3339(base::Time::FromSysUTC(clock_->Now() - skew_ +
                                                                             verify_.expires))}};
    if (!verify_.matchCode.empty()) j["matchCode"] = verify_.matchCode;
    return jsonAnswer(200, j);
  }
  if (m == "GET" && path == "/api/v1/register/status") {
    // The empty check matters before any start: a request without a credential would otherwise
    // match the empty code.
    if (bearer(req) != verify_code_ || verify_code_.empty()) {
      return refusal(404, "no such registration");
    }
    // With pending at 2, polls 1 and 2 are held back and poll 3 reports verified. fail_status
    // applies only to the held-back polls, so it has no effect when pending is 0.
    if (polls_++ < verify_.pending) {
      if (verify_.fail_status) return Response{.status = verify_.fail_status};
      return jsonAnswer(200, {{"verified", false}});
    }
    return jsonAnswer(200, {{"verified", true}});
  }
  if (m == "POST" && path == "/api/v1/hosts") {
    // A canned registration skips the verification check and records no credential or machine
    // here.
    if (!register_body_.empty()) {
      return Response{
          .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = register_body_};
    }
    if (verify_.on) {
      std::string code;
      base::GetString(*body, "verificationCode", code);
      if (code.empty() || code != verify_code_) return refusal(403, "verify an email first");
    }
    int n = ++hosts_;
    std::string token = "qmh_token" + std::to_string(n);
    tokens_[token] = true;
    std::string name;
    base::GetString(*body, "name", name);
    machines_[token] = {"h" + std::to_string(n), name};
    std::string join;
    base::GetString(*body, "join", join);
    base::Json j = {{"hostId", "h" + std::to_string(n)}, {"accountId", "a1"}, {"token", token}};
    if (!join.empty()) {
      j["joined"] = true;
      j["desktops"] = 2;
    }
    return jsonAnswer(200, j);
  }
  // The prefix also covers /api/v1/hosts, so a method other than POST there needs a credential
  // before it reaches the final 404.
  if (path.rfind("/api/v1/host", 0) != 0) return Response{.status = 404};

  // Everything under /api/v1/host asks for a known machine's credential.
  auto known = tokens_.find(bearer(req));
  if (known == tokens_.end() || !known->second) {
    return refusal(401, "this desktop is no longer registered with the relay");
  }
  if (m == "GET" && path == "/api/v1/host/devices") {
    base::Json devices = base::Json::array();
    for (const auto& d : devices_) {
      devices.push_back(
          {{"id", d.id}, {"name", d.name}, {"created", d.created}, {"lastSeen", d.lastSeen}});
    }
    base::Json hosts = base::Json::array();
    for (const auto& [token, m] : machines_) {
      // machines_ keeps its entry after a machine is forgotten or removed, so the roster has to
      // filter by tokens_.
      if (!tokens_[token]) continue;
      hosts.push_back({{"id", m.first},
                       {"name", m.second},
                       {"online", false},
                       {"self", token == known->first}});
    }
    return jsonAnswer(200, {{"devices", devices}, {"hosts", hosts}});
  }
  if (m == "POST" && path == "/api/v1/host/pairings") {
    return jsonAnswer(200,
                      {{"code", pair_code_}, {"url", pair_url_}, {"expiresAt", pair_expires_}});
  }
  if (m == "DELETE" && path == "/api/v1/host") {
    // The credential stops working at once: the next call that uses it gets the 401 above.
    known->second = false;
    return Response{.status = 204};
  }
  if (m == "PATCH" && path == "/api/v1/host") {
    base::GetString(*body, "name", machines_[known->first].second);
    return Response{.status = 204};
  }
  if (path.rfind("/api/v1/host/devices/", 0) == 0 && (m == "PATCH" || m == "DELETE")) {
    const std::string id = path.substr(std::string_view("/api/v1/host/devices/").size());
    auto d = std::find_if(devices_.begin(), devices_.end(),
                          [&](const DeviceEntry& e) { return e.id == id; });
    // An id it does not list is answered as done, as for a repeated unpairing.
    if (d == devices_.end()) return Response{.status = 204};
    if (m == "DELETE") {
      devices_.erase(d);
    } else {
      base::GetString(*body, "name", d->name);
    }
    return Response{.status = 204};
  }
  if (path == "/api/v1/host/account" && (m == "GET" || m == "DELETE")) {
    int machines = 0;
    for (const auto& [token, on] : tokens_) machines += on ? 1 : 0;
    // Counted before the deletion below, so a DELETE reports what it removed, not zeros.
    base::Json j = {{"desktops", machines}, {"devices", static_cast<int>(devices_.size())}};
    if (m == "GET") {
      j["email"] = "someone@example.com";
      return jsonAnswer(200, j);
    }
    j["deleted"] = true;
    // The caller's own credential is among those switched off.
    for (auto& [token, on] : tokens_) on = false;
    devices_.clear();
    return jsonAnswer(200, j);
  }
  if (m == "GET" && path == "/api/v1/host/push/devices") {
    base::Json list = base::Json::array();
    for (const auto& d : push_) {
      list.push_back({{"deviceId", d.deviceId}, {"p256dh", d.p256dh}, {"auth", d.auth}});
    }
    return jsonAnswer(200, {{"devices", list}});
  }
  if (m == "POST" && path == "/api/v1/host/notify") {
    const base::Json* msgs = base::Find(*body, "messages");
    if (!msgs || !msgs->is_array()) return refusal(400, "no messages");
    notified_.push_back(base::MarshalCompact(*msgs));
    int stale = 0;
    // Stale counts are used up one per accepted notify; one refused for lack of messages takes
    // none.
    if (!stale_.empty()) {
      stale = stale_.front();
      stale_.erase(stale_.begin());
    }
    return jsonAnswer(200, {{"sent", static_cast<int>(msgs->size())}, {"stale", stale}});
  }
  return Response{.status = 404};
}

// Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
// back. Nothing calls accept: the kernel completes connections into the backlog by itself, so a
// client connects and then waits for an answer. If any step fails, port_ stays 0.
SilentRelay::SilentRelay() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      listen(fd_, 16) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

SilentRelay::~SilentRelay() {
  if (fd_ >= 0) close(fd_);
}

std::string SilentRelay::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace quillmoor::testsupport

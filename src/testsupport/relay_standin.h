// A relay in tests: the relay's JSON API on loopback (plain http, which the
// relay address rules allow only on this machine), with /healthz, the
// /api/v1 endpoints answering JSON and a Date header, the machines it
// enrolled and their credentials, email verification, pairings, the device
// roster and push subscriptions, and answers a test injects in front of any
// of them (a 401 with words, a bare 404, a 5xx, a redirect).
//
//   testsupport::RelayStandin relay;
//   relay.Inject("GET /api/v1/host/devices", {.status = 401, .body = R"({"error":"gone"})"});
//   remote::Client c{.Relay = relay.URL(), .Token = token};
//
// A relay that never answers is SilentRelay: its port takes connections and
// never reads them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "testsupport/http_standin.h"

namespace quillmoor::testsupport {

class RelayStandin {
 public:
  struct PushDevice {
    std::string deviceId, p256dh, auth;
  };
  struct DeviceEntry {
    std::string id{}, name{}, created{}, lastSeen{};
  };

  // Dates are written from clock, moved back by the skew (an answer that brings its own Date keeps
  // it).
  explicit RelayStandin(base::Clock* clock = nullptr);
  ~RelayStandin();

  std::string URL() const { return http_.URL(); }
  HttpStandin& http() { return http_; }

  // The next request whose "METHOD /path" (query left out) equals key gets r
  // instead of the relay's own answer; several for one key go in order.
  void Inject(const std::string& key, HttpStandin::Response r);
  // fn runs (on the stand-in's thread) before the next request of that key
  // is answered.
  void Before(const std::string& key, std::function<void()> fn);

  // The relay's Date runs this far behind the test's clock.
  void SetSkew(std::chrono::seconds behind);
  // Whether the relay asks for a verified email (404 to the start when not),
  // the match code it sends, how long a start lives, and how many status
  // polls answer "not verified" (or fail with fail_status when not 0) before
  // the email counts as verified.
  struct Verify {
    bool on = false;
    std::string matchCode{};
    std::chrono::seconds expires{600};
    int pending = 0;
    int fail_status = 0;
    std::string verifyUrl = "https://relay.test/verify";
  };
  void SetVerify(Verify v);
  // The registration a POST /api/v1/hosts answers when set (empty body: "{}").
  void SetRegisterBody(std::string body);

  // Machines the relay knows, by credential; Forget makes the relay answer
  // 401 with words for that credential from now on.
  std::vector<std::string> Tokens() const;
  void Forget(const std::string& token);
  void AddDevice(DeviceEntry d);
  // The pairing the relay answers with (expiresAt in RFC 3339).
  void SetPairing(std::string code, std::string url, std::string expires_at);
  // Push subscriptions; each notify answers with the next stale count given
  // (0 once they run out).
  void SetPushDevices(std::vector<PushDevice> devices);
  void QueueStale(int stale);
  // The messages of every notify received, in order: each a JSON array text.
  std::vector<std::string> Notified() const;

  // "METHOD /path" of every request, in order.
  std::vector<std::string> Keys() const;

 private:
  HttpStandin::Response answer(const HttpStandin::Request& req);
  HttpStandin::Response route(const HttpStandin::Request& req, const std::string& key);

  base::Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<HttpStandin::Response>> injected_;
  std::map<std::string, std::function<void()>> before_;
  std::chrono::seconds skew_{0};
  Verify verify_;
  std::string verify_code_;
  int polls_ = 0;
  std::string register_body_;
  std::map<std::string, bool> tokens_;  // credential -> still known
  // credential -> the machine's id and name, as the roster lists the account's machines
  std::map<std::string, std::pair<std::string, std::string>> machines_;
  int hosts_ = 0;
  std::vector<DeviceEntry> devices_;
  std::string pair_code_ = "qmp_pair1", pair_url_ = "https://relay.test/pair#qmp_pair1",
              pair_expires_ = "2030-01-01T12:10:00Z";
  std::vector<PushDevice> push_;
  std::vector<int> stale_;
  std::vector<std::string> notified_;
  std::vector<std::string> keys_;
  HttpStandin http_;
};

// A loopback port that takes connections into its backlog and never answers.
class SilentRelay {
 public:
  SilentRelay();
  ~SilentRelay();
  std::string URL() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An HTTP date (IMF-fixdate) of t.
std::string HTTPDate(std::chrono::system_clock::time_point t);

}  // namespace quillmoor::testsupport

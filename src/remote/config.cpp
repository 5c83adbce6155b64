/*
 * Reads, writes and deletes the saved enrolment, and reduces a typed relay address to one spelling
 * that can be compared as plain text. Both jobs rest on parseURL: Load uses it to check the scheme
 * and host of a stored relay, CheckRelay to take a typed one apart. RelayURL picks which address
 * to check, and SameRelay compares two checked ones. Load and Save do not call CheckRelay, so a
 * relay has to be canonical before it goes into a Config. Load, Save and Clear each ask path()
 * anew, so no location is cached here.
 */
#include "remote/config.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/errorlog.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/utf8.h"
#include "store/store.h"

namespace quillmoor::remote {
namespace {

constexpr std::string_view kFile = "remote.json";
constexpr std::string_view kRelayEnv = "QUILLMOOR_RELAY";

// What the rest of these rules need of a parsed address.
struct Parts {
  std::string scheme;     // lower case
  std::string host;       // as typed, IPv6 literals in brackets
  std::string address;    // host without brackets, for the loopback test
  std::string port;       // empty when none was given
  std::string host_port;  // host with its port, as typed
  std::string path;       // as typed (escaped form)
  bool has_query = false;
  bool has_fragment = false;
  std::string fragment;
  bool has_userinfo = false;
};

// Parts owns copies of what it holds, so it may outlive s, which the url_view only points into. A
// reference without a scheme or a host can parse too, so callers must test those fields
// themselves.
std::optional<Parts> parseURL(std::string_view s) {
  auto r = boost::urls::parse_uri_reference(s);
  if (!r) return std::nullopt;
  boost::urls::url_view u = *r;
  Parts p;
  p.scheme = base::ToLowerASCII(std::string(u.scheme()));
  p.host = std::string(u.encoded_host_address());
  if (u.host_type() == boost::urls::host_type::ipv6 ||
      u.host_type() == boost::urls::host_type::ipvfuture) {
    // The address is copied before the brackets go on, because inet_pton in isLoopback reads ::1
    // but not [::1].
    p.address = p.host;
    p.host = "[" + p.host + "]";
  } else {
    p.address = std::string(u.host_address());
  }
  p.port = std::string(u.port());
  p.host_port = std::string(u.encoded_host_and_port());
  p.path = std::string(u.encoded_path());
  // The flags tell an empty part from an absent one: an address ending in a bare # has an empty
  // fragment, yet has_fragment is true and CheckRelay refuses it.
  p.has_query = u.has_query();
  p.has_fragment = u.has_fragment();
  p.fragment = std::string(u.fragment());
  p.has_userinfo = u.has_userinfo();
  return p;
}

bool hasCodePrefix(std::string_view s) {
  for (std::string_view p : {"qmh_", "qmd_", "qmp_", "qmi_"}) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

bool isHTTPSLink(std::string_view link) {
  auto u = parseURL(link);
  return u && u->scheme == "https" && !u->host.empty();
}

bool isRelayCode(std::string_view s) { return hasCodePrefix(base::TrimSpace(s)); }

bool isLoopback(std::string_view host) {
  if (base::utf8::EqualFold(host, "localhost")) return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

std::string Config::MarshalJSON() const {
  base::Json j = base::Json::object();
  // The keys reach the file in the order they are set here, and a test compares the whole text, so
  // moving a line changes the saved form.
  j["relay"] = Relay;
  j["hostId"] = HostID;
  j["accountId"] = AccountID;
  j["token"] = Token;
  if (!Name.empty()) j["name"] = Name;
  j["enabled"] = !Disabled;
  return base::Marshal(j);
}

base::Result<Config> Config::UnmarshalJSON(std::string_view text) {
  auto j = base::Parse(text);
  if (!j) return base::Unexpected(j.error());
  if (!j->is_object()) {
    return base::Unexpected(base::Error::Wrap(
        fmt::format("cannot read {} into the enrolment", base::JSONKind(*j)), base::kErrJSONType));
  }
  Config c;
  // The field readers share this one error, which is looked at once, after the last of them.
  base::Error err;
  base::GetString(*j, "relay", c.Relay, &err);
  base::GetString(*j, "hostId", c.HostID, &err);
  base::GetString(*j, "accountId", c.AccountID, &err);
  base::GetString(*j, "token", c.Token, &err);
  base::GetString(*j, "name", c.Name, &err);
  // The file stores the opposite of Disabled. Starting from true leaves a file without the key
  // enabled.
  bool enabled = true;
  base::GetBool(*j, "enabled", enabled, &err);
  if (err) return base::Unexpected(err);
  c.Disabled = !enabled;
  return c;
}

base::Result<std::string> path() {
  auto dir = store::Dir();
  if (!dir) return base::Unexpected(dir.error());
  return *dir + "/" + std::string(kFile);
}

base::Result<std::optional<Config>> Load() {
  auto p = path();
  if (!p) return base::Unexpected(p.error());
  auto data = base::ReadFile(*p);
  if (!data) {
    if (base::IsNotExist(data.error())) return std::optional<Config>{};
    return base::Unexpected(base::Errorf("read {}: {}", kFile, data.error()));
  }
  auto c = Config::UnmarshalJSON(*data);
  if (!c) {
    return base::Unexpected(base::Error::New(
        fmt::format("{} is not valid JSON ({}); delete it to start again", *p, c.error().Text())));
  }
  // Registered ahead of the checks below, so the token of a file that is then refused is masked as
  // well.
  base::RegisterLogSecret(c->Token);
  if (c->Relay.empty() || c->HostID.empty() || c->Token.empty()) {
    return base::Unexpected(base::Error::New(fmt::format(
        "{} is missing the relay, the host or the token; delete it to start again", *p)));
  }
  auto u = parseURL(c->Relay);
  // A stored relay that does not parse is handed back as it stands. Of those that do, only http
  // and ws are held to loopback, so wss to another host loads.
  if (!u) return std::optional<Config>(std::move(*c));
  if ((u->scheme == "http" || u->scheme == "ws") && !isLoopback(u->address)) {
    return base::Unexpected(base::Error::New(
        fmt::format("{} names a relay at {} without TLS, which this machine's token would cross "
                    "in the clear; put https:// in its place, or delete it to start again",
                    *p, u->host_port)));
  }
  return std::optional<Config>(std::move(*c));
}

// Relay, HostID and Token must be set by the caller: they are not checked here, and Load refuses a
// file in which one is empty.
base::Status Save(const Config& cfg) {
  base::RegisterLogSecret(cfg.Token);
  auto p = path();
  if (!p) return base::Unexpected(p.error());
  std::string data = cfg.MarshalJSON();
  if (auto st = store::WriteAtomic(*p, data); !st) {
    return base::Unexpected(base::Errorf("write {}: {}", kFile, st.error()));
  }
  return {};
}

base::Status Clear() {
  auto p = path();
  if (!p) return base::Unexpected(p.error());
  if (std::remove(p->c_str()) != 0 && errno != ENOENT) {
    return base::Unexpected(
        base::Errorf("remove {}: {}", kFile, base::Error::Sys("remove", *p, errno)));
  }
  return {};
}

base::Result<std::string> RelayURL(std::string_view addr) {
  std::string v = base::TrimSpace(addr);
  bool from_env = false;
  if (v.empty()) {
    if (const char* e = std::getenv(std::string(kRelayEnv).c_str())) v = base::TrimSpace(e);
    // Stays false when the variable is unset or blank, so the default relay is never reported as
    // coming from it.
    from_env = !v.empty();
  }
  if (v.empty()) v = std::string(kDefaultRelay);
  auto r = CheckRelay(v);
  if (!r && from_env) {
    return base::Unexpected(base::Errorf("{} (from {})", r.error(), kRelayEnv));
  }
  return r;
}

base::Result<std::string> CheckRelay(std::string_view typed) {
  auto refuse = [](std::string text) {
    return base::Unexpected(base::Error::New(std::move(text)));
  };
  std::string s = base::TrimSpace(typed);
  if (hasCodePrefix(s)) {
    return refuse(
        fmt::format("that is one of the relay's codes or credentials, not its address; a relay "
                    "address looks like {}",
                    kDefaultRelay));
  }
  // This has to come before parsing: in relay.example:8443 the part before the colon would
  // otherwise be read as a scheme.
  if (s.find("://") == std::string::npos) s = "https://" + s;
  auto u = parseURL(s);
  if (!u || u->host.empty()) {
    return refuse(fmt::format("{} is not a relay address; it should look like {}",
                              base::Quote(typed), kDefaultRelay));
  }
  if (u->scheme == "http") {
    if (!isLoopback(u->address)) {
      return refuse(
          fmt::format("the relay at {} would be reached without TLS; use https://", u->host_port));
    }
  } else if (u->scheme != "https") {
    return refuse(
        fmt::format("{} is not a relay address; it should start https://", base::Quote(typed)));
  }
  // Must precede the general fragment test, which would also refuse this link but without saying
  // what to do with it.
  if (u->path.ends_with("/pair") && u->fragment.starts_with("qmp_")) {
    return refuse(
        "that is a pairing link, to open on the phone or browser being paired; to add this "
        "machine to that account, run `quillmoor remote pair -desktop` on the other machine and "
        "give the code it prints as the join code here");
  }
  if (u->has_query || u->has_fragment) {
    return refuse(fmt::format("a relay address has no query or fragment: {}", base::Quote(typed)));
  }
  if (u->has_userinfo) {
    return refuse(fmt::format("a relay address has no user or password in it; give it as {}://{}",
                              u->scheme, u->host_port));
  }
  std::string host = base::ToLowerASCII(u->host);
  std::string port = u->port;
  // A port is dropped only when it is its own scheme's default: https with 443 loses it, http with
  // 443 keeps it.
  if ((u->scheme == "https" && port == "443") || (u->scheme == "http" && port == "80")) {
    port.clear();
  }
  std::string origin = u->scheme + "://" + host + (port.empty() ? "" : ":" + port);
  std::string p = u->path;
  while (p.ends_with('/')) p.pop_back();
  // With the path /base/h/abc, h is 5 and rest is abc, so the relay named in the refusal ends in
  // /base. With /h/abc/def, rest holds a slash and the address is accepted as a relay's own path.
  if (size_t h = p.rfind("/h/"); h != std::string::npos) {
    std::string_view rest = std::string_view(p).substr(h + 3);
    if (!rest.empty() && rest.find('/') == std::string_view::npos) {
      std::string relay = origin + p.substr(0, h);
      if (relay == kFormerDefaultRelay) relay = std::string(kDefaultRelay);
      return refuse(fmt::format(
          "that is a machine's address on the relay, for a paired device to open; the relay's "
          "own address is {}",
          relay));
    }
  }
  std::string out = origin + p;
  // Compared after lower-casing and trimming, so capitals or a final slash in the former address
  // still match. With a path added it is left alone.
  if (out == kFormerDefaultRelay) return std::string(kDefaultRelay);
  return out;
}

bool SameRelay(std::string_view a, std::string_view b) {
  auto na = CheckRelay(a);
  auto nb = CheckRelay(b);
  std::string x = na ? *na : std::string(a);
  std::string y = nb ? *nb : std::string(b);
  return x == y;
}

}  // namespace quillmoor::remote

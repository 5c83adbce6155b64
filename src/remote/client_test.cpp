#include "remote/client.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdlib>

#include "base/errorlog.h"
#include "base/json.h"
#include "remote/relay_http.h"
#include "remote/tls_standin_test.h"
#include "testsupport/relay_standin.h"
#include "testsupport/temp_state.h"

namespace quillmoor::remote {
namespace {

using testsupport::HttpStandin;
using testsupport::RelayStandin;
using namespace std::chrono_literals;

// A client of the stand-in with a credential the stand-in knows.
Client enrolled(RelayStandin& relay, base::Clock* clock = nullptr) {
  auto reg = Register({}, Client{.Relay = relay.URL()}, {.name = "desk"});
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
  // failure the token below is empty and the test goes on.
  EXPECT_TRUE(reg) << reg.error().Text();
  return Client{
      .Relay = relay.URL(), .Token = reg ? reg->token : "", .Version = "v0.8.2", .clock = clock};
}

TEST(ClientTest, RelayRefusalsReadAsTheirWords) {
  struct Case {
    int status;
    std::string body, text;
    bool revoked;
  };
  // The 409 row shows what cleaning does: the line feed and the escape byte go, "[2J" stays as
  // harmless text, and the blank at the end is trimmed. In the last row nothing is left of the
  // words, so the status is spelled out instead. The two 401 rows differ only in having words, and
  // only the one with words counts as a revocation.
  std::vector<Case> cases = {
      {404, "", "the relay answered 404 Not Found; is that a Quillmoor relay's address?", false},
      {404, R"({"error":"no such device"})", "the relay said: no such device", false},
      {409, "{\"error\":\"bad\\nline\\u001b[2J here \"}", "the relay said: badline[2J here", false},
      {401, R"({"error":"gone"})", "the relay said: gone", true},
      {403, R"({"error":"not yours"})", "the relay said: not yours", true},
      {401, "", "the relay answered 401 Unauthorized", false},
      {502, "<html>bad gateway</html>", "the relay answered 502 Bad Gateway", false},
      {500, R"({"error":"\u200b\u202e"})", "the relay answered 500 Internal Server Error", false},
  };
  RelayStandin relay;
  Client c = enrolled(relay);
  for (const auto& cs : cases) {
    relay.Inject("GET /api/v1/host/devices", {.status = cs.status, .body = cs.body});
    auto r = c.Devices({});
    ASSERT_FALSE(r) << cs.status;
    EXPECT_EQ(r.error().Text(), cs.text);
    EXPECT_EQ(IsRevoked(r.error()), cs.revoked) << cs.text;
    // The status has to survive the trip through the error's text and back.
    auto api = AsAPIError(r.error());
    ASSERT_TRUE(api);
    EXPECT_EQ(api->Status, cs.status);
  }
}

TEST(ClientTest, RevokedReasonAddsOnlyOtherWords) {
  const std::string base =
      "this machine is no longer paired with the relay. It may have been removed from another "
      "device, or its account may have been deleted";
  EXPECT_EQ(
      RevokedReason(APIError{401, "this desktop is no longer registered with the relay"}.Err()),
      base);
  EXPECT_EQ(RevokedReason(APIError{401, "account deleted"}.Err()), base + " (account deleted)");
  EXPECT_EQ(RevokedReason(APIError{401, ""}.Err()), base);
  // An error that is not from the relay gives the bare sentence; the function does not itself ask
  // whether the error is a revocation.
  EXPECT_EQ(RevokedReason(base::Error::New("other")), base);
  // A wrapped refusal is still recognised.
  EXPECT_TRUE(IsRevoked(base::Errorf("list devices: {}", APIError{403, "no"}.Err())));
}

TEST(ClientTest, SendsCredentialVersionAndJSON) {
  RelayStandin relay;
  Client c = enrolled(relay);
  ASSERT_TRUE(c.RenameHost({}, "studio"));
  // Held in a variable of its own, so that the reference r into it stays valid.
  auto reqs = relay.http().Requests();
  const auto& r = reqs.back();
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.target, "/api/v1/host");
  EXPECT_EQ(r.Header("Authorization"), "Bearer " + c.Token);
  EXPECT_EQ(r.Header("Quillmoor-Version"), "v0.8.2");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"name":"studio"})");
  // A credential a call carried is masked in error.log from then on.
  EXPECT_EQ(base::MaskLogSecrets("token " + c.Token), "token …");
  // Before enrolment no credential and, without a version, no version header.
  EXPECT_EQ(reqs.front().Header("Authorization"), "");
  // The front request is the registration made by enrolled(), whose client had neither a token nor
  // a version.
  EXPECT_EQ(reqs.front().Header("Quillmoor-Version"), "");
}

TEST(ClientTest, RedirectIsRefusedAndTheCredentialStaysHome) {
  RelayStandin relay;
  HttpStandin elsewhere;
  // Answers whatever it is asked, so a client that followed the redirect would succeed there and
  // be counted.
  elsewhere.SetHandler([](const HttpStandin::Request&) { return HttpStandin::Response{}; });
  Client c = enrolled(relay);
  for (int status : {301, 302, 307, 308}) {
    relay.Inject("GET /api/v1/host/devices",
                 {.status = status, .headers = {{"Location", elsewhere.URL() + "/steal"}}});
    auto r = c.Devices({});
    ASSERT_FALSE(r);
    // The path "/steal" must not appear, as only scheme, host and port of the target are named.
    EXPECT_EQ(r.error().Text(), "reach the relay at " + relay.URL() +
                                    ": it answered with a redirect to " + elsewhere.URL() +
                                    ", which is not followed with this machine's token");
  }
  // No request at all arrived, and so no token either.
  EXPECT_EQ(elsewhere.Count(), 0u);
}

TEST(ClientTest, EmptyAnswersWhereOneIsNeeded) {
  RelayStandin relay;
  Client c = enrolled(relay);
  // A good status with no body leaves the answer null, which has to end in a sentence about the
  // missing code.
  relay.Inject("POST /api/v1/host/pairings", {.status = 200});
  auto p = c.Pair({}, "device");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "the relay sent back no pairing code");
  // An empty object decodes without error, so it is the check for host and token that refuses it.
  relay.SetRegisterBody("{}");
  auto g = Register({}, Client{.Relay = relay.URL()}, {.name = "x"});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(),
            "the relay accepted the registration but sent back no host or no token");
}

TEST(ClientTest, RelayTimesMoveOntoThisMachinesClock) {
  // Relay and client share one clock that does not run by itself, so the shift is exactly the skew
  // set below.
  base::FakeClock clock;
  RelayStandin relay(&clock);
  // The relay's Date is now two minutes behind, and its times must come out 120 s later: 12:10 as
  // 12:12, and 10:00 as 10:02.
  relay.SetSkew(120s);
  relay.SetPairing("qmp_\u202ecode\n", "https://relay.test/pair#qmp_x\t", "2030-01-01T12:10:00Z");
  // The id hides a zero-width space and the name a terminal title sequence; the empty last text
  // stands for a device that was never seen.
  relay.AddDevice({"d\u200b1", "Phone\x1b]0;x\x07", "2030-01-01T10:00:00Z", ""});
  Client c = enrolled(relay, &clock);
  auto p = c.Pair({}, "device");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(base::FormatRFC3339(p->expiresAt.UTC()), "2030-01-01T12:12:00Z");
  EXPECT_EQ(p->code, "qmp_code");
  EXPECT_EQ(p->url, "https://relay.test/pair#qmp_x");
  EXPECT_EQ(relay.http().Requests().back().body, R"({"kind":"device"})");
  auto r = c.Devices({});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->devices.size(), 1u);
  EXPECT_EQ(r->devices[0].id, "d1");
  // Only the control bytes are taken out, and the visible rest of the sequence stays.
  EXPECT_EQ(r->devices[0].name, "Phone]0;x");
  EXPECT_EQ(base::FormatRFC3339(r->devices[0].created.UTC()), "2030-01-01T10:02:00Z");
  // Zero and not two minutes past zero, because Apply leaves the zero time alone.
  EXPECT_TRUE(r->devices[0].lastSeen.IsZero());
  // A Date that does not parse leaves the times as sent.
  relay.Inject("POST /api/v1/host/pairings",
               {.status = 200,
                .headers = {{"Date", "yesterday"}},
                .body = R"({"code":"qmp_1","url":"https://relay.test/pair#qmp_1","expiresAt":"2030-01-01T12:10:00Z"})"});
  p = c.Pair({}, "host");
  ASSERT_TRUE(p);
  // The 120 s from the earlier call must not linger: each Pair starts a new ClockShift at zero,
  // and an unreadable Date leaves it there.
  EXPECT_EQ(base::FormatRFC3339(p->expiresAt.UTC()), "2030-01-01T12:10:00Z");
}

TEST(ClientTest, OnlyHTTPSLinksFromTheRelayAreKept) {
  RelayStandin relay;
  Client c = enrolled(relay);
  // Even plain HTTP to this machine is refused for links. The last one has the right scheme but
  // names no host.
  for (std::string link : {"http://127.0.0.1:8080/pair#qmp_x", "javascript:alert(1)",
                           "file:///etc/passwd", "https:///pair"}) {
    base::Json body = {{"code", "qmp_x"}, {"url", link}, {"expiresAt", "2030-01-01T00:00:00Z"}};
    relay.Inject("POST /api/v1/host/pairings", {.status = 200, .body = base::MarshalCompact(body)});
    auto p = c.Pair({}, "device");
    ASSERT_FALSE(p) << link;
    EXPECT_EQ(p.error().Text(),
              "the relay sent back a pairing link that is not an https:// "
              "address (" +
                  base::Quote(link) + "), so it is not shown");
  }
  // The second host has a plain HTTP link. Unlike a pairing, this does not fail the call: the host
  // stays in the list and only its link is emptied.
  relay.Inject("GET /api/v1/host/devices", {.status = 200, .body = R"({"devices":[],"hosts":[
                  {"id":"h1","name":"studio","online":true,"self":true,"url":"https://relay.test/h/h1"},
                  {"id":"h2","name":"lab","url":"http://127.0.0.1:9/h/h2"}]})"});
  auto r = c.Devices({});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->hosts.size(), 2u);
  EXPECT_EQ(r->hosts[0].url, "https://relay.test/h/h1");
  EXPECT_TRUE(r->hosts[0].online);
  EXPECT_TRUE(r->hosts[0].self);
  EXPECT_EQ(r->hosts[1].url, "");
  EXPECT_EQ(r->hosts[1].name, "lab");
}

TEST(ClientTest, DeviceIdsAreCheckedAndEscaped) {
  RelayStandin relay;
  Client c = enrolled(relay);
  // The count already includes the registration, so it is compared with itself later and not with
  // zero.
  size_t before = relay.http().Count();
  auto st = c.Revoke({}, "qmd_abc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "that is one of the relay's codes or credentials, not a device's id; `quillmoor remote "
            "devices` lists the ids");
  // The blank in front must not hide the credential from the check.
  EXPECT_FALSE(c.RenameDevice({}, " qmh_x", "n"));
  // Both refusals happened before anything was sent.
  EXPECT_EQ(relay.http().Count(), before);
  ASSERT_TRUE(c.Revoke({}, "a/b c"));
  // Slash and blank are escaped, so the id stays a single segment of the path.
  EXPECT_EQ(relay.http().Requests().back().target, "/api/v1/host/devices/a%2Fb%20c");
  ASSERT_TRUE(c.RenameDevice({}, "d1", "Phone"));
  EXPECT_EQ(relay.http().Requests().back().method, "PATCH");
}

TEST(ClientTest, AnswersAreCutAtOneMebibyte) {
  RelayStandin relay;
  Client c = enrolled(relay);
  // The text around the padding takes 23 bytes, so the body is 23 bytes over 1 MiB and the cut
  // removes the closing quote and brace.
  std::string big = R"({"devices":[],"pad":")" + std::string(1 << 20, 'x') + "\"}";
  relay.Inject("GET /api/v1/host/devices", {.status = 200, .body = big});
  auto r = c.Devices({});
  ASSERT_FALSE(r);
  // The reason in the brackets comes from the JSON parser, so only the words before and after it
  // are compared.
  EXPECT_TRUE(r.error().Text().starts_with("the relay's answer did not make sense ("))
      << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with("); is " + relay.URL() + " a Quillmoor relay?"));
  // A list of the wrong type is an error, whereas a missing one would count as empty.
  relay.Inject("GET /api/v1/host/devices", {.status = 200, .body = R"({"devices":"no"})"});
  EXPECT_FALSE(c.Devices({}));
}

TEST(ClientTest, AccountAndKeyEndpoints) {
  RelayStandin relay;
  Client c = enrolled(relay);
  // The line separator inside the address must be gone from the decoded email.
  relay.Inject("GET /api/v1/host/account",
               {.status = 200, .body = R"({"desktops":2,"devices":3,"email":"a***@x\u2028.y"})"});
  auto a = c.GetAccountPreview({});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->desktops, 2);
  EXPECT_EQ(a->devices, 3);
  EXPECT_EQ(a->email, "a***@x.y");
  relay.Inject("DELETE /api/v1/host/account",
               {.status = 200, .body = R"({"deleted":true,"desktops":0,"devices":3})"});
  auto d = c.DeleteAccount({});
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->deleted);
  // A 204 has no body, which is fine for a call that asks for no answer.
  relay.Inject("POST /api/v1/host/e2e-key", {.status = 204});
  ASSERT_TRUE(c.SetE2EKey({}, "KEY"));
  EXPECT_EQ(relay.http().Requests().back().body, R"({"publicKey":"KEY"})");
}

TEST(ProbeTest, Table) {
  RelayStandin relay;
  EXPECT_TRUE(Probe({}, relay.URL()));
  relay.Inject("GET /healthz", {.status = 503});
  auto st = Probe({}, relay.URL());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "it answered 503 Service Unavailable, which is not what a Quillmoor relay answers");
  relay.Inject("GET /healthz",
               {.status = 302, .headers = {{"Location", "https://other.example:8443/x"}}});
  st = Probe({}, relay.URL());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "it answered with a redirect to https://other.example:8443; if that is the relay's "
            "address, give that instead");
  EXPECT_EQ(relay.http().Requests().back().Header("Authorization"), "");
  // Refused by the check of the typed address, so the credential is not looked up as a host name.
  st = Probe({}, "qmh_token");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("that is one of the relay's codes"));
  testsupport::SilentRelay silent;
  // The short limit keeps the test quick and has to show up in the sentence.
  st = Probe({}, silent.URL(), 300ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no answer within 300ms");
  int closed = testsupport::ClosedLoopbackPort();
  st = Probe({}, "http://127.0.0.1:" + std::to_string(closed));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "nothing is answering there (the connection was refused); check the address, and "
            "that the relay is running");
}

// The transport's failures, each told apart.
class TransportTest : public ::testing::Test {
 protected:
  testsupport::TempState state;
  // Gives the error's text, or an empty string if the call succeeds, which then matches none of
  // the expected sentences. Unregister serves because it needs no answer decoded.
  std::string Fail(const std::string& relay, std::chrono::milliseconds limit = 5s,
                   Context ctx = {}) {
    Client c{.Relay = relay, .Token = "qmh_secret", .Limit = limit};
    auto st = c.Unregister(ctx);
    return st ? "" : st.error().Text();
  }
};

TEST_F(TransportTest, Failures) {
  TlsStandin tls(state.root());
  // A certificate file set by whoever runs the tests could change which certificates are trusted.
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(Fail(tls.URL()),
            "reach the relay at " + tls.URL() +
                ": its certificate is not one this machine trusts (self-signed certificate)");

  PlainStandin plain;
  // Speaks TLS to a port that answers in plain HTTP.
  std::string on_tls_port = "https://127.0.0.1:" + std::to_string(plain.Port());
  EXPECT_EQ(Fail(on_tls_port),
            "reach the relay at " + on_tls_port +
                ": it answers in plain HTTP, not HTTPS; a relay off this machine has to be "
                "reached over TLS, and one on this machine can be given as http://");

  std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
  EXPECT_EQ(Fail(closed), "reach the relay at " + closed +
                              ": nothing is answering there (the connection was refused); check "
                              "the address, and that the relay is running");

  testsupport::SilentRelay silent;
  EXPECT_EQ(Fail(silent.URL(), 250ms),
            "reach the relay at " + silent.URL() + ": no answer within 250ms");

  // A stop ends the call at once, as the cancellation itself.
  std::stop_source stop;
  // Stopped before the call begins, so the result does not depend on timing. The silent relay
  // would otherwise hold the call until the 20 s limit and give a deadline error instead.
  stop.request_stop();
  auto c = Client{.Relay = silent.URL()}.Unregister({.stop = stop.get_token()});
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::kErrCanceled));
}

TEST_F(TransportTest, TrustedCertificateIsUsed) {
  TlsStandin tls(state.root());
  setenv("SSL_CERT_FILE", tls.CertFile().c_str(), 1);
  auto st = Probe({}, tls.URL());
  // Unset before the check, so the setting does not reach later tests.
  unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(st) << st.error().Text();
}

TEST_F(TransportTest, ProxyFromTheEnvironmentCarriesTheTunnel) {
  TlsStandin tls(state.root());
  ConnectProxy proxy(std::stoi(tls.URL().substr(tls.URL().rfind(':') + 1)));
  setenv("SSL_CERT_FILE", tls.CertFile().c_str(), 1);
  std::string with_login = "http://me:pw@" + proxy.URL().substr(7);
  setenv("HTTPS_PROXY", with_login.c_str(), 1);
  auto st = Probe({}, "https://relay.test");
  // The second probe uses a proxy port where nothing listens. Its error must speak of the proxy,
  // since the relay was never reached.
  std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
  setenv("HTTPS_PROXY", closed.c_str(), 1);
  auto unreached = Probe({}, "https://relay.test");
  // Both variables go before the ASSERT lines, which leave the test at once on failure and would
  // skip the clean-up.
  unsetenv("HTTPS_PROXY");
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(st) << st.error().Text();
  auto heads = proxy.Heads();
  // Just one, as the second probe went to the closed port.
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("CONNECT relay.test:443 HTTP/1.1\r\n")) << heads[0];
  // The login from the proxy's address is sent to the proxy in the CONNECT request.
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic bWU6cHc="), std::string::npos) << heads[0];
  ASSERT_FALSE(unreached);
  EXPECT_TRUE(unreached.error().Text().starts_with("the proxy 127.0.0.1:"))
      << unreached.error().Text();
  EXPECT_NE(unreached.error().Text().find("could not be reached"), std::string::npos);
}

TEST(TransportWordsTest, NameLookups) {
  struct Case {
    int eai;
    std::string text;
  };
  // The resolver's codes are fed in directly, so no real lookup takes place. Two of them mean that
  // the name has no address and share a sentence; EAI_AGAIN is a passing failure and reads as a
  // lookup that took too long.
  std::vector<Case> cases = {
      {EAI_NONAME,
       "relay.example could not be found; check the address, and that this machine is "
       "online"},
      {EAI_NODATA,
       "relay.example could not be found; check the address, and that this machine is "
       "online"},
      {EAI_AGAIN, "looking up relay.example took too long; check that this machine is online"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transportError(lookupError("relay.example", "relay.example", c.eai)).Text(), c.text);
  }
  // An error of no known kind comes back with its text unchanged.
  EXPECT_EQ(transportError(base::Error::New("other")).Text(), "other");
}

}  // namespace
}  // namespace quillmoor::remote

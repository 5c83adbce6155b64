#include "remote/enrol.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <future>

#include "base/fs.h"
#include "testsupport/relay_standin.h"
#include "testsupport/temp_state.h"

namespace quillmoor::remote {
namespace {

using testsupport::RelayStandin;
using namespace std::chrono_literals;

// The members are built in this order and destroyed in reverse, so the state directory outlives
// the relay. opts leaves the clock null, so operations run on the machine's clock unless a test
// sets its own.
class EnrolTest : public ::testing::Test {
 protected:
  testsupport::TempState state;
  RelayStandin relay;
  EnrolOptions opts{.Version = "v0.8.2"};

  std::string File() { return state.StateDir() + "/remote.json"; }
  // Load can fail or find no enrolment, and both fail the test here. The empty Config returned
  // then lets the caller's comparisons go on without dereferencing nothing.
  Config Stored() {
    auto c = Load();
    EXPECT_TRUE(c && c->has_value());
    return c && *c ? **c : Config{};
  }
  // A key is the method and path together, such as "POST /api/v1/hosts", and must match in full.
  size_t Count(RelayStandin& r, const std::string& key) {
    auto k = r.Keys();
    return std::count(k.begin(), k.end(), key);
  }
  // A request that names no relay gets the fixture's. The check is an EXPECT because an ASSERT
  // cannot be used in a function that returns a value.
  Enabled EnableFresh(EnableRequest req = {}) {
    if (req.Relay.empty()) req.Relay = relay.URL();
    auto e = Enable({}, opts, req);
    EXPECT_TRUE(e) << e.error().Text();
    return e ? *e : Enabled{};
  }
};

// This machine has no enrolment, so the Move half also shows that codes are checked before Move
// looks for one: otherwise it would answer that remote access is not enabled.
TEST(EnrolCodesTest, CodesInTheWrongPlaceAreRefused) {
  struct Case {
    EnableRequest req;
    std::string text;
  };
  const std::string cred =
      "that is a credential, not a code to join or register with, and it is not for passing on; "
      "a machine joins another's account with a code `quillmoor remote pair -desktop` prints";
  // The kind of code is told by its prefix after blanks are trimmed: " qmi_abc" as a join code is
  // still recognised as an invitation. The name is checked as well as the two code fields.
  std::vector<Case> cases = {
      {{.Join = "https://relay.example/pair#qmp_x"},
       "that is a pairing link, for a phone or browser to open; a machine joins another's "
       "account with a code made for that, which `quillmoor remote pair -desktop` prints"},
      {{.Join = " qmi_abc"},
       "that is an invitation, not a join code; give it as the invitation code instead"},
      {{.Invite = "qmp_abc"},
       "that is a join code, not an invitation; give it as the join code instead"},
      {{.Join = "qmh_abc"}, cred},
      {{.Invite = "qmd_abc"}, cred},
      {{.Name = "qmp_abc"},
       "that is one of the relay's codes, not a name; the name is what this machine is called "
       "on your devices"},
  };
  testsupport::TempState state;
  RelayStandin relay;
  for (auto& c : cases) {
    c.req.Relay = relay.URL();
    auto e = Enable({}, {}, c.req);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), c.text);
    c.req.Relay = "https://other.example";
    auto m = Move({}, {}, nullptr, c.req);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), c.text);
  }
  // Enable was pointed at this relay, so a count of zero shows that it refused before sending
  // anything.
  EXPECT_EQ(relay.http().Count(), 0u);
  EXPECT_TRUE(checkCodes({.Name = "studio", .Join = "qmp_ok", .Invite = "qmi_ok"}));
}

TEST(EnrolNamesTest, Table) {
  // The buffer is zeroed and gethostname is given one byte less than its size, so the last byte
  // stays NUL even if the name is cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, sizeof buf - 1);
  std::string host = cleanName(hostName(buf));
  if (host.empty()) host = "Desktop";
  struct Case {
    std::string name, fallback, out;
  };
  // A name is cleaned before it is judged empty, then the fallback is tried the same way, then the
  // host name. Control characters, including the two-byte U+0085, and the invalid byte 0xff are
  // dropped. In the last case the cut at 64 characters falls just after a blank (63 letters and
  // one space), which is trimmed again, leaving 63.
  std::vector<Case> cases = {
      {std::string(70, 'a'), "", std::string(64, 'a')},
      {"  studio  ", "", "studio"},
      {"\x01\x02\x7f\xc2\x85", "", host},
      {"st\x1b"
       "ud\xffio",
       "", "studio"},
      {"", "old name", "old name"},
      {"\t", "\n", host},
      {std::string(63, 'b') + "  c", "", std::string(63, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(enrolName(c.name, c.fallback), c.out) << c.name;
  // The .local suffix is dropped whatever its case, but not when nothing would be left in front of
  // it.
  EXPECT_EQ(hostName("studio.local"), "studio");
  EXPECT_EQ(hostName("Studio.LOCAL"), "Studio");
  EXPECT_EQ(hostName(".local"), ".local");
  EXPECT_EQ(hostName("a.local"), "a");
  EXPECT_EQ(*CheckName("  Phone \x07"), "Phone");
  // Where enrolName falls back to another name, CheckName refuses one that is empty after
  // cleaning.
  EXPECT_EQ(CheckName("\x01").error().Text(), "a name is needed, and that one is empty");
  EXPECT_EQ(CheckName("qmd_x").error().Text(),
            "that is one of the relay's codes, not a name; the name is what it is called on your "
            "devices");
}

TEST_F(EnrolTest, EnableRegistersOnceAndThenSaysSo) {
  Enabled e = EnableFresh({.Name = "studio"});
  EXPECT_FALSE(e.reenrolled);
  Config c = Stored();
  EXPECT_EQ(c.Relay, relay.URL());
  EXPECT_EQ(c.HostID, "h1");
  EXPECT_EQ(c.AccountID, "a1");
  EXPECT_EQ(c.Token, "qmh_token1");
  EXPECT_EQ(c.Name, "studio");
  EXPECT_FALSE(c.Disabled);
  struct stat st {};
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  // The file holds the relay credential, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto hosts = relay.http().Requests();
  // Registering is the last request Enable sends. Its body has no field for the codes that were
  // not given, and it carries no Authorization because the machine has no credential yet.
  EXPECT_EQ(hosts.back().body, R"({"name":"studio"})");
  EXPECT_EQ(hosts.back().Header("Quillmoor-Version"), "v0.8.2");
  EXPECT_EQ(hosts.back().Header("Authorization"), "");

  // The request names no relay, so the stored one is asked. It still accepts the token, which
  // gives the short refusal without a reason and no second registration.
  auto again = Enable({}, opts, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsAlreadyEnabled(again.error()));
  EXPECT_EQ(again.error().Text(), "Quillmoor Remote is already enabled, with " + relay.URL());
  EXPECT_EQ(Count(relay, "POST /api/v1/hosts"), 1u);
}

TEST_F(EnrolTest, AnUnreachableRelayNeverCountsAsRevoked) {
  std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
  // Saving the enrolment directly avoids needing a relay that answers first. Nothing listens on
  // the closed port, so the check cannot tell whether the credential holds, and the token must
  // survive.
  ASSERT_TRUE(Save({.Relay = closed, .HostID = "h", .Token = "qmh_x"}));
  auto e = Enable({}, opts, {});
  ASSERT_FALSE(e);
  EXPECT_TRUE(IsAlreadyEnabled(e.error()));
  EXPECT_TRUE(e.error().Text().starts_with("Quillmoor Remote is already enabled with " + closed +
                                           ", which could not be asked whether it still is "
                                           "(reach the relay at "))
      << e.error().Text();
  EXPECT_EQ(Stored().Token, "qmh_x");
}

TEST_F(EnrolTest, ARevokedCredentialIsReplacedOnTheSameRelay) {
  EnableFresh({.Name = "studio"});
  // From here the relay rejects the stored token, the one answer that lets Enable replace an
  // enrolment. The empty request then registers on the relay the old enrolment named.
  relay.Forget("qmh_token1");
  auto e = Enable({}, opts, {});
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_TRUE(e->reenrolled);
  EXPECT_EQ(e->config.Relay, relay.URL());
  EXPECT_EQ(Stored().Token, "qmh_token2");
}

TEST_F(EnrolTest, ATurnedOffEnrolmentResumesOrRefusesChanges) {
  EnableFresh({.Name = "studio"});
  Changed d = Disable();
  EXPECT_TRUE(d.had);
  EXPECT_FALSE(d.err);
  EXPECT_TRUE(Stored().Disabled);
  d = Disable();  // twice: nothing changes, and there is an enrolment
  EXPECT_TRUE(d.had);
  EXPECT_FALSE(d.err);

  const std::string head =
      "Quillmoor Remote is turned off here but this machine is still enrolled with " + relay.URL() +
      ", and ";
  struct Case {
    EnableRequest req;
    std::string what;
  };
  // Each request asks for one thing that resuming would silently ignore, so it is refused with
  // that thing named and the enrolment stays off.
  std::vector<Case> cases = {
      {{.Name = "other"}, "a different name (`quillmoor remote rename` changes it)"},
      {{.Join = "qmp_j"}, "a join code"},
      {{.Invite = "qmi_i"}, "an invitation code"},
      {{.Relay = "https://other.example"}, "naming another relay"},
  };
  for (const auto& c : cases) {
    auto e = Enable({}, opts, c.req);
    ASSERT_FALSE(e);
    EXPECT_TRUE(IsDisabledEnrolment(e.error()));
    EXPECT_TRUE(e.error().Text().starts_with(head + c.what + " would not change that; turn it on"))
        << e.error().Text();
  }
  // The name is compared after cleaning, so " studio " matches the stored "studio" and does not
  // count as a change.
  auto e = Enable({}, opts, {.Name = " studio "});
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_FALSE(e->reenrolled);
  EXPECT_FALSE(Stored().Disabled);
  EXPECT_EQ(Stored().Token, "qmh_token1");
  // Both counts are still those of the first Enable: resuming keeps the token and neither
  // registers nor starts an email verification.
  EXPECT_EQ(Count(relay, "POST /api/v1/hosts"), 1u);
  EXPECT_EQ(Count(relay, "POST /api/v1/register/start"), 1u);
}

TEST_F(EnrolTest, EmailVerificationBeforeRegisteringAndJoining) {
  base::FakeClock clock;
  RelayStandin vrelay(&clock);
  vrelay.SetVerify({.on = true, .matchCode = "ABCD1234"});
  opts.clock = &clock;
  // The callback fills this on the worker thread. It is read only after run.get() returns, which
  // orders the two threads, so it needs no lock.
  std::vector<VerifyEvent> events;
  auto run = std::async(std::launch::async, [&] {
    return Enable({}, opts, {.Relay = vrelay.URL(), .OnVerify = [&](const VerifyEvent& e) {
                               events.push_back(e);
                             }});
  });
  // Enable must already be asleep on the fake clock before time moves. Advancing earlier would
  // pass before the sleep began, and the poll would then wait for good.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(2s);
  auto e = run.get();
  ASSERT_TRUE(e) << e.error().Text();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].Done);
  auto reqs = vrelay.http().Requests();
  // The code earned by the verification travels in the registration body, which is how the relay
  // knows the address was confirmed.
  EXPECT_NE(reqs.back().body.find(R"("verificationCode":"qmr_1")"), std::string::npos)
      << reqs.back().body;
  // Without this the next Enable would find the enrolment just made and refuse as already enabled.
  ASSERT_TRUE(Clear());

  // A join code goes without the email check, and the caller hears it joined.
  std::optional<Registration> joined;
  auto j =
      Enable({}, opts,
             {.Relay = vrelay.URL(), .Join = " qmp_join ", .OnJoined = [&](const Registration& r) {
                joined = r;
              }});
  // The refused registration saved nothing, so the next Enable can start without another Clear.
  ASSERT_FALSE(j) << "the verifying relay refuses a registration without a code";
  RelayStandin open;
  j = Enable({}, opts,
             {.Relay = open.URL(), .Join = " qmp_join ", .OnJoined = [&](const Registration& r) {
                joined = r;
              }});
  ASSERT_TRUE(j) << j.error().Text();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->desktops, 2);
  EXPECT_EQ(Count(open, "POST /api/v1/register/start"), 0u);
  EXPECT_NE(open.http().Requests().back().body.find(R"("join":"qmp_join")"), std::string::npos);
}

TEST_F(EnrolTest, ARegistrationThatCannotBeSavedIsUndone) {
  // remote.json turns into a folder while the relay registers the machine.
  relay.Before("POST /api/v1/hosts", [this] { ASSERT_TRUE(base::MkdirAll(File() + "/x", 0700)); });
  auto e = Enable({}, opts, {.Relay = relay.URL()});
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Text().starts_with("write remote.json: ")) << e.error().Text();
  // The undo is signed with the token just issued, since that is the registration to take back;
  // the relay ends up with no tokens.
  auto reqs = relay.http().Requests();
  EXPECT_EQ(reqs.back().method, "DELETE");
  EXPECT_EQ(reqs.back().target, "/api/v1/host");
  EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer qmh_token1");
  EXPECT_TRUE(relay.Tokens().empty());
}

TEST_F(EnrolTest, MoveKeepsTheOldEnrolmentUntilTheNewOneAnswers) {
  EnableFresh({.Name = "studio"});
  // Blanks and a trailing slash are removed before the comparison, so this is the relay the
  // machine is already on.
  auto same = Move({}, opts, nullptr, {.Relay = " " + relay.URL() + "/ "});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Text(),
            "this machine is already on that relay, so there is nowhere to move it");
  EXPECT_EQ(Move({}, opts, nullptr, {}).error().Text(), "name the relay to move this machine to");

  RelayStandin mute;
  // Registration on this relay succeeds, but the first request made with the new token gets a 503.
  // Move must then withdraw the new registration and leave the old enrolment in place.
  mute.Inject("GET /api/v1/host/devices", {.status = 503});
  auto m = Move({}, opts, nullptr, {.Relay = mute.URL()});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), mute.URL() +
                                  " took this machine but then did not answer for it (the relay "
                                  "answered 503 Service Unavailable); nothing has changed, and it "
                                  "is still on " +
                                  relay.URL());
  EXPECT_TRUE(mute.Tokens().empty()) << "the new relay was told to forget it";
  EXPECT_EQ(Stored().Relay, relay.URL());

  RelayStandin next;
  // By the time the old relay fails, the move is saved, so its 500 comes back as a warning and not
  // as an error.
  relay.Inject("DELETE /api/v1/host", {.status = 500});
  size_t old_requests_at_save = 0;
  m = Move({}, opts, [&] { old_requests_at_save = Count(relay, "DELETE /api/v1/host"); },
           {.Relay = next.URL()});
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(old_requests_at_save, 0u) << "the new enrolment is saved before the old relay is told";
  EXPECT_EQ(m->warning.Text(), "the relay answered 500 Internal Server Error");
  // The request gave no name, so the one from the old enrolment goes along.
  EXPECT_EQ(m->config.Name, "studio");
  EXPECT_EQ(Stored().Relay, next.URL());
  EXPECT_EQ(Stored().Token, "qmh_token1");  // the new relay's first machine
  EXPECT_EQ(Count(relay, "DELETE /api/v1/host"), 1u);

  ASSERT_TRUE(Clear());
  EXPECT_EQ(Move({}, opts, nullptr, {.Relay = next.URL()}).error().Text(),
            "Quillmoor Remote is not enabled on this machine; turn it on from Quillmoor Remote… in "
            "the command palette, or with `quillmoor remote enable`");
}

TEST_F(EnrolTest, RenameTellsTheRelayFirst) {
  EnableFresh({.Name = "studio"});
  // Renaming works on an enrolment that is turned off and must not turn it on.
  Disable();
  auto r = Rename({}, opts, "  desk two ");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Stored().Name, "desk two");
  EXPECT_TRUE(Stored().Disabled);
  EXPECT_EQ(relay.http().Requests().back().body, R"({"name":"desk two"})");
  relay.Inject("PATCH /api/v1/host", {.status = 409, .body = R"({"error":"name taken"})"});
  r = Rename({}, opts, "three");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the relay said: name taken");
  // The relay is asked before the file is written, so a refusal leaves the old name stored.
  EXPECT_EQ(Stored().Name, "desk two");
}

TEST_F(EnrolTest, RemoveWithAndWithoutForce) {
  // With nothing enrolled, Remove succeeds with or without force, and had tells the caller there
  // was nothing to remove.
  Changed r = Remove({}, opts, false);
  EXPECT_FALSE(r.had);
  EXPECT_FALSE(r.err);
  r = Remove({}, opts, true);
  EXPECT_FALSE(r.had);
  EXPECT_FALSE(r.err);

  std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
  ASSERT_TRUE(Save({.Relay = closed, .HostID = "h", .Token = "qmh_x"}));
  r = Remove({}, opts, false);
  EXPECT_TRUE(r.had);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(IsRelayUntold(r.err));
  EXPECT_TRUE(r.err.Text().starts_with("could not tell the relay (reach the relay at " + closed))
      << r.err.Text();
  EXPECT_TRUE(base::ReadFile(File()));
  // Force turns the same failure into a warning and deletes the file anyway.
  r = Remove({}, opts, true);
  EXPECT_TRUE(r.had);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.warning.Text().starts_with("reach the relay at " + closed)) << r.warning.Text();
  EXPECT_FALSE(base::ReadFile(File()));

  // A relay that already forgot the machine counts as told.
  EnableFresh();
  relay.Forget("qmh_token1");
  r = Remove({}, opts, false);
  EXPECT_TRUE(r.had);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.warning);
  EXPECT_FALSE(base::ReadFile(File()));

  // A damaged file goes only with force.
  ASSERT_TRUE(base::WriteFile(File(), "{"));
  // "{" cannot be parsed, so there is no telling which relay to inform. It still counts as an
  // enrolment, so had is true even when the removal is refused.
  r = Remove({}, opts, false);
  EXPECT_TRUE(r.had);
  EXPECT_TRUE(r.err);
  r = Remove({}, opts, true);
  EXPECT_TRUE(r.had);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(base::ReadFile(File()));
}

}  // namespace
}  // namespace quillmoor::remote

/*
 * Checks the enrolment file and the address rules through the public functions, comparing refusals
 * by their text, so rewording a message means changing it here too. The ConfigTest cases share a
 * fixture that supplies a temporary state directory and can plant raw text for Load to read.
 * CheckRelay is driven by a table of inputs with either an expected result or an expected refusal.
 * The RelayURL test changes an environment variable, so the order of its steps matters.
 */
#include "remote/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/errorlog.h"
#include "base/fs.h"
#include "testsupport/temp_state.h"

namespace quillmoor::remote {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  testsupport::TempState state;
  std::string File() { return state.StateDir() + "/remote.json"; }
  // Puts a good file through Save, then replaces its contents, so Load can meet text that Save
  // would not produce. A failed ASSERT in here ends only this helper, not the test that called it.
  void Write(const std::string& text) {
    ASSERT_TRUE(Save(Config{.Relay = "https://x", .HostID = "h", .Token = "qmh_t"}));
    ASSERT_TRUE(base::WriteFile(File(), text));
  }
};

TEST_F(ConfigTest, AbsentLoadsAsNotEnrolledAndClearIsNoError) {
  auto c = Load();
  ASSERT_TRUE(c) << c.error().Text();
  // Two layers are checked: the Result succeeded, and the optional inside it is empty.
  EXPECT_FALSE(c->has_value());
  EXPECT_TRUE(Clear());
}

TEST_F(ConfigTest, SavesInItsKeyOrderWithMode0600AndReadsBack) {
  Config cfg{.Relay = "https://relay.example",
             .HostID = "host1",
             .AccountID = "acct",
             .Token = "qmh_secret",
             .Name = "studio"};
  ASSERT_TRUE(Save(cfg));
  auto text = base::ReadFile(File());
  ASSERT_TRUE(text);
  // The exact text pins the key order, the two-space indent and the absence of a final newline.
  EXPECT_EQ(*text,
            "{\n  \"relay\": \"https://relay.example\",\n  \"hostId\": \"host1\",\n"
            "  \"accountId\": \"acct\",\n  \"token\": \"qmh_secret\",\n  \"name\": \"studio\",\n"
            "  \"enabled\": true\n}");
  struct stat st {};
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = Load();
  ASSERT_TRUE(back && back->has_value());
  // Compares every field, as the defaulted operator== does, so a new field that is not written and
  // read back fails here once cfg sets it.
  EXPECT_EQ(**back, cfg);
  // The token can never reach error.log.
  EXPECT_EQ(base::MaskLogSecrets("token qmh_secret here"), "token … here");

  // The second Save goes over the first file, and shows both departures from the form above: an
  // empty name leaves its key out, and Disabled turns into enabled false.
  cfg.Name.clear();
  cfg.Disabled = true;
  ASSERT_TRUE(Save(cfg));
  text = base::ReadFile(File());
  EXPECT_EQ(text->find("\"name\""), std::string::npos);
  EXPECT_NE(text->find("\"enabled\": false"), std::string::npos);
  ASSERT_TRUE(Clear());
  EXPECT_FALSE(base::ReadFile(File()));
}

TEST_F(ConfigTest, LoadTable) {
  struct Case {
    std::string text;
    std::string error;  // empty: loads
    bool disabled = false;
  };
  const std::string f = File();
  // The refusals cover text that does not parse, an object lacking the needed fields, and http or
  // ws to a host other than this machine. The entries that load include wss to a named host and a
  // relay that is no URL, which Load passes through unchecked.
  std::vector<Case> cases = {
      {"", f + " is not valid JSON ("},
      {"{}", f + " is missing the relay, the host or the token; delete it to start again"},
      {R"({"relay":"https://r","hostId":"h","token":"t","enabled":false})", "", true},
      {R"({"relay":"https://r","hostId":"h","token":"t","enabled":null,"x":1})", ""},
      {R"({"relay":"https://r","hostId":"h","token":"t"})", ""},
      {R"({"relay":"http://127.0.0.1:8080","hostId":"h","token":"t"})", ""},
      {R"({"relay":"http://localhost:8080","hostId":"h","token":"t"})", ""},
      {R"({"relay":"wss://relay.internal","hostId":"h","token":"t"})", ""},
      {R"({"relay":"http://relay.internal","hostId":"h","token":"t"})",
       f + " names a relay at relay.internal without TLS, which this machine's token would "
           "cross in the clear; put https:// in its place, or delete it to start again"},
      {R"({"relay":"ws://relay.internal:81","hostId":"h","token":"t"})",
       f + " names a relay at relay.internal:81 without TLS"},
      {R"({"relay":"::not a url","hostId":"h","token":"t"})", ""},
  };
  for (const auto& c : cases) {
    Write(c.text);
    auto r = Load();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->Disabled, c.disabled) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // Only the start is compared, so an entry can stop before the decoder's own wording, as the
      // one for empty text does after the opening bracket.
      EXPECT_EQ(r.error().Text().substr(0, c.error.size()), c.error) << r.error().Text();
    }
  }
  // Loaded without enabled, saved again: enabled is written as true.
  Write(R"({"relay":"https://r","hostId":"h","token":"t"})");
  // The first star opens the Result and the second the optional. The table has already loaded this
  // same text, so both hold a value.
  ASSERT_TRUE(Save(**Load()));
  EXPECT_NE(base::ReadFile(File())->find("\"enabled\": true"), std::string::npos);
}

TEST(CheckRelayTest, Table) {
  struct Case {
    std::string in, out, error;
  };
  const std::string def(kDefaultRelay);
  // An empty error marks an input that must be accepted. In the second entry the scheme and host
  // are lower-cased, 443 goes as the https default, and the slash is trimmed. The path /h/ is
  // trimmed to /h before the search for a machine's address, so nothing matches and it stays. The
  // refusal of a user and password keeps the capital in Relay.example, because that message uses
  // the host as typed.
  std::vector<Case> cases = {
      {"relay.example", "https://relay.example", ""},
      {"HTTPS://Relay.Example:443/", "https://relay.example", ""},
      {"https://relay.example:8443/base//", "https://relay.example:8443/base", ""},
      {"http://localhost:8080", "http://localhost:8080", ""},
      {"http://localhost:80", "http://localhost", ""},
      {"http://[::1]:9000/r", "http://[::1]:9000/r", ""},
      {"http://127.3.4.5", "http://127.3.4.5", ""},
      {"https://relay.example/h/abc/def", "https://relay.example/h/abc/def", ""},
      {"https://relay.example/h/", "https://relay.example/h", ""},
      {std::string(kFormerDefaultRelay) + "/", def, ""},
      {"https://relay.example/h/abc", "",
       "that is a machine's address on the relay, for a paired device to open; the relay's own "
       "address is https://relay.example"},
      {std::string(kFormerDefaultRelay) + "/h/xyz", "",
       "that is a machine's address on the relay, for a paired device to open; the relay's own "
       "address is " +
           def},
      {"https://relay.example/pair#qmp_abc", "",
       "that is a pairing link, to open on the phone or browser being paired; to add this "
       "machine to that account, run `quillmoor remote pair -desktop` on the other machine and "
       "give the code it prints as the join code here"},
      {"https://relay.example/pair#x", "",
       "a relay address has no query or fragment: \"https://relay.example/pair#x\""},
      {"https://relay.example/?a=1", "",
       "a relay address has no query or fragment: \"https://relay.example/?a=1\""},
      {"https://me:pw@Relay.example", "",
       "a relay address has no user or password in it; give it as https://Relay.example"},
      {" qmi_abc", "",
       "that is one of the relay's codes or credentials, not its address; a relay address "
       "looks like " +
           def},
      {"http://relay.internal:8080", "",
       "the relay at relay.internal:8080 would be reached without TLS; use https://"},
      {"wss://relay.example", "",
       "\"wss://relay.example\" is not a relay address; it should start https://"},
      {"ftp://x", "", "\"ftp://x\" is not a relay address; it should start https://"},
      {"relay example", "", "\"relay example\" is not a relay address; it should look like " + def},
      {"https://", "", "\"https://\" is not a relay address; it should look like " + def},
  };
  for (const auto& c : cases) {
    auto r = CheckRelay(c.in);
    if (c.error.empty()) {
      // The text after << is evaluated only when the assertion fails, so r.error() is asked for
      // only when there is an error.
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().Text(), c.error) << c.in;
    }
  }
}

TEST(CheckRelayTest, CodesLoopbackAndSameRelay) {
  EXPECT_TRUE(isRelayCode("  qmi_abc "));
  EXPECT_TRUE(isRelayCode("qmh_x"));
  // Code prefixes are matched by exact case, unlike localhost below.
  EXPECT_FALSE(isRelayCode("QMH_x"));
  EXPECT_FALSE(isRelayCode("relay.example"));
  for (auto h : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1"}) {
    EXPECT_TRUE(isLoopback(h)) << h;
  }
  // localhost.example shows that the name must match whole, not as a prefix, and the empty string
  // is neither a name nor an address.
  for (auto h : {"128.0.0.1", "localhost.example", "::2", "10.0.0.1", ""}) {
    EXPECT_FALSE(isLoopback(h)) << h;
  }
  EXPECT_TRUE(SameRelay("relay.example", "https://RELAY.example/"));
  EXPECT_TRUE(SameRelay(kFormerDefaultRelay, kDefaultRelay));
  // 8443 is not the https default, so it survives into the canonical form and keeps the two apart.
  EXPECT_FALSE(SameRelay("relay.example", "relay.example:8443"));
  // Both sides are refused by CheckRelay, so the raw strings are compared.
  EXPECT_TRUE(SameRelay("ftp://x", "ftp://x"));
}

TEST(RelayURLTest, FromTheEnvironmentOrTheDefault) {
  testsupport::TempState state;
  // The variable belongs to the whole process. It is cleared first so that a value set outside
  // cannot stand in for the default, and again at the end so that later tests do not see it.
  unsetenv("QUILLMOOR_RELAY");
  EXPECT_EQ(*RelayURL("  "), kDefaultRelay);
  EXPECT_EQ(*RelayURL(" Relay.Example "), "https://relay.example");
  // The spaces are trimmed before the check, which is why the quoted address in the message has
  // none.
  setenv("QUILLMOOR_RELAY", " ftp://x ", 1);
  auto r = RelayURL("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "\"ftp://x\" is not a relay address; it should start https:// (from QUILLMOOR_RELAY)");
  // A refused address given directly is not said to come from the variable.
  r = RelayURL("ftp://y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "\"ftp://y\" is not a relay address; it should start https://");
  // Plain http passes because the host is loopback, and port 9 is kept because it is not the http
  // default.
  setenv("QUILLMOOR_RELAY", "http://localhost:9", 1);
  EXPECT_EQ(*RelayURL(""), "http://localhost:9");
  unsetenv("QUILLMOOR_RELAY");
}

}  // namespace
}  // namespace quillmoor::remote

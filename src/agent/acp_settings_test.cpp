/*
 * Pins what the checks on a structured agent's settings accept, change and report, comparing
 * notice lines word for word. Specs come from acpSpec and go through checkACP, which edits them in
 * place, so the tests look at both the returned ACPCheck and the Spec afterwards. The adapter
 * lookup is tried on the built-in agents, while ACPPassEnv, reservedEnv and cleanLine are called
 * directly with small tables of input. A change to the wording of a notice, or to the adapters in
 * the manifest, shows up here as a failure.
 */
#include "agent/acp_settings.h"

#include <gtest/gtest.h>

#include "agent/builtins.h"

namespace quillmoor::agent {
namespace {

using Lines = std::vector<std::string>;

// The ID "mine" is what the expected notices quote. Auth, Login and PassEnv stay at their
// defaults, so a test sets just the setting it is about.
Spec acpSpec(std::string adapter) {
  Spec s;
  s.ID = "mine";
  s.Runner = "acp";
  s.ACP.Adapter = std::move(adapter);
  return s;
}

TEST(CheckACP, Adapter) {
  Spec none = acpSpec("");
  ACPCheck c = checkACP(none);
  EXPECT_FALSE(c.Accepted);
  EXPECT_EQ(c.Lines, Lines{"agent \"mine\": a structured agent needs \"acp\": {\"adapter\": ...}, "
                           "naming an entry of the adapter manifest"});

  // Adapter ids match by exact case, so "Opencode" does not find opencode. The notice lists the
  // known ids, so this text has to change when the manifest gains or loses one.
  Spec wrong = acpSpec("Opencode");
  c = checkACP(wrong);
  EXPECT_FALSE(c.Accepted);
  EXPECT_EQ(c.Lines, Lines{"agent \"mine\": \"Opencode\" is not an adapter this build knows (it "
                           "knows codex, gemini, opencode)"});

  Spec ok = acpSpec("gemini");
  c = checkACP(ok);
  EXPECT_TRUE(c.Accepted);
  EXPECT_TRUE(c.Lines.empty());
  EXPECT_EQ(ok.ACP.Auth, "external");  // absent auth means external
}

// The adapter and the variable name are both ones an acp agent would be told off for, so a check
// that ran for another runner would show up as a line or as a changed Spec.
TEST(CheckACP, OtherRunnersAreLeftAlone) {
  for (const char* runner : {"cli", "api", ""}) {
    Spec s = acpSpec("nope");
    s.Runner = runner;
    s.ACP.PassEnv = {"1BAD"};
    Spec before = s;
    ACPCheck c = checkACP(s);
    EXPECT_TRUE(c.Accepted);
    EXPECT_TRUE(c.Lines.empty());
    EXPECT_EQ(s, before);
    EXPECT_FALSE(ACPAdapter(s));
    EXPECT_FALSE(RunsWithoutAsking(s));
  }
}

// Case and outer blanks in auth are put right silently, while an unknown mode falls back to
// "external" with a notice. Neither a bad auth nor a bad login makes checkACP refuse the agent.
// For login even trimmed padding counts as a change and gives the notice.
TEST(CheckACP, AuthAndLogin) {
  struct Case {
    std::string auth, want_auth;
    std::string login, want_login;
    Lines lines;
  };
  // Exactly as long as a login may be, so cut + "b" has 301 characters and loses just the last
  // one.
  const std::string cut(300, 'a');
  const std::vector<Case> cases = {
      {" NONE ", "none", "", "", {}},
      {"External", "external", "Sign in.", "Sign in.", {}},
      {"oauth",
       "external",
       "",
       "",
       {"agent \"mine\": acp auth \"oauth\" is neither \"none\" nor \"external\"; \"external\" is "
        "used"}},
      {"none",
       "none",
       "Run it\nonce.",
       "Run itonce.",
       {"agent \"mine\": acp login was cleaned of control characters or cut at 300 characters"}},
      {"none",
       "none",
       " padded ",
       "padded",
       {"agent \"mine\": acp login was cleaned of control characters or cut at 300 characters"}},
      {"none",
       "none",
       cut + "b",
       cut,
       {"agent \"mine\": acp login was cleaned of control characters or cut at 300 characters"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth + "/" + c.login.substr(0, 20));
    Spec s = acpSpec("opencode");
    s.ACP.Auth = c.auth;
    s.ACP.Login = c.login;
    ACPCheck got = checkACP(s);
    EXPECT_TRUE(got.Accepted);
    EXPECT_EQ(got.Lines, c.lines);
    EXPECT_EQ(s.ACP.Auth, c.want_auth);
    EXPECT_EQ(s.ACP.Login, c.want_login);
  }
}

TEST(CheckACP, PassEnv) {
  Spec s = acpSpec("codex");
  // The name is judged as written and cleaned only for display: "bad\nname" is refused although
  // the notice shows it as "badname". Reserved prefixes are caught in either case, and the notices
  // follow the order of the names.
  s.ACP.PassEnv = {"HOME", "1BAD", "A-B", "quillmoor_Pane", "VESKO_API", "bad\nname", "_OK"};
  ACPCheck c = checkACP(s);
  EXPECT_TRUE(c.Accepted);
  EXPECT_EQ(s.ACP.PassEnv, (Lines{"HOME", "_OK"}));
  EXPECT_EQ(c.Lines,
            (Lines{"agent \"mine\": \"1BAD\" is not a variable name; it is not passed",
                   "agent \"mine\": \"A-B\" is not a variable name; it is not passed",
                   "agent \"mine\": variables starting QUILLMOOR_ or VESKO_ are never passed to an "
                   "agent; \"quillmoor_Pane\" is dropped",
                   "agent \"mine\": variables starting QUILLMOOR_ or VESKO_ are never passed to an "
                   "agent; \"VESKO_API\" is dropped",
                   "agent \"mine\": \"badname\" is not a variable name; it is not passed"}));

  // V0 to V63 fill the 64 places, and V64 to V69 are dropped with one notice each, which makes six
  // lines.
  Spec many = acpSpec("codex");
  for (int i = 0; i < 70; ++i) many.ACP.PassEnv.push_back("V" + std::to_string(i));
  c = checkACP(many);
  ASSERT_EQ(many.ACP.PassEnv.size(), 64u);
  EXPECT_EQ(many.ACP.PassEnv.back(), "V63");
  ASSERT_EQ(c.Lines.size(), 6u);
  EXPECT_EQ(c.Lines[0], "agent \"mine\": passEnv takes at most 64 names; \"V64\" is dropped");
  EXPECT_EQ(c.Lines[5], "agent \"mine\": passEnv takes at most 64 names; \"V69\" is dropped");
}

TEST(ACPAdapter, BuiltinAgents) {
  for (const Spec& s : Builtins()) {
    if (s.Runner != kRunnerACP) continue;
    auto a = ACPAdapter(s);
    ASSERT_TRUE(a) << s.ID;
    EXPECT_EQ(a->ID, s.ACP.Adapter);
    EXPECT_FALSE(a->Command.empty());
    EXPECT_EQ(RunsWithoutAsking(s), s.ID == "opencode-acp") << s.ID;
    // checkACP writes into its argument, so it gets a copy that can be compared with the untouched
    // built-in.
    Spec copy = s;
    ACPCheck c = checkACP(copy);
    EXPECT_TRUE(c.Accepted && c.Lines.empty()) << s.ID;
    EXPECT_EQ(copy, s) << s.ID;  // the built-ins are already in normal form
  }
}

TEST(ACPPassEnv, Entries) {
  Spec s = acpSpec("codex");
  s.ACP.PassEnv = {"HOME", "PATH", "QUILLMOOR_PANE", "XDG_DATA_HOME"};
  // The result follows the order of the environment, not of PassEnv, and keeps both HOME entries.
  // Names match by exact case, so home=/x stays out, as does the entry without an equals sign.
  // QUILLMOOR_PANE is held back although PassEnv lists it.
  EXPECT_EQ(ACPPassEnv(s, {"HOME=/h", "PATH=/bin", "NOEQUALS", "QUILLMOOR_PANE=p",
                           "XDG_DATA_HOME=/d", "OTHER=1", "HOME=/h2", "home=/x"}),
            (Lines{"HOME=/h", "XDG_DATA_HOME=/d", "HOME=/h2"}));
  // Only the first 64 names count, even before the settings are checked.
  Spec many = acpSpec("codex");
  // V63 is the 64th name and still counts; V64 is the 65th and does not.
  for (int i = 0; i < 70; ++i) many.ACP.PassEnv.push_back("V" + std::to_string(i));
  EXPECT_EQ(ACPPassEnv(many, {"V63=a", "V64=b"}), Lines{"V63=a"});
}

// The underscore is part of the prefix, so plain QUILLMOOR is not reserved, and the prefix has to
// stand at the very start of the name.
TEST(ReservedEnv, Prefixes) {
  EXPECT_TRUE(reservedEnv("QUILLMOOR_PANE"));
  EXPECT_TRUE(reservedEnv("quillmoor_x"));
  EXPECT_TRUE(reservedEnv("Vesko_API"));
  EXPECT_FALSE(reservedEnv("QUILLMOOR"));
  EXPECT_FALSE(reservedEnv("MY_QUILLMOOR_X"));
}

TEST(CleanLine, Cases) {
  // The literal is split before "bidi" because a hex escape takes in every hex digit that follows,
  // and the b would become part of it.
  const std::vector<std::tuple<std::string, size_t, std::string>> cases = {
      {"plain text", 300, "plain text"},
      {"  both ends\t", 300, "both ends"},
      {"tab\tand\r\nbreaks", 300, "tabandbreaks"},
      {"del\x7f and c1 \xC2\x85.", 300, "del and c1 ."},
      {"zero\xE2\x80\x8Bwidth \xE2\x80\xAE"
       "bidi\xEF\xBB\xBF",
       300, "zerowidth bidi"},
      {"soft\xC2\xADhyphen", 300, "softhyphen"},
      {"bad\xFF\xFE"
       " bytes",
       300, "bad bytes"},
      {"\xC3\xA9t\xC3\xA9 long", 3, "\xC3\xA9t\xC3\xA9"},  // characters, not bytes
      {"ab  cd", 3, "ab"},                                 // trimmed after the cut
      {"\xEF\xBF\xBD kept", 300, "\xEF\xBF\xBD kept"},     // a real U+FFFD stays
  };
  for (const auto& [in, n, want] : cases) EXPECT_EQ(cleanLine(in, n), want) << in;
}

}  // namespace
}  // namespace quillmoor::agent

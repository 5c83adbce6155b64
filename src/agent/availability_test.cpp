/*
 * Checks the key rules as plain functions and the availability probe through an instance with a
 * fake clock, a private program folder and a counted search. The count tells a cached answer from
 * a new probe, which the returned value alone cannot. Environment variables are set for one scope
 * at a time over a cleared set, so keys on the machine running the tests do not decide a result.
 * Answers are cached by agent id, so a test that changes the surroundings must call Refresh,
 * advance the clock or use a new id.
 */
#include "agent/availability.h"

#include <gtest/gtest.h>

#include "agent/acp_settings.h"
#include "agent/builtins.h"
#include "agent/test_env.h"
#include "base/fs.h"
#include "base/lookpath.h"
#include "testsupport/temp_state.h"

namespace quillmoor::agent {
namespace {

using Names = std::vector<std::string>;
using namespace std::chrono_literals;

// The id matters beyond naming: it is the cache key and the entry looked up in keys.json. Tests
// that ask one instance about several agents have to pass different ids.
Spec apiSpec(std::string wire, std::string base, Names key_env, std::string id = "x") {
  Spec s;
  s.ID = std::move(id);
  s.Runner = "api";
  s.API.Wire = std::move(wire);
  s.API.BaseURL = std::move(base);
  s.API.KeyEnv = std::move(key_env);
  return s;
}

// An unknown id gives an empty Spec, so a renamed built-in shows up as a failed expectation.
Spec builtin(std::string_view id) {
  for (Spec& s : Builtins()) {
    if (s.ID == id) return s;
  }
  return {};
}

// Every variable the key rules may read, cleared for the test's life.
class CleanKeyEnv {
  ScopedEnv a_{"ANTHROPIC_API_KEY", nullptr}, o_{"OPENAI_API_KEY", nullptr},
      g_{"GEMINI_API_KEY", nullptr}, go_{"GOOGLE_API_KEY", nullptr},
      q_{"QUILLMOOR_API_KEY", nullptr}, m_{"QMT_MY_KEY", nullptr};
};

TEST(NeedsNoKey, Addresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost:11434/v1", true},
      {"https://LocalHost/v1", true},
      {"http://127.0.0.2:8080", true},
      {"http://[::1]:1234", true},
      {"http://[::ffff:127.0.0.1]:80/", true},
      {"ftp://127.0.0.1/", true},  // the scheme is not looked at
      {"http://0.0.0.0:11434", false},
      {"http://192.168.1.5:11434", false},
      {"http://localhost.example.com/", false},
      {"http://[::2]:1", false},
      {"localhost:11434", false},  // reads as a scheme and no host
      {"127.0.0.1:11434", false},  // does not parse
      {"http://127.0.0.1:port/", false},
      {"http://user@127.0.0.1/", true},
      {"", false},
  };
  for (const auto& [addr, want] : cases) {
    EXPECT_EQ(NeedsNoKey(apiSpec("openai", addr, {})), want) << addr;
  }
}

TEST(VendorsOwn, Hosts) {
  // Scheme and host compare in any case and port 443 is allowed, but plain http is not, since the
  // key would travel unencrypted. An unparsable address is treated as somebody else's host, which
  // withholds the vendor's variables.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"anthropic", "", true},
      {"anthropic", "   ", true},
      {"anthropic", "https://api.anthropic.com/v1", true},
      {"anthropic", "HTTPS://API.Anthropic.com:443", true},
      {"anthropic", "http://api.anthropic.com/v1", false},  // not over https
      {"anthropic", "https://api.openai.com/v1", false},
      {"openai", "https://api.openai.com/v1", true},
      {"openai-compatible", "https://api.openai.com/v1", true},
      {"openai", "https://gateway.example/v1", false},
      {"gemini", "https://generativelanguage.googleapis.com/v1beta", true},
      {"google", "https://generativelanguage.googleapis.com", true},
      {"", "https://api.anthropic.com", true},  // the empty wire is Anthropic's
      {"openai", "not a url", false},
  };
  for (const auto& [wire, addr, want] : cases) {
    EXPECT_EQ(VendorsOwn(wire, addr, {}), want) << wire << " " << addr;
  }
}

struct KeyCase {
  std::string name;
  Spec spec;
  Names primary;
  Names fallback;
  Names own;
};

TEST(KeyNames, Lists) {
  // Names from keyEnv come first, then the vendor's own variables if the agent talks to the
  // vendor: gemini with QMT_MY_KEY gives QMT_MY_KEY, GEMINI_API_KEY, GOOGLE_API_KEY. For another
  // host the vendor's names are filtered out, in any spelling. The shared variable is the fallback
  // unless it is already in the primary list. With neither variables nor an address both lists are
  // empty.
  const std::vector<KeyCase> cases = {
      {"anthropic at its vendor",
       builtin("anthropic"),
       {"ANTHROPIC_API_KEY"},
       {"QUILLMOOR_API_KEY"},
       {"ANTHROPIC_API_KEY"}},
      {"anthropic behind a proxy",
       apiSpec("anthropic", "https://proxy.example", {"ANTHROPIC_API_KEY"}),
       {},
       {"QUILLMOOR_API_KEY"},
       {}},
      {"openai gateway with a variable of the user's",
       apiSpec("openai", "https://gw.example/v1", {"OPENAI_API_KEY", "QMT_MY_KEY"}),
       {"QMT_MY_KEY"},
       {"QUILLMOOR_API_KEY"},
       {"QMT_MY_KEY"}},
      {"openai at its vendor with a variable of the user's",
       apiSpec("openai", "", {"OPENAI_API_KEY", "QMT_MY_KEY"}),
       {"OPENAI_API_KEY", "QMT_MY_KEY"},
       {"QUILLMOOR_API_KEY"},
       {"OPENAI_API_KEY", "QMT_MY_KEY"}},
      {"vendor variable in another case dropped for a gateway",
       apiSpec("openai", "https://gw.example/v1", {"openai_api_key", "QMT_MY_KEY"}),
       {"QMT_MY_KEY"},
       {"QUILLMOOR_API_KEY"},
       {"QMT_MY_KEY"}},
      {"vendor variables appended",
       apiSpec("gemini", "", {"QMT_MY_KEY"}),
       {"QMT_MY_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY"},
       {"QUILLMOOR_API_KEY"},
       {"QMT_MY_KEY"}},
      {"no variables and no address", apiSpec("gemini", "", {}), {}, {}, {}},
      {"shared variable named: no fallback",
       apiSpec("openai", "", {"QUILLMOOR_API_KEY"}),
       {"QUILLMOOR_API_KEY", "OPENAI_API_KEY"},
       {},
       {"QUILLMOOR_API_KEY"}},
      {"a local model server",
       apiSpec("openai", "http://localhost:11434/v1", {}),
       {},
       {"QUILLMOOR_API_KEY"},
       {}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    KeyNameLists got = KeyNames(c.spec);
    EXPECT_EQ(got.Primary, c.primary);
    EXPECT_EQ(got.Fallback, c.fallback);
    // The own list is taken before the vendor's variables are appended, so it can be shorter than
    // Primary, as in the gemini case.
    EXPECT_EQ(OwnKeyEnv(c.spec.API.Wire, c.spec.API.BaseURL, c.spec.API.KeyEnv), c.own);
  }
}

TEST(KeyIsSet, EnvironmentAndKeyFile) {
  testsupport::TempState st;
  CleanKeyEnv clean;
  // One file covers the ways an entry can fail: blank, empty, or under an id starting with "@".
  // The missing path used beside it shows which results come from the environment alone.
  const std::string keys = st.WriteFile("keys.json",
                                        "\xEF\xBB\xBF{\"anthropic\": \"sk-1\", \"blank\": \"  \", "
                                        "\"@typesafe\": \"k\", \"openai\": \"\"}");
  const std::string missing = st.root() + "/none.json";

  EXPECT_TRUE(keyIsSet(builtin("anthropic"), keys));  // the byte-order mark is skipped
  EXPECT_FALSE(keyIsSet(builtin("anthropic"), missing));
  EXPECT_FALSE(keyIsSet(builtin("openai"), keys));
  EXPECT_FALSE(keyIsSet(apiSpec("openai", "", {}, "blank"), keys));
  EXPECT_FALSE(keyIsSet(apiSpec("openai", "", {}, "@typesafe"), keys));
  EXPECT_FALSE(keyIsSet(apiSpec("openai", "", {}, " @typesafe"), keys));
  EXPECT_FALSE(keyIsSet(builtin("anthropic"), ""));

  {
    ScopedEnv v("OPENAI_API_KEY", "  \t");
    EXPECT_FALSE(keyIsSet(builtin("openai"), missing));  // white space is no key
  }
  {
    ScopedEnv v("OPENAI_API_KEY", "sk-2");
    EXPECT_TRUE(keyIsSet(builtin("openai"), missing));
    // Pointed at a gateway, the vendor's variable no longer counts.
    EXPECT_FALSE(keyIsSet(apiSpec("openai", "https://gw.example", {"OPENAI_API_KEY"}), missing));
  }
  {
    ScopedEnv v("QUILLMOOR_API_KEY", "sk-3");
    // The gateway agent has lost OPENAI_API_KEY from its list, so it is the shared fallback that
    // gives it a key.
    EXPECT_TRUE(keyIsSet(apiSpec("openai", "https://gw.example", {"OPENAI_API_KEY"}), missing));
    // No variables and no address: only the key file counts.
    EXPECT_FALSE(keyIsSet(apiSpec("gemini", "", {}), missing));
  }

  // One value that is not a string voids the whole file, even for the agent whose own entry is
  // good.
  const std::string bad = st.WriteFile("bad.json", "{\"anthropic\": \"sk\", \"n\": 5}");
  EXPECT_FALSE(keyIsSet(builtin("anthropic"), bad));
  const std::string list = st.WriteFile("list.json", "[\"sk\"]");
  EXPECT_FALSE(keyIsSet(builtin("anthropic"), list));
}

// Fake agent programs in a private folder, found through an injected search.
class AvailabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = st_.root() + "/bin";
    ASSERT_TRUE(base::MkdirAll(bin_, 0700));
  }
  void program(const std::string& name) {
    // The execute bit set below matters, because the search looks for programs that can be run.
    std::string path = st_.WriteFile("bin/" + name, "#!/bin/sh\nexit 0\n");
    ASSERT_TRUE(base::Chmod(path, 0755));
  }
  // KeyIsSet is left empty, so the real key check runs on the temporary keys.json. The functions
  // capture the fixture, which must outlive the returned object. That object holds a mutex and
  // cannot be moved, so it has to be built directly in the return statement.
  Availability make() {
    Availability::Reach r;
    r.Clock = &clock_;
    r.FindProgram = [this](const std::string& name) {
      ++searches_;
      return base::LookPathIn(name, bin_).has_value();
    };
    r.KeysFile = [this] { return st_.root() + "/keys.json"; };
    return Availability(std::move(r));
  }

  testsupport::TempState st_;
  CleanKeyEnv clean_;
  base::FakeClock clock_;
  std::string bin_;
  int searches_ = 0;
};

TEST_F(AvailabilityTest, CommandLineAgentsAndCache) {
  Availability a = make();
  Spec codex = builtin("codex");
  EXPECT_FALSE(a.Available(codex));
  program("codex");
  // At 4.9 s the earlier "no" still stands although the program now exists. Another 100 ms makes
  // it exactly 5 s old, which is no longer under the limit, so the second search finds it.
  clock_.Advance(4900ms);
  EXPECT_FALSE(a.Available(codex));  // still the cached answer
  EXPECT_EQ(searches_, 1);
  clock_.Advance(100ms);
  EXPECT_TRUE(a.Available(codex));
  EXPECT_EQ(searches_, 2);
  // The clock has not moved since the last probe, so a third search can only come from the dropped
  // cache.
  a.Refresh();
  EXPECT_TRUE(a.Available(codex));
  EXPECT_EQ(searches_, 3);

  Spec noexe = codex;
  // A new id keeps the cached "yes" for codex from answering.
  noexe.ID = "noexe";
  noexe.Exe = "";
  EXPECT_FALSE(a.Available(noexe));
  EXPECT_EQ(searches_, 3);  // nothing to search for
}

TEST_F(AvailabilityTest, StructuredAgents) {
  Availability a = make();
  Spec oc = builtin("opencode-acp");
  auto adapter = ACPAdapter(oc);
  ASSERT_TRUE(adapter);
  EXPECT_FALSE(a.Available(oc));
  program(adapter->Command);
  a.Refresh();
  EXPECT_TRUE(a.Available(oc));

  // A program named like the adapter does not make an unknown adapter usable.
  Spec unknown = oc;
  // The new id again avoids a cached answer. Adapter names are matched exactly, so "Opencode"
  // finds no adapter and the program of that name is not searched for.
  unknown.ID = "mine";
  unknown.ACP.Adapter = "Opencode";
  program("Opencode");
  EXPECT_FALSE(a.Available(unknown));
}

TEST_F(AvailabilityTest, APIAgents) {
  Availability a = make();
  EXPECT_TRUE(a.Available(apiSpec("openai", "http://localhost:11434/v1", {}, "local")));
  EXPECT_FALSE(a.Available(apiSpec("openai", "http://0.0.0.0:11434", {}, "any")));
  EXPECT_FALSE(a.Available(builtin("anthropic")));
  {
    ScopedEnv v("ANTHROPIC_API_KEY", "sk");
    EXPECT_FALSE(a.Available(builtin("anthropic")));  // cached
    a.Refresh();
    EXPECT_TRUE(a.Available(builtin("anthropic")));
    Spec proxied = builtin("anthropic");
    proxied.ID = "proxied";
    // The copied Spec still names ANTHROPIC_API_KEY, which is set here, but behind a proxy that
    // variable is not read.
    proxied.API.BaseURL = "https://proxy.example/v1";
    EXPECT_FALSE(a.Available(proxied));
  }
  // No Refresh is needed: "google" has not been asked about before, so there is no cached answer
  // to drop.
  st_.WriteFile("keys.json", "{\"google\": \"g-key\"}");
  EXPECT_TRUE(a.Available(builtin("google")));
  // API agents are decided by address and key alone, without a program search.
  EXPECT_EQ(searches_, 0);
}

// API agents run in the program's own chat client, so a key set up for one
// makes it startable; structured agents run in structured panes.
TEST_F(AvailabilityTest, EveryKindOfAgentRunsInThisBuild) {
  ScopedEnv v("ANTHROPIC_API_KEY", "sk");
  // The process-wide instance may hold an answer from an earlier test in the same run, taken
  // without the key.
  Refresh();
  EXPECT_TRUE(make().Available(builtin("anthropic")));  // set up here
  EXPECT_TRUE(Available(builtin("anthropic")));
  EXPECT_EQ(NotInThisBuild(builtin("anthropic")), "");
  EXPECT_EQ(NotInThisBuild(builtin("codex")), "");
  EXPECT_EQ(NotInThisBuild(builtin("opencode-acp")), "");
}

TEST(Availability, DefaultReachSearchesThePath) {
  testsupport::TempState st;
  const std::string dir = st.root() + "/tools";
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  std::string path = st.WriteFile("tools/qmt-fake-agent", "#!/bin/sh\n");
  ASSERT_TRUE(base::Chmod(path, 0755));
  // PATH holds just this folder, so the real search in the default Reach cannot find a program
  // installed elsewhere.
  ScopedEnv p("PATH", dir.c_str());
  Availability a;
  Spec s;
  s.ID = "fake";
  s.Runner = "cli";
  s.Exe = "qmt-fake-agent";
  EXPECT_TRUE(a.Available(s));
  s.ID = "by-path";
  // Exe may also be a full path, which is checked as it stands.
  s.Exe = path;
  EXPECT_TRUE(a.Available(s));
  s.ID = "missing";
  s.Exe = "qmt-missing-agent";
  EXPECT_FALSE(a.Available(s));
}

}  // namespace
}  // namespace quillmoor::agent

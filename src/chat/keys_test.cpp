/*
 * Checks which key lookupKey picks and what source it reports, the sentence for a missing key, and
 * the endpoint and loopback helpers. Variables come from a map, so the process's own environment
 * cannot change a result. The stored-key lookup is process-wide, so the fixture clears it after
 * each test.
 */
#include "chat/keys.h"

#include <gtest/gtest.h>

#include <map>

namespace quillmoor::chat {
namespace {

using Env = std::map<std::string, std::string>;

// The lookup holds its own copy of the map, and a name that is not in it gives an empty string,
// which counts as unset.
Getenv from(const Env& env) {
  return [env](const std::string& n) {
    auto it = env.find(n);
    return it == env.end() ? std::string() : it->second;
  };
}

// KeyEnv lists the vendor's variable on purpose: the cases at another server show that listing it
// does not make it readable there.
Options agentAt(std::string base) {
  Options o;
  o.Agent = "claude-api";
  o.Wire = "anthropic";
  o.BaseURL = std::move(base);
  o.KeyEnv = {"MY_KEY", "ANTHROPIC_API_KEY"};
  return o;
}

class ChatKeys : public ::testing::Test {
 protected:
  void TearDown() override { SetStoredKeyLookup({}); }
};

TEST_F(ChatKeys, OnlyTheVariablesTheEndpointMayReadAreRead) {
  // Each source has its own value, so the key shows which one won: k1 is MY_KEY, k2 the vendor's
  // variable, k3 the fallback and s1 the stored key.
  struct Case {
    std::string base;
    Env env;
    std::string stored;
    std::string key, from;
  } cases[] = {
      {"", {{"MY_KEY", "k1"}, {"ANTHROPIC_API_KEY", "k2"}}, "", "k1", "from MY_KEY"},
      {"", {{"ANTHROPIC_API_KEY", "k2"}}, "", "k2", "from ANTHROPIC_API_KEY"},
      // Another port on the vendor's host is still the vendor's.
      {"https://api.anthropic.com:8443",
       {{"ANTHROPIC_API_KEY", "k2"}},
       "",
       "k2",
       "from ANTHROPIC_API_KEY"},
      // Another server never reads the vendor's variable, even when the agent lists it.
      {"https://gateway.example.com",
       {{"ANTHROPIC_API_KEY", "k2"}, {"QUILLMOOR_API_KEY", "k3"}},
       "",
       "k3",
       "from QUILLMOOR_API_KEY"},
      {"https://gateway.example.com",
       {{"ANTHROPIC_API_KEY", "k2"}, {"QUILLMOOR_API_KEY", "k3"}},
       "s1",
       "s1",
       "stored with `quillmoor keys set claude-api`"},
      {"https://gateway.example.com", {{"MY_KEY", "  "}, {"ANTHROPIC_API_KEY", "k2"}}, "", "", ""},
      {"http://127.0.0.1:11434", {}, "", "", "none, which a local endpoint does not need"},
      {"http://127.0.0.1:11434", {{"MY_KEY", "k1"}}, "", "k1", "from MY_KEY"},
  };
  for (const auto& c : cases) {
    const std::string stored = c.stored;
    SetStoredKeyLookup([stored](const std::string&) { return stored; });
    const FoundKey k = lookupKey(agentAt(c.base), from(c.env));
    EXPECT_EQ(k.key, c.key) << c.base;
    EXPECT_EQ(k.from, c.from) << c.base;
  }
}

TEST_F(ChatKeys, TheMissingKeySentenceNamesTheVariablesAndTheKeyCommand) {
  Options o = agentAt("https://gateway.example.com");
  EXPECT_EQ(noKey(o),
            "no API key for claude-api: set MY_KEY or QUILLMOOR_API_KEY, or run `quillmoor keys "
            "set claude-api`");
  // Without an Agent the names follow from Wire, and an empty BaseURL stands for the vendor's own
  // endpoint.
  Options bare;
  bare.Wire = "openai";
  EXPECT_EQ(keyAgent(bare), "openai");
  EXPECT_EQ(noKey(bare),
            "no API key for openai: set OPENAI_API_KEY or QUILLMOOR_API_KEY, or run `quillmoor "
            "keys set openai`");
  // At another server the vendor's variable and the stored name both drop out, so the sentence has
  // to ask for an agent.
  bare.BaseURL = "https://other.example.com/v1";
  EXPECT_EQ(keyAgent(bare), "");
  auto r = resolveKey(bare, from({}));
  // The next check reads r.error(), which is valid only when there is no value, so the test must
  // stop here otherwise.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "no API key for openai: set QUILLMOOR_API_KEY, or run `quillmoor keys set <agent>` and "
            "start this with -agent <agent>; then run this again");
}

TEST_F(ChatKeys, EndpointsAndLoopbackAddresses) {
  Options o;
  o.Wire = "gemini";
  EXPECT_EQ(endpointOf(o), "https://generativelanguage.googleapis.com (the vendor's own)");
  o.BaseURL = "http://localhost:8080";
  EXPECT_EQ(endpointOf(o), "http://localhost:8080");
  for (const char* a : {"http://localhost:1", "http://127.3.0.1/v1", "http://[::1]:9"}) {
    EXPECT_TRUE(isLoopback(a)) << a;
  }
  for (const char* a : {"", "localhost:8080", "http://10.0.0.1", "https://api.openai.com"}) {
    EXPECT_FALSE(isLoopback(a)) << a;
  }
}

}  // namespace
}  // namespace quillmoor::chat

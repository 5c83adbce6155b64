#include "cmd/chat_cmd.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "creds/creds.h"
#include "testsupport/temp_state.h"

namespace quillmoor::cmd {
namespace {

TEST(ChatFront, TheStoredKeyItsVariablesAndTheAddressAsTheCatalogNowReads) {
  testsupport::TempState state;
  ASSERT_TRUE(creds::Set("standin", "  sk-stored-1  ").has_value());
  ASSERT_TRUE(creds::SetDudKey("sk-dud").has_value());
  EXPECT_EQ(storedKey("standin"), "sk-stored-1");
  EXPECT_EQ(storedKey("@typesafe"), "");  // a reserved id is never looked up
  EXPECT_EQ(storedKey("nobody"), "");

  ::setenv("QMT_CHAT_KEY_A", "sk-stored-1", 1);
  ::setenv("QMT_CHAT_KEY_B", "sk-stored-1x", 1);
  const auto hidden = storedKeyVars("standin");
  EXPECT_NE(std::find(hidden.begin(), hidden.end(), "QMT_CHAT_KEY_A"), hidden.end());
  EXPECT_EQ(std::find(hidden.begin(), hidden.end(), "QMT_CHAT_KEY_B"), hidden.end());
  EXPECT_TRUE(storedKeyVars("nobody").empty());
  ::unsetenv("QMT_CHAT_KEY_A");
  ::unsetenv("QMT_CHAT_KEY_B");

  auto agents = [&](const char* base) {
    state.WriteFile(
        "config/quillmoor/agents.json",
        std::string(
            R"({"agents":[{"id":"standin","runner":"api","api":{"wire":"openai","baseURL":")") +
            base + R"("}}]})");
  };
  agents("http://127.0.0.1:1/v1");
  EXPECT_EQ(catalogEndpoint("standin"), "http://127.0.0.1:1/v1");
  agents("http://127.0.0.1:2/v1");  // changed while a chat runs: seen at the next look
  EXPECT_EQ(catalogEndpoint("standin"), "http://127.0.0.1:2/v1");
  EXPECT_EQ(catalogEndpoint("nobody"), "");
}

}  // namespace
}  // namespace quillmoor::cmd

/*
 * Checks the tool-name match and the recipient lookup, the latter through a table of raw JSON
 * inputs where nullopt means that no single recipient was found.
 */
#include "hooks/send_message.h"

#include <gtest/gtest.h>

namespace quillmoor::hooks {
namespace {

TEST(SendMessage, ToolNames) {
  EXPECT_TRUE(IsSendMessage("SendMessage"));
  EXPECT_TRUE(IsSendMessage("  send_message "));
  EXPECT_TRUE(IsSendMessage("SENDMESSAGE"));
  EXPECT_FALSE(IsSendMessage("Send-Message"));
  EXPECT_FALSE(IsSendMessage("Bash"));
}

TEST(SendMessage, Recipient) {
  // One byte over the 200-byte limit: as the value of to it is passed over, and recipient decides.
  const std::string long201(201, 'r');
  struct Case {
    std::string input;
    std::optional<std::string> want;
  };
  // An unusable value under to does not end the lookup: null and 5 are both skipped, so agent and
  // name decide in those rows. Missing or blank message text does end it, even with a good
  // recipient.
  const std::vector<Case> cases = {
      {R"({"to":"alice","message":"hi"})", "alice"},
      {R"(  {"to":" alice ","message":"hi"}  )", "alice"},
      {R"({"to":"all","recipient":"bob","message":"hi"})", std::nullopt},
      {R"({"to":"Everyone","message":"hi"})", std::nullopt},
      {R"({"To":"a","to":"b","message":"hi"})", std::nullopt},
      {R"({"to":{"name":"","id":"w2"},"message":"hi"})", "w2"},
      {R"({"to":"alice"})", std::nullopt},
      {R"({"to":"alice","content":{}})", std::nullopt},
      {R"({"to":"alice","text":"  "})", std::nullopt},
      {R"({"to":"alice","content":["x"]})", "alice"},
      {R"({"to":")" + long201 + R"(","recipient":"bob","message":"hi"})", "bob"},
      {R"({"to":null,"agent":"carol","message":"hi"})", "carol"},
      {R"({"to":5,"name":"dan","summary":"s"})", "dan"},
      {R"(["to","alice"])", std::nullopt},
      {R"({"to":"alice","message":"hi"} extra)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SendMessageRecipient(c.input), c.want) << c.input;
  }
}

}  // namespace
}  // namespace quillmoor::hooks

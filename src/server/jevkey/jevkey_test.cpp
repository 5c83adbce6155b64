/*
 * Runs both handlers directly, with no server or window. The key test is one sequence on a
 * temporary state: each step relies on what the step before left in the store, so the order
 * matters. The status test swaps the preference store for a lambda that records its calls.
 */
#include "server/jevkey/jevkey.h"

#include <gtest/gtest.h>

#include "creds/creds.h"
#include "testsupport/temp_state.h"

namespace quillmoor::server::jevkey {
namespace {

TEST(DudKey, SetClearGetAndRelay) {
  testsupport::TempState state;
  unsetenv("TYPESAFE_API_KEY");
  std::mutex mu;

  // A key of spaces only is refused as empty, and the reply still comes with the error.
  auto out = HandleDudKey("set", "   ", false, mu);
  ASSERT_EQ(out.notices.size(), 1u);
  EXPECT_EQ(out.notices[0], (Notice{"Could not save the TypeSafe key: the key is empty", true}));
  EXPECT_EQ(out.reply, (DudKeyState{false, false}));

  out = HandleDudKey("set", " ts-secret-value ", false, mu);
  EXPECT_FALSE(out.notices[0].error);
  EXPECT_EQ(out.reply, (DudKeyState{true, false}));
  EXPECT_EQ(creds::DudKey(), "ts-secret-value");
  // The key never appears in what a window is told.
  EXPECT_EQ(out.notices[0].text.find("ts-secret"), std::string::npos);
  EXPECT_EQ(DudKeyMessage(*out.reply), R"({"type":"dudKey","set":true,"env":false})");

  out = HandleDudKey("get", "", false, mu);
  EXPECT_TRUE(out.notices.empty());
  EXPECT_EQ(out.reply, (DudKeyState{true, false}));

  // The refused key must leave the stored one as it was, and no reply is given.
  out = HandleDudKey("set", "other", true, mu);
  EXPECT_FALSE(out.reply.has_value());
  ASSERT_EQ(out.notices.size(), 1u);
  EXPECT_TRUE(out.notices[0].error);
  EXPECT_EQ(creds::DudKey(), "ts-secret-value");

  // The variable counts as set despite its spaces, while the cleared store does not: set is false,
  // env true.
  setenv("TYPESAFE_API_KEY", " env ", 1);
  out = HandleDudKey("clear", "", false, mu);
  EXPECT_EQ(out.notices[0], (Notice{"Cleared the TypeSafe key", false}));
  EXPECT_EQ(out.reply, (DudKeyState{false, true}));
  // Clearing twice is no error, only a different notice.
  out = HandleDudKey("clear", "", false, mu);
  EXPECT_EQ(out.notices[0], (Notice{"There was no TypeSafe key set in Settings to clear", false}));
  unsetenv("TYPESAFE_API_KEY");
}

TEST(DudStatus, OnlyOffFromTheRelay) {
  std::vector<bool> set;
  auto setPref = [&](bool on) -> base::Status {
    set.push_back(on);
    return base::Ok();
  };
  auto out = HandleDudStatus("on", true, setPref);
  EXPECT_TRUE(out.resendPrefs);
  EXPECT_TRUE(set.empty());
  out = HandleDudStatus("off", true, setPref);
  EXPECT_FALSE(out.resendPrefs);
  out = HandleDudStatus("on", false, setPref);
  // Two entries for three calls: the refused "on" never reached setPref.
  EXPECT_EQ(set, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace quillmoor::server::jevkey

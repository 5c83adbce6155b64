#include <gtest/gtest.h>

#include <string>

#include "dud/client.h"

namespace quillmoor::dud {
namespace {

std::string rep(char c, size_t n) { return std::string(n, c); }

TEST(Scrub, WrappedTokenIsMaskedInEveryPart) {
  // A provider key wrapped at 60 columns: neither part alone matches a pattern
  // that needs the whole token, and the tail is short.
  std::string token = "ghp_" + rep('a', 56) + rep('b', 10);
  std::string first = "export X=" + token.substr(0, 51);  // a full 60-byte line
  ASSERT_EQ(first.size(), 60u);
  std::string text = "$ env\r\n" + first + "\r\n" + token.substr(51) + "\r\n$ ";
  std::string got = Scrub(text);
  EXPECT_EQ(got, "$ env\r\nexport X=[redacted]\r\n[redacted]\r\n$ ");
  EXPECT_EQ(got.find("bbbb"), std::string::npos);
}

TEST(Scrub, LongLinesThatAreNotTokensStay) {
  std::string first = "building " + rep('x', 51);
  std::string text = first + "\n" + rep('y', 10) + "\ndone";
  EXPECT_EQ(Scrub(text), text);
}

TEST(Scrub, SecretPathsAndNothingButMarks) {
  EXPECT_EQ(Scrub(".env"), "");
  EXPECT_EQ(Scrub("editing ./config/.env.local: done"), "editing [redacted]: done");
  EXPECT_EQ(Scrub("open src/tokenizer.py?"), "open src/tokenizer.py?");
  EXPECT_EQ(Scrub("cat ~/.ssh/id_rsa."), "cat [redacted].");
  EXPECT_EQ(Scrub("ghp_" + rep('c', 36) + "\n  \n"), "");
  EXPECT_EQ(Scrub(""), "");
}

TEST(Scrub, Base64RunsOfThreeOrMoreLines) {
  std::string line = rep('Q', 64);
  std::string two = "a\n" + line + "\n" + line + "\nb";
  EXPECT_EQ(Scrub(two), two);
  std::string three = "a\n" + rep('L', 20) + "\n" + line + "\n" + line + "\n" + line + "==\nb";
  EXPECT_EQ(Scrub(three), "a\n[redacted]\nb");
}

TEST(Scrub, RedactsKnownShapes) {
  std::string got = Scrub("Authorization: Bearer abcdefghijklmnopqrstuvwxyz\nok");
  EXPECT_EQ(got, "Authorization: Bearer [redacted]\nok");
}

}  // namespace
}  // namespace quillmoor::dud

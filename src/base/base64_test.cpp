/*
 * Checks known pairs of bytes and text in both directions, then wrapped and malformed text.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace quillmoor::base {
namespace {

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg=="), "foob");
  // In order: a short group, padding in the second place, padding before the last group, a
  // character outside the alphabet, and a character after padding.
  for (std::string_view bad : {"Zg=", "Z===", "Zg==Zm9v", "Zm9v-A==", "Zm=v"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillmoor::base

#include "remote/plain.h"

#include <gtest/gtest.h>

namespace quillmoor::remote {
namespace {

TEST(PlainTest, KeepsOnlyPrintableCharacters) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"no such device", "no such device"},
      {"line\nbreak\r\tand\x1b[31mred", "linebreakand[31mred"},
      {"caf\u00e9 \u65e5\u672c \u2713 e\u0301", "caf\u00e9 \u65e5\u672c \u2713 e\u0301"},
      {"a\u00a0b\u2003c\u2028d", "abcd"},    // other spaces, line separator
      {"x\u202ey\u200bz\ufeff", "xyz"},      // bidi override, zero width, BOM
      {"p\ue000q\U000F0000r", "pqr"},        // private use
      {"u\U000E0001v\u0378w", "uvw"},        // a tag character and an unassigned one
      {"bad\xff\xfe!", "bad\ufffd\ufffd!"},  // invalid bytes
      {"\x7f\xc2\x85", ""},                  // DEL and NEL
  };
  for (const auto& c : cases) EXPECT_EQ(Plain(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quillmoor::remote

// The pre-pass carried over a pass: reading again only the lines a pass wrote
// over must note exactly what a fresh walk over the new text notes, or a
// detector would skip a line that holds a secret's word.
#include <gtest/gtest.h>

#include <random>

#include "scrub/detect.h"

namespace quillmoor::scrub {
namespace {

struct writeOver {
  size_t start, end;
  std::string with;
};

// The text with the stretches (in order, not overlapping) written over, and
// the edits as a pass reports them.
std::pair<std::string, std::vector<Hints::edit>> applyWrites(std::string_view text,
                                                             const std::vector<writeOver>& ws) {
  std::string out;
  std::vector<Hints::edit> edits;
  size_t last = 0;
  for (const auto& w : ws) {
    out.append(text.substr(last, w.start - last));
    out.append(w.with);
    edits.push_back(Hints::edit{w.start, w.end, w.with.size()});
    last = w.end;
  }
  out.append(text.substr(last));
  return {out, edits};
}

void expectCarriedOver(std::string_view text, const std::vector<writeOver>& ws) {
  const auto [after, edits] = applyWrites(text, ws);
  const Hints carried(Hints(text), after, edits);
  EXPECT_TRUE(carried == Hints(after)) << "before: " << text << "\nafter: " << after;
}

TEST(HintsCarriedOver, TrickyWrites) {
  const std::string mark = "[REDACTED: secret-value]";
  const std::string lines =
      "alpha beta\npassword=hunter2\n\ncookie: a=b\nplain words here\nlast line";
  struct tc {
    const char* name;
    std::string text;
    std::vector<writeOver> ws;
  };
  const std::vector<tc> cases = {
      {"at the start", lines, {{0, 5, mark}}},
      {"at the very end", lines, {{lines.size() - 4, lines.size(), mark}}},
      {"the whole text", lines, {{0, lines.size(), mark}}},
      {"over a line break, joining two lines", lines, {{6, 14, mark}}},
      {"just the line break", lines, {{10, 11, "x"}}},
      {"the empty line", lines, {{28, 29, mark}}},
      {"right before a line break", lines, {{20, 27, mark}}},
      {"right after a line break", lines, {{11, 19, mark}}},
      {"on neighbouring lines", lines, {{0, 5, mark}, {11, 19, mark}}},
      {"two on one line", lines, {{0, 2, mark}, {6, 8, mark}}},
      {"lines apart", lines, {{0, 5, mark}, {48, 53, mark}}},
      {"taking away the only secret word", lines, {{11, 19, "x"}}},
      {"making a word across the edge", "pa--ss\nquiet\n", {{2, 4, ""}}},
      {"making a word with the next line", "xpa\nss yy\nquiet\n", {{3, 4, ""}}},
      {"writing a line break in", "quiet quiet\nquiet\n", {{5, 6, "\npassword"}}},
      {"shorter and longer writes", lines, {{0, 10, "k"}, {12, 13, mark + mark}}},
      {"a text ending in a line break", "token x\nquiet\n", {{14, 14, ""}, {0, 5, mark}}},
      {"bytes outside ASCII", "caf\xc3\xa9 ok\nquiet\nx\xff", {{10, 12, mark}}},
      {"one byte", "k", {{0, 1, mark}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectCarriedOver(c.text, c.ws);
  }
}

TEST(HintsCarriedOver, RandomWrites) {
  const std::vector<std::string> bits = {
      "password", "token",  "\n",    "\n\n",    "cookie:", "=",     ":",    "curl",
      "id_rsa",   "://",    "quiet", " ",       "-",       "\"",    "@",    "\xc3\xa9",
      "name:",    "export", "pa",    "ss\nkey", "[REDACTED: jwt]", "xyz", "auth"};
  std::mt19937 rng(52);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t parts = rng() % 24;
    for (size_t i = 0; i < parts; ++i) text += bits[rng() % bits.size()];
    std::vector<writeOver> ws;
    size_t at = 0;
    while (at <= text.size() && rng() % 3 != 0) {
      const size_t start = at + rng() % (text.size() - at + 1);
      const size_t end = start + rng() % (text.size() - start + 1) % 12;
      std::string with;
      for (size_t k = rng() % 3; k > 0; --k) with += bits[rng() % bits.size()];
      ws.push_back(writeOver{start, end, with});
      at = end + rng() % 2;
      if (at > text.size()) break;
    }
    expectCarriedOver(text, ws);
    if (HasFailure()) return;
  }
}

// The config-shape gate reads only the lines the hints name; on any text it
// must let through the same families as a reading of the whole text.
TEST(HintsGate, ConfigShapesFindTheSameAsWithout) {
  const std::vector<std::string> texts = {
      "PASSWORD = \"Zx9Yw8Vu7Ts6Rq5Po4\"\nquiet line\n",
      "quiet\n//registry.npmjs.org/:_authToken=npm_aB3dE5fG7hJ9kL1mN2pQ4rS6tU8vW0xY2zA4\n",
      "//registry.npmjs.org/:_PASSWORD=aB3dE5fG7hJ9kL1mN2pQ4r\nend",
      "GET /\nCookie: sid=aB3dE5fG7hJ9kL1mN2pQ4rS6\n",
      "caf\xc3\xa9 Cookie: sid=aB3dE5fG7hJ9kL1mN2pQ4rS6\ncaf\xc3\xa9 api_key=\"Zx9Yw8Vu7Ts6Rq5Po4\"",
      "pa[REDACTED: jwt]ss=Zx9Yw8Vu7Ts6Rq5Po4\n",
      "[REDACTED: bearer-token] x=Zx9Yw8Vu7Ts6Rq5Po4 cookie:[REDACTED: jwt]a=b\n",
      "coo\nkie: a=b\n:_au\nth=x\npa\nss=Zx9Yw8Vu7Ts6Rq5Po4",
      "no words at all here\njust: text = plain\n",
      "",
  };
  for (const auto& t : texts) {
    const Hints h(t);
    std::vector<range> coveredWith, coveredWithout;
    EXPECT_EQ(extraSpans(t, coveredWith, &h), extraSpans(t, coveredWithout, nullptr)) << t;
    EXPECT_EQ(coveredWith, coveredWithout) << t;
  }
}

}  // namespace
}  // namespace quillmoor::scrub

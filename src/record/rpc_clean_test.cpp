// Message cleaning of stream recordings against tables of messages and
// chunk texts.

#include "record/rpc_clean.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "record/redact.h"

namespace quillmoor::record {
namespace {

const std::string kToken = "ghp_" + std::string(36, 'c');
const std::string kBegin = "-----BEGIN PRIVATE KEY-----\n";
const std::string kEnd = "-----END PRIVATE KEY-----";

TEST(RpcCleanTest, TakesChunkAndPromptTextsInOrder) {
  base::Json chunk = base::Json::parse(
      R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}})");
  auto taken = takeMessageTexts(chunk);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].text, "hi");
  EXPECT_EQ(chunk["params"]["update"]["content"]["text"], "");
  taken[0].set(chunk, "back");
  EXPECT_EQ(chunk["params"]["update"]["content"]["text"], "back");
  base::Json gone = base::Json::parse(R"({"params":{}})");
  taken[0].set(gone, "x");  // the place no longer exists
  EXPECT_EQ(gone, base::Json::parse(R"({"params":{}})"));

  base::Json prompt = base::Json::parse(
      R"({"method":"session/prompt","params":{"prompt":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"},{"type":"text","text":"c"}]}})");
  auto parts = takeMessageTexts(prompt);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].text + parts[1].text + parts[2].text, "abc");
  EXPECT_EQ(prompt["params"]["prompt"][2]["text"], "");
  parts[2].set(prompt, "C");
  EXPECT_EQ(prompt["params"]["prompt"][3]["text"], "C");

  base::Json tool = base::Json::parse(
      R"({"params":{"update":{"sessionUpdate":"tool_call","content":{"text":"kept"}}}})");
  EXPECT_TRUE(takeMessageTexts(tool).empty());
}

TEST(RpcCleanTest, KeysAreClippedRedactedAndKeptApart) {
  int64_t clipped = 0;
  const std::string longKey(300, 'k');
  base::Json in = base::Json::object();
  in[longKey] = 1;
  in[kToken] = 2;
  in["ghp_" + std::string(36, 'd')] = 3;
  in["[redacted]#2"] = 4;
  in["nested"] = base::Json::array({base::Json::object({{kToken, "v"}})});
  base::Json out = redactKeys(in, clipped);
  EXPECT_EQ(clipped, 1);
  EXPECT_TRUE(out.contains(Clip(longKey, 256)));
  EXPECT_EQ(out["[redacted]"], 2);
  EXPECT_EQ(out["[redacted]#2"], 3);
  EXPECT_EQ(out["[redacted]#2#2"], 4);  // the copy already held "[redacted]#2"
  EXPECT_EQ(out["nested"][0]["[redacted]"], "v");

  int64_t n = 0;
  base::Json clippedCopy = clipCount(base::Json::parse(R"({"a":"123456","b":["1234","12345"]})"), 4, n);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(clippedCopy["b"][0], "1234");
  EXPECT_EQ(clippedCopy["a"], Clip("123456", 4));
  base::Json original = base::Json::parse(R"({"a":[1,{"b":"c"}]})");
  base::Json copy = cloneValue(original);
  copy["a"][1]["b"] = "d";
  EXPECT_EQ(original["a"][1]["b"], "c");
}

TEST(RpcCleanTest, SplitHeld) {
  struct Case {
    std::string text, head, tail;
  };
  const std::string longWord(300, 'w');
  const std::vector<Case> cases = {
      {"one two three ", "one ", "two three "},
      {"one two", "", "one two"},
      {"", "", ""},
      {"a\tb\r\nc\n", "a\t", "b\r\nc\n"},
  };
  for (const Case& c : cases) {
    auto [head, tail] = splitHeld(c.text);
    EXPECT_EQ(head, c.head) << c.text;
    EXPECT_EQ(tail, c.tail) << c.text;
  }
  // A long last word: at most 256 bytes held, starting on a character start.
  const std::string wide = "x " + std::string(99, 'a') + "\xC3\xA9" + std::string(199, 'b');
  auto [head, tail] = splitHeld(wide);
  EXPECT_LE(tail.size(), 256u);
  EXPECT_NE(static_cast<unsigned char>(tail[0]) & 0xC0, 0x80);
  EXPECT_EQ(head + tail, wide);
  EXPECT_EQ(splitHeld("x " + longWord).second.size(), 256u);
}

TEST(RpcCleanTest, RedactAfterKeepsASplitSecretWhole) {
  struct Case {
    std::string context, text, want;
  };
  const std::vector<Case> cases = {
      {"", "key " + kToken, "key [redacted]"},
      {"some words ", "more words", "more words"},
      {"token " + kToken.substr(0, 20), kToken.substr(20) + " then", "[redacted] then"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactAfter(c.context, c.text), c.want) << c.text;
}

TEST(RpcCleanTest, ContextWindowAndOpenKeys) {
  const std::string big(20000, 'x');
  auto [window, open] = contextOf("", 0, big);
  EXPECT_EQ(window.size(), 16384u);
  EXPECT_EQ(open, 0u);
  const std::string wide = std::string(3700, 'y') + std::string(6200, 'y') + "\xC3\xA9" +
                           std::string(16383, 'z');
  auto [w2, o2] = contextOf("", 0, wide);
  EXPECT_LE(w2.size(), 16384u);
  EXPECT_NE(static_cast<unsigned char>(w2[0]) & 0xC0, 0x80);

  // A key block whose opening falls out of the window stays masked through
  // the synthetic opening line, until it has run 65,536 bytes.
  auto [c1, l1] = contextOf("", 0, "intro " + kBegin + "MIIE");
  EXPECT_GT(l1, 0u);
  auto [c2, l2] = contextOf(c1, l1, std::string(20000, 'A'));
  EXPECT_TRUE(c2.starts_with(kBegin));
  EXPECT_EQ(l2, l1 + 20000);
  EXPECT_EQ(redactAfter(c2, "BBBB"), "");  // still key material: nothing new shows
  auto [c3, l3] = contextOf(c2, l2, std::string(50000, 'A'));
  EXPECT_EQ(l3, 0u);
  EXPECT_FALSE(c3.starts_with(kBegin));

  EXPECT_EQ(openKeyStart("no key here"), std::nullopt);
  EXPECT_EQ(openKeyStart("ab" + kBegin + "MIIE"), 2u);
  EXPECT_EQ(openKeyStart("ab" + kBegin + "MIIE\n" + kEnd), std::nullopt);
  EXPECT_EQ(openKeyStart("ab" + kBegin + "MIIE\n-----END PRIV"), 2u);
  EXPECT_EQ(openKeyStart("-----BEGIN PUBLIC KEY-----\nMIIB"), std::nullopt);
}

}  // namespace
}  // namespace quillmoor::record

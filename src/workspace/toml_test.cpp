/*
 * Checks parseTOML from three sides: good documents against the exact table they must give, bad
 * ones against the exact error text, and randomly edited ones against the rule that a failure is
 * the reader's own. Expected tables are built with the short helpers below and compared through
 * the defaulted equality of tomlValue. Error cases go through one helper, which also checks that
 * the error wraps kErrNotTOML. Messages are compared whole, so a change to the reader's wording or
 * line counting has to be made here too.
 */
#include "workspace/toml.h"

#include <gtest/gtest.h>

#include <random>

namespace quillmoor::workspace {
namespace {

tomlValue str(std::string s) { return tomlValue{std::move(s)}; }
tomlValue raw(std::string s) { return tomlValue{tomlRaw{std::move(s)}}; }
tomlValue tab(tomlTable t) { return tomlValue{std::move(t)}; }
tomlValue list(tomlList l) { return tomlValue{std::move(l)}; }

// A document that is accepted gives "(parsed)", which no case expects, so it fails as an ordinary
// mismatch. The check inside is an EXPECT because gtest's ASSERT macros only work in functions
// returning void.
std::string tomlError(std::string_view text) {
  auto r = parseTOML(text);
  if (r) return "(parsed)";
  EXPECT_TRUE(base::Is(r.error(), kErrNotTOML)) << r.error().Text();
  return r.error().Text();
}

TEST(ParseTOMLTest, Documents) {
  struct Case {
    // The byte order mark row is two adjacent literals because a hex escape takes every hex digit
    // after it: in one literal, \xBF would swallow the a of "a = 'x'".
    std::string text;
    tomlTable want;
  };
  // Some rows pin choices that are easy to break. A second [a] adds to the first, so x and y end
  // up in one table. [[a]] after a = [1] appends a table to that list, and [a.b] after [[a]] goes
  // into the array's element. Five quotes at the end of a multi-line string are two of content and
  // three that close it, giving ab"". A line end straight after the opening quotes is dropped, and
  // a backslash at a line end removes the break and the indent after it.
  const Case cases[] = {
      {"", {}},
      {"# only a comment\n\n   \n# another\n", {}},
      {"\xEF\xBB\xBF"
       "a = 'x'",
       {{"a", str("x")}}},
      {"model_provider = \"ollama\" # local\n", {{"model_provider", str("ollama")}}},
      {"profile = 'work'\n[profiles.work]\nopenai_base_url = \"https://x.example/v1\"\n",
       {{"profile", str("work")},
        {"profiles", tab({{"work", tab({{"openai_base_url", str("https://x.example/v1")}})}})}}},
      {"[a]\nx = 1\n[a]\ny = 2\n", {{"a", tab({{"x", raw("1")}, {"y", raw("2")}})}}},
      {"[[p]]\nn = 1\n[[p]]\nn = 2\n",
       {{"p", list({tab({{"n", raw("1")}}), tab({{"n", raw("2")}})})}}},
      {"a = [1]\n[[a]]\nb = true\n", {{"a", list({raw("1"), tab({{"b", tomlValue{true}}})})}}},
      {"[[a]]\n[a.b]\nc = 1\n", {{"a", list({tab({{"b", tab({{"c", raw("1")}})}})})}}},
      {"a = 42\nb = -1.5e3\nc = 1979-05-27T07:32:00Z\nd = 07:32:00\ne = nan\nf = +inf\n"
       "g = 1.2.3\nh = 0x1F\n",
       {{"a", raw("42")},
        {"b", raw("-1.5e3")},
        {"c", raw("1979-05-27T07:32:00Z")},
        {"d", raw("07:32:00")},
        {"e", raw("nan")},
        {"f", raw("+inf")},
        {"g", raw("1.2.3")},
        {"h", raw("0x1F")}}},
      {"d = 1979-05-27 07:32:00 # when\n", {{"d", raw("1979-05-27 07:32:00")}}},
      {"s = \"caf\\u00e9 \\U0001F600 \\t\\\"\"", {{"s", str("caf\u00e9 \U0001F600 \t\"")}}},
      {"s = \"\"\"\nline\n\"\"\"", {{"s", str("line\n")}}},
      {"s = \"\"\"ab\"\"\"\"\"", {{"s", str("ab\"\"")}}},
      {"s = '''\r\nraw \\n ''x'' '''", {{"s", str("raw \\n ''x'' ")}}},
      {"s = \"\"\"one \\\n    two\"\"\"", {{"s", str("one two")}}},
      {"t = { a = 1, b.c = 'x', }\n",
       {{"t", tab({{"a", raw("1")}, {"b", tab({{"c", str("x")}})}})}}},
      {"t = {\n  a = [1, 'two', [3],\n  ], # mixed\n}\n",
       {{"t", tab({{"a", list({raw("1"), str("two"), list({raw("3")})})}})}}},
      {"\"\" = 1\n'q.k' = 2\na.\"b\" . c = 3\r\n",
       {{"", raw("1")}, {"q.k", raw("2")}, {"a", tab({{"b", tab({{"c", raw("3")}})}})}}},
      {"x = 1\n[x2]\n[x2.y]\n", {{"x", raw("1")}, {"x2", tab({{"y", tab({})}})}}},
  };
  for (const auto& c : cases) {
    auto got = parseTOML(c.text);
    // This must stop the test, since the next line dereferences got.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseTOMLTest, RawValueIsNotAString) {
  auto got = parseTOML("a = 1\nb = '1'\n");
  ASSERT_TRUE(got.has_value());
  // The variant compares which alternative it holds before the contents, so the same character 1
  // differs as tomlRaw and as std::string.
  EXPECT_NE(got->at("a"), got->at("b"));
  EXPECT_FALSE(got->at("a").isString());
}

TEST(ParseTOMLTest, Errors) {
  const std::string s = ": not TOML that can be read";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"model_provider = ollama\n", "line 1: \"ollama\" is not a value" + s},
      {"a = True", "line 1: \"True\" is not a value" + s},
      {"a = 1\na = 2\n", "line 2: \"a\" is set twice" + s},
      {"a = 1\n[a]\n", "line 2: \"a\" is a value and a table" + s},
      {"a = 1\na.b = 2\n", "line 2: \"a\" is a value and a table" + s},
      {"a = 1\n[[a]]\n", "line 2: \"a\" is a table or a value and an array of tables" + s},
      {"[a]\n[[a]]\n", "line 2: \"a\" is a table or a value and an array of tables" + s},
      {"a = []\n[a]\n", "line 2: an empty array where a table is" + s},
      {"a = [1]\n[a.b]\n", "line 2: an array that is not of tables where a table is" + s},
      {"[[a]\n", "line 1: expected ]]" + s},
      {"[[a] ]\n", "line 1: expected ]]" + s},
      {"[a\n", "line 1: expected ]" + s},
      {"a 1\n", "line 1: expected =" + s},
      {"a = 1 2\n", "line 1: expected the end of the line" + s},
      {"a = 1\r", "line 1: expected the end of the line" + s},
      {"= 1\n", "line 1: a key was expected" + s},
      {"a =\n", "line 1: a value was expected" + s},
      {"a = ", "line 1: a value was expected" + s},
      {"a = [1 2]", "line 1: expected , or ]" + s},
      {"a = [1,\n2,\n", "line 3: an array was not closed" + s},
      {"a = {b = 1 c = 2}", "line 1: expected , or }" + s},
      {"a = {b = 1,", "line 1: an inline table was not closed" + s},
      {"a = {b = 1, b = 2}", "line 1: \"b\" is set twice" + s},
      {"a = 'x\n'", "line 1: a string was not closed" + s},
      {"a = 'x\r'", "line 1: a line end in a string" + s},
      {"a = \"x\ny\"", "line 1: a line end in a string" + s},
      {"a = \"x", "line 1: a string was not closed" + s},
      {"a = \"x\\", "line 1: an escape was cut off" + s},
      {"a = \"\\u12xy\"", "line 1: a bad escape" + s},
      {"a = \"\\u12\"", "line 1: an escape was cut off" + s},
      {"a = \"\\u12", "line 1: an escape was cut off" + s},
      {"a = \"\\uD800\"", "line 1: a bad escape" + s},
      {"a = \"\\U00110000\"", "line 1: a bad escape" + s},
      {"a = \"\\e\"", "line 1: a bad escape" + s},
      {"a = \"one \\\ntwo\"", "line 1: a bad escape" + s},
      {"a = \"\"\"x\"\"\"\"\"\"", "line 1: too many quotes" + s},
      {"a = '''x", "line 1: a string was not closed" + s},
      {"a = \xff", "not valid UTF-8" + s},
  };
  for (const auto& c : cases) EXPECT_EQ(tomlError(c.text), c.want) << c.text;
}

TEST(ParseTOMLTest, NestingLimit) {
  // nested(2) is a = [[1]]. The next two checks fix the limit exactly: 64 levels pass and 65 do
  // not.
  auto nested = [](int n) { return "a = " + std::string(n, '[') + "1" + std::string(n, ']'); };
  EXPECT_TRUE(parseTOML(nested(64)).has_value());
  EXPECT_EQ(tomlError(nested(65)), "line 1: nested too deeply: not TOML that can be read");
  // Inline tables count as well.
  std::string deep = "a = ";
  for (int i = 0; i < 70; ++i) deep += "{b = ";
  deep += "1" + std::string(70, '}');
  EXPECT_EQ(tomlError(deep), "line 1: nested too deeply: not TOML that can be read");
  // Far deeper than the limit fails the same way instead of exhausting the stack.
  EXPECT_EQ(tomlError(nested(100000)), "line 1: nested too deeply: not TOML that can be read");

  // Dotted keys and table headers nest tables too, and count with the values
  // under them: a key of 300,000 parts is refused, not built and then torn
  // down one level of recursion per part.
  auto dotted = [](int n) {
    // dotted(3) is k.k.k, so n counts the parts and not the dots.
    std::string k = "k";
    for (int i = 1; i < n; ++i) k += ".k";
    return k;
  };
  EXPECT_TRUE(parseTOML(dotted(64) + " = 1").has_value());
  const std::string refused = "line 1: nested too deeply: not TOML that can be read";
  const std::string cases[] = {
      dotted(300000) + " = 1",
      "[" + dotted(300000) + "]\n",
      "[[" + dotted(300000) + "]]\n",
      "a = {" + dotted(300000) + " = 1}",
  };
  // The label is cut to 12 characters, since each text is about 600,000 long.
  for (const auto& text : cases) EXPECT_EQ(tomlError(text), refused) << text.substr(0, 12);
  // A header and a key under it add up.
  EXPECT_EQ(tomlError("[" + dotted(40) + "]\n" + dotted(40) + " = 1"),
            "line 2: nested too deeply: not TOML that can be read");
  // 30 header parts, 30 key parts and the inline table stay under 64, where 40 + 40 = 80 above
  // does not.
  EXPECT_TRUE(parseTOML("[" + dotted(30) + "]\n" + dotted(30) + " = {a = 1}").has_value());
}

// A bounded mutation loop, run under the sanitizers: pieces of documents of
// every shape the reader knows are cut, spliced and sprinkled with quotes,
// brackets, escapes, line ends and invalid bytes. Nothing may crash, and every
// failure must be the reader's own.
TEST(ParseTOMLTest, FuzzedDocumentsNeverCrash) {
  const std::vector<std::string> seeds = {
      "profile = 'work'\n[profiles.work]\nmodel_provider = \"ollama\"\n",
      "[model_providers.openai]\nbase_url = \"https://api.example/v1\" # x\n",
      "a = [1, [2, {b = 'c'}], \"\"\"m\nl\"\"\", '''r''']\n[[t]]\nx = 1979-05-27 07:32:00\n",
      "s = \"\\u00e9\\U0001F600\\\\\\\"\" \r\nt = { a.b = true, c = -inf, }\n",
      "\"q k\" . 'l' = \"\"\"a \\\n  b\"\"\"\"\"\n[x]\n[x]\n",
  };
  // Some pieces are broken on purpose: \U0010 lacks half its digits, \xc3 starts a two-byte
  // character without its second byte, and \xff occurs nowhere in UTF-8.
  const std::string sprinkles[] = {"\"", "'",  "\"\"\"", "'''", "[",           "]",    "[[",
                                   "]]", "{",  "}",      "=",   ",",           ".",    "#",
                                   "\n", "\r", "\\",     "\\u", "\\U0010",     "\xff", "\xc3",
                                   " ",  "\t", "true",   "1e5", "\xEF\xBB\xBF"};
  // A fixed seed makes a failing round come back on the next run with the same standard library.
  std::mt19937 rng(20240517);
  // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap round to the largest size_t.
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[pick(seeds.size())];
    int edits = 1 + static_cast<int>(pick(6));
    for (int e = 0; e < edits; ++e) {
      // The + 1 lets an edit fall at the very end, and keeps the range valid once the text is
      // empty.
      size_t at = pick(text.size() + 1);
      switch (pick(4)) {
        case 0:
          text.insert(at, sprinkles[pick(std::size(sprinkles))]);
          break;
        case 1:
          // Erasing at the end would remove nothing, so it steps back one byte. A count past the
          // end is clamped by erase.
          if (!text.empty()) text.erase(at == text.size() ? at - 1 : at, 1 + pick(8));
          break;
        case 2: {
          const std::string& other = seeds[pick(seeds.size())];
          size_t from = pick(other.size());
          text.insert(at, other.substr(from, pick(other.size() - from + 1)));
          break;
        }
        default:
          // Cutting at 0 leaves an empty text, which is why the erase above tests for it.
          text = text.substr(0, at);
          break;
      }
    }
    auto r = parseTOML(text);
    if (r) {
      ++parsed;
      continue;
    }
    ASSERT_TRUE(base::Is(r.error(), kErrNotTOML)) << r.error().Text();
    const std::string& msg = r.error().Text();
    ASSERT_TRUE(msg.starts_with("line ") || msg.starts_with("not valid UTF-8: ")) << msg;
  }
  // The loop reaches both outcomes, so it exercises more than the first check.
  EXPECT_GT(parsed, 100);
  // Of 20,000 rounds at least 101 must parse and at least 101 must fail.
  EXPECT_LT(parsed, 19900);
}

}  // namespace
}  // namespace quillmoor::workspace

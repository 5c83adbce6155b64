/*
 * Pins down what the JSON layer writes, accepts and reports, mostly by comparing whole output
 * strings. The marshalling tests build values in code and check the indented, compact and sorted
 * forms; the parsing tests feed text in and check values, decoded strings and exact error messages
 * with byte offsets. Later tests cover reading members out of a parsed value and scanning an
 * object's members without building one. MarshalCompact serves throughout as the short way to
 * compare a whole value.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillmoor::base {
namespace {

// Parses text that a test expects to be valid. A failure is recorded with the parser's message,
// but the test is not stopped: a default Json comes back, so later checks may fail as well.
Json mustParse(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().Text());
  return v ? std::move(*v) : Json();
}

TEST(MarshalTest, IndentedFormOfTheStateFiles) {
  // Members come out in the order they are assigned here, so "version" stays ahead of "name"
  // although it sorts after it.
  Json v = Json::object();
  v["version"] = 2;
  v["name"] = "main";
  // Places empty containers inside an object, an array and the top level, next to filled ones. An
  // empty one must stay on one line as [] or {} at each of these depths, while a filled one opens
  // a new indent level.
  v["tabs"] = Json::array({Json::object({{"panes", Json::array()}, {"split", Json::object()}}),
                           Json::array({Json::array(), 1})});
  v["empty"] = Json::object();
  v["ok"] = true;
  v["none"] = nullptr;
  EXPECT_EQ(Marshal(v),
            "{\n"
            "  \"version\": 2,\n"
            "  \"name\": \"main\",\n"
            "  \"tabs\": [\n"
            "    {\n"
            "      \"panes\": [],\n"
            "      \"split\": {}\n"
            "    },\n"
            "    [\n"
            "      [],\n"
            "      1\n"
            "    ]\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"ok\": true,\n"
            "  \"none\": null\n"
            "}");
  // The compact form has no white space at all, neither after colons nor after commas.
  EXPECT_EQ(MarshalCompact(v),
            "{\"version\":2,\"name\":\"main\",\"tabs\":[{\"panes\":[],\"split\":{}},[[],1]],"
            "\"empty\":{},\"ok\":true,\"none\":null}");

  // The newline comes once, after the whole value, and has to be asked for: the calls without
  // options below end right at the last character.
  MarshalOptions opts;
  opts.trailing_newline = true;
  EXPECT_EQ(Marshal(Json::object(), opts), "{}\n");
  EXPECT_EQ(Marshal(Json::array()), "[]");
  EXPECT_EQ(Marshal(Json("x")), "\"x\"");
  // The indent is a piece of text repeated for each level rather than a number of spaces, so a tab
  // works as well.
  opts.indent = "\t";
  opts.trailing_newline = false;
  EXPECT_EQ(Marshal(Json::array({1, 2}), opts), "[\n\t1,\n\t2\n]");
}

// Character arrays of any length become string values up to their first NUL,
// alone, as members and as array elements.
TEST(MarshalTest, CharacterArraysAreStrings) {
  // The array has 16 characters, of which 14 are NUL. Taking its full length would put those into
  // the string; the expected value is just "ab".
  char buffer[16] = "ab";
  // Holds c, d, NUL, e, f and the closing NUL. The value must end at the first NUL, giving "cd".
  const char embedded[] = "cd\0ef";
  Json v = {{"buffer", buffer}, {"embedded", embedded}, {"list", Json::array({"x", "yz"})}};
  EXPECT_EQ(MarshalCompact(v), R"({"buffer":"ab","embedded":"cd","list":["x","yz"]})");
  // An empty literal is still a character array, of one NUL, and must become an empty string
  // rather than null.
  v["buffer"] = "";
  EXPECT_TRUE(v["buffer"].is_string());
  EXPECT_EQ(v["buffer"], Json(std::string()));
  EXPECT_TRUE(v["list"][1] == "yz");
}

// Sorting has to reach objects inside objects and objects inside arrays, while array elements keep
// their places. Keys compare by byte value, so "B" (0x42) comes before "a" (0x61).
TEST(MarshalTest, SortedKeysAtEveryLevel) {
  Json v = Json::object();
  v["b"] = Json::object({{"z", 1}, {"a", 2}});
  v["a"] = Json::array({Json::object({{"y", 1}, {"x", 2}})});
  v["B"] = 0;
  MarshalOptions opts;
  // An empty indent selects the one-line form, so the sorted text can be compared without line
  // breaks.
  opts.indent.clear();
  opts.sort_keys = true;
  EXPECT_EQ(Marshal(v, opts), "{\"B\":0,\"a\":[{\"x\":2,\"y\":1}],\"b\":{\"a\":2,\"z\":1}}");
  // Insertion order otherwise.
  EXPECT_EQ(MarshalCompact(v), "{\"b\":{\"z\":1,\"a\":2},\"a\":[{\"y\":1,\"x\":2}],\"B\":0}");
}

TEST(MarshalTest, NumbersAsFloat64Text) {
  struct FloatCase {
    double in;
    std::string want;
  };
  const FloatCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789.125, "123456789.125"},
      {-2.5, "-2.5"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {3, "3"},
      {1e100, "1e+100"},
      {0.000001234, "0.000001234"},
      {12345678912345678.0, "12345678912345678"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalCompact(Json(c.in)), c.want) << c.want;

  // Integers must not pass through a double on the way out. The largest uint64_t,
  // 18446744073709551615, has no exact double and would round up to 2^64.
  EXPECT_EQ(MarshalCompact(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(MarshalCompact(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  // JSON has no spelling for NaN, so null stands in for it.
  EXPECT_EQ(MarshalCompact(Json(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(MarshalTest, StringEscapes) {
  // One input with its two expected texts: html is the default output, plain is the output with
  // escape_html switched off.
  struct StrCase {
    std::string in;
    std::string html;
    std::string plain;
  };
  const StrCase cases[] = {
      {"<a href=\"x\">&amp;</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\"",
       "\"<a href=\\\"x\\\">&amp;</a>\""},
      {"tab\there\nnl\\", "\"tab\\there\\nnl\\\\\"", "\"tab\\there\\nnl\\\\\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\"", "\"\\u0000\\u001f\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\"", "\"\\u2028\\u2029\""},
      {"a\xff"
       "b",
       "\"a\\ufffdb\"", "\"a\\ufffdb\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\"", "\"\\ufffd\\ufffd\""},
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\"",
       "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {"\x08\x0c\x0d", "\"\\b\\f\\r\"", "\"\\b\\f\\r\""},
      {"/", "\"/\"", "\"/\""},
  };
  // The indent is cleared as well, so that these options differ from MarshalCompact in the
  // escaping.
  MarshalOptions plain;
  plain.indent.clear();
  plain.escape_html = false;
  for (const auto& c : cases) {
    EXPECT_EQ(MarshalCompact(Json(c.in)), c.html) << c.html;
    EXPECT_EQ(Marshal(Json(c.in), plain), c.plain) << c.plain;
  }
  // Keys are escaped the same way.
  EXPECT_EQ(MarshalCompact(Json::object({{"<k>", 1}})), "{\"\\u003ck\\u003e\":1}");
}

TEST(MarshalTest, DeepNestingDoesNotRecurse) {
  // The deepest nesting the parser accepts: ErrorsWithOffsets shows the 1001st bracket being
  // refused.
  const int depth = 1000;
  std::string text(depth, '[');
  text += std::string(depth, ']');
  Json v = mustParse(text);
  EXPECT_EQ(MarshalCompact(v), text);
  std::string indented = Marshal(v);
  EXPECT_EQ(indented.substr(0, 5), "[\n  [");
}

TEST(ParseTest, ValuesAndRoundTrip) {
  const std::string text =
      "{\n  \"a\": [\n    1,\n    -2,\n    3.5,\n    1e+21\n  ],\n  \"b\": {\n    \"c\": "
      "\"\\u003cx\\u003e\",\n    \"d\": null\n  },\n  \"e\": false\n}";
  Json v = mustParse(text);
  EXPECT_EQ(Marshal(v), text);
  // A number keeps its kind: without a fraction or exponent it is an integer, with one it is a
  // float.
  EXPECT_TRUE(v["a"][0].is_number_integer());
  EXPECT_TRUE(v["a"][2].is_number_float());
  EXPECT_EQ(v["b"]["c"], "<x>");

  // Both ends of the 64-bit range stay exact integers. One step further, 18446744073709551616
  // (2^64), no longer fits and is held as a float instead of failing.
  EXPECT_EQ(mustParse("18446744073709551615").get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(mustParse("-9223372036854775808").get<int64_t>(), INT64_MIN);
  EXPECT_TRUE(mustParse("18446744073709551616").is_number_float());
  // A number too small for a double quietly becomes zero, whereas one too large, as below, is an
  // error.
  EXPECT_EQ(mustParse("1e-400").get<double>(), 0.0);
  EXPECT_EQ(mustParse(" \t\r\n\"x\" \n").get<std::string>(), "x");
  // The text 1e400 is well-formed JSON, so the error is of the type kind and not a syntax error.
  // Its offset, 5, is the end of the number.
  auto huge = Parse("1e400");
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(Is(huge.error(), kErrJSONType));
  EXPECT_EQ(huge.error().Text(), "json: number 1e400 is too large to hold at offset 5");
}

TEST(ParseTest, StringDecoding) {
  // Escapes, a surrogate pair, lone surrogates and bad bytes.
  Json v = mustParse(
      "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\", \"\\u00e9\\ud83d\\ude00\", \"\\ud800x\", \"\\udc00\","
      " \"a\xff"
      "b\", \"\\ud800\\u0041\"]");
  EXPECT_EQ(v[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ(v[1], "\xc3\xa9\xf0\x9f\x98\x80");
  // A high surrogate with no partner becomes U+FFFD (ef bf bd), and the ordinary character after
  // it survives.
  EXPECT_EQ(v[2], "\xef\xbf\xbdx");
  EXPECT_EQ(v[3], "\xef\xbf\xbd");
  EXPECT_EQ(v[4],
            "a\xef\xbf\xbd"
            "b");
  // The second escape is not a low surrogate, so it must not be swallowed with the first: the
  // result is U+FFFD followed by "A".
  EXPECT_EQ(v[5],
            "\xef\xbf\xbd"
            "A");
}

TEST(ParseTest, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  // The second "a" overwrites 1 with 3 in place, so "a" still comes before "b".
  Json v = mustParse("{\"a\":1,\"b\":2,\"a\":3}");
  EXPECT_EQ(MarshalCompact(v), "{\"a\":3,\"b\":2}");
}

TEST(ParseTest, RepeatedKeysOfAWideObjectKeepTheirFirstPlaces) {
  // Past a few members the keys are looked up through an index: the same rule.
  std::string text = "{";
  // Each member ends with a comma, so the repeated keys can be appended directly.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeats a key from the middle, the last one and the first one. The new value of k39 holds a
  // small object with its own repeated key, so the rule is checked there too, inside a wide
  // object.
  text += "\"k3\":\"late\",\"k39\":[{\"x\":1,\"x\":2}],\"k0\":null}";
  Json v = mustParse(text);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // The three repeats add no members: 40, not 43.
  ASSERT_EQ(keys.size(), 40u);
  EXPECT_EQ(keys[0], "k0");
  EXPECT_EQ(keys[3], "k3");
  EXPECT_EQ(keys[39], "k39");
  EXPECT_TRUE(v["k0"].is_null());
  EXPECT_EQ(v["k3"], "late");
  EXPECT_EQ(MarshalCompact(v["k39"]), "[{\"x\":2}]");
}

TEST(ParseTest, ErrorsWithOffsets) {
  // The expected message is kept without its offset, because Text() joins the two while
  // AsJSONSyntaxError hands them back separately.
  struct ErrCase {
    std::string in;
    std::string msg;
    size_t offset;
  };
  // The offset counts the bytes read including the offending one: in "[1,]" the bracket has index
  // 3 and is reported at 4. When input runs out, the offset is the input's length. Ending inside a
  // literal or number is reported as an unexpected space, so "tru" complains about ' ' at 3. In
  // "01" the zero is already a complete number, which makes the 1 trailing data. An offending byte
  // is shown as the character of that value: c3 appears as U+00C3, encoded c3 83.
  const ErrCase cases[] = {
      {"", "unexpected end of JSON input", 0},
      {" ", "unexpected end of JSON input", 1},
      {"{", "unexpected end of JSON input", 1},
      {"[1,]", "invalid character ']' looking for beginning of value", 4},
      {"{\"a\" 1}", "invalid character '1' after object key", 6},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair", 8},
      {"[1 2]", "invalid character '2' after array element", 4},
      {"tru", "invalid character ' ' in literal true (expecting 'e')", 3},
      {"nul", "invalid character ' ' in literal null (expecting 'l')", 3},
      {"-", "invalid character ' ' in numeric literal", 1},
      {"01", "invalid character '1' after top-level value", 2},
      {"1.", "invalid character ' ' after decimal point in numeric literal", 2},
      {"1e", "invalid character ' ' in exponent of numeric literal", 2},
      {"1e+", "invalid character ' ' in exponent of numeric literal", 3},
      {"\"abc", "unexpected end of JSON input", 4},
      {"\"a\nb\"", "invalid character '\\n' in string literal", 3},
      {"\"\\x\"", "invalid character 'x' in string escape code", 3},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 6},
      {"{,}", "invalid character ',' looking for beginning of object key string", 2},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 2},
      {"1 2", "invalid character '2' after top-level value", 3},
      {"[]x", "invalid character 'x' after top-level value", 3},
      {"\x01", "invalid character '\\x01' looking for beginning of value", 1},
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value", 1},
      {"'", "invalid character '\\'' looking for beginning of value", 1},
      {"[\"a\",]", "invalid character ']' looking for beginning of value", 6},
      {"{\"a\":}", "invalid character '}' looking for beginning of value", 6},
      {"  x", "invalid character 'x' looking for beginning of value", 3},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string", 8},
      {"[1,2", "unexpected end of JSON input", 4},
      {"falsy", "invalid character 'y' in literal false (expecting 'e')", 5},
      {"-x", "invalid character 'x' in numeric literal", 2},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal", 3},
      {"1e+x", "invalid character 'x' in exponent of numeric literal", 4},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Text(), c.msg + " at offset " + std::to_string(c.offset));
    EXPECT_TRUE(Is(v.error(), kErrJSONSyntax));
    // Callers add context to errors, so the message and offset must still be found beneath a
    // wrapping error.
    Error wrapped = Errorf("parse agents.json: {}", v.error());
    auto se = AsJSONSyntaxError(wrapped);
    ASSERT_TRUE(se.has_value()) << c.in;
    EXPECT_EQ(se->message, c.msg);
    EXPECT_EQ(se->offset, c.offset);
  }
  EXPECT_FALSE(AsJSONSyntaxError(Error::New("other")).has_value());

  // Nothing closes these brackets, yet the depth error comes first, at the 1001st one, rather than
  // an unexpected end of input.
  std::string deep(1001, '[');
  auto v = Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(), "invalid character '[' exceeded max depth at offset 1001");
}

TEST(ParseTest, PrefixStopsAfterTheFirstValue) {
  // The used count runs from the start of the input to just past the value. Leading spaces are
  // included and what follows is not: "  [1, 2]  tail" gives 2 + 6 = 8.
  struct PrefixCase {
    std::string in;
    size_t used;
    std::string value;
  };
  const PrefixCase cases[] = {
      {"{\"a\":1}{\"b\":2}", 7, "{\"a\":1}"},
      {"  [1, 2]  tail", 8, "[1,2]"},
      {"123 456", 3, "123"},
      {"123", 3, "123"},
      {"\"s\"\n", 3, "\"s\""},
      {"true\n", 4, "true"},
  };
  for (const auto& c : cases) {
    size_t used = 0;
    auto v = ParsePrefix(c.in, &used);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Text();
    EXPECT_EQ(used, c.used) << c.in;
    EXPECT_EQ(MarshalCompact(*v), c.value);
  }
  // An arbitrary starting value, which shows that a failed call leaves the count untouched.
  size_t used = 99;
  EXPECT_FALSE(ParsePrefix("   ", &used).has_value());
  EXPECT_FALSE(ParsePrefix("[1,", &used).has_value());
  EXPECT_EQ(used, 99u);
}

TEST(FindTest, ExactFirstThenFolded) {
  // Three keys differ only in case, so an exact match and a folded one can be told apart by the
  // value found.
  Json v = mustParse("{\"NAME\":1,\"Name\":2,\"name\":3,\"Kelvin\":4}");
  EXPECT_EQ(*Find(v, "name"), 3);
  EXPECT_EQ(*Find(v, "Name"), 2);
  EXPECT_EQ(*Find(v, "nAmE"), 1);  // the first that folds equal
  // The bytes e2 84 aa are the Kelvin sign, U+212A, which folds to "k", so folding goes beyond
  // ASCII. The literal is split because the e of "elvin" would extend the hex escape.
  EXPECT_EQ(*Find(v,
                  "\xe2\x84\xaa"
                  "elvin"),
            4);
  EXPECT_EQ(Find(v, "nam"), nullptr);
  EXPECT_EQ(Find(Json::array({1}), "a"), nullptr);
  // The pointer leads into v itself, not to a copy, so a write through it changes the document.
  Json* m = Find(v, "KELVIN");
  ASSERT_NE(m, nullptr);
  *m = 5;
  EXPECT_EQ(v["Kelvin"], 5);
}

TEST(GetTest, TypedReads) {
  Json v = mustParse(
      "{\"s\":\"x\",\"b\":true,\"i\":42,\"f\":1.5,\"w\":2.0,\"big\":5000000000,"
      "\"l\":[\"a\",null,\"c\"],\"n\":null,\"bad\":[1]}");
  std::string s = "keep";
  bool b = false;
  int64_t i64 = -1;
  int i = -1;
  double d = 0;
  std::vector<std::string> l;
  Error err;
  // The key is asked for as "S" and found as "s": the typed readers fold case as Find does.
  EXPECT_TRUE(GetString(v, "S", s, &err));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(GetBool(v, "b", b, &err));
  EXPECT_TRUE(b);
  EXPECT_TRUE(GetInt(v, "i", i, &err));
  EXPECT_EQ(i, 42);
  EXPECT_TRUE(GetInt(v, "w", i64, &err));  // a whole float is an integer
  EXPECT_EQ(i64, 2);
  // 5000000000 exceeds 32 bits. It fits int64_t here, and the same member is refused further down
  // when read into an int.
  EXPECT_TRUE(GetInt(v, "big", i64, &err));
  EXPECT_EQ(i64, 5000000000);
  EXPECT_TRUE(GetDouble(v, "i", d, &err));
  EXPECT_EQ(d, 42.0);
  EXPECT_TRUE(GetStrings(v, "l", l, &err));
  // A null element becomes an empty string instead of being dropped, so the positions of the
  // others hold.
  EXPECT_EQ(l, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_TRUE(err.ok());

  // Missing and null leave the value alone.
  EXPECT_TRUE(GetString(v, "missing", s, &err));
  EXPECT_TRUE(GetString(v, "n", s, &err));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(err.ok());

  // Wrong types fail, keep the value, and only the first error is kept.
  i = 7;
  EXPECT_FALSE(GetInt(v, "f", i, &err));
  EXPECT_EQ(i, 7);
  EXPECT_EQ(err.Text(), "\"f\" cannot be number 1.5");
  EXPECT_TRUE(Is(err, kErrJSONType));
  EXPECT_FALSE(GetInt(v, "big", i, &err));  // out of range for int
  EXPECT_FALSE(GetString(v, "b", s, &err));
  EXPECT_EQ(err.Text(), "\"f\" cannot be number 1.5");
  // A fresh error is needed to see this message, since err already holds the first failure.
  Error err2;
  EXPECT_FALSE(GetStrings(v, "bad", l, &err2));
  EXPECT_EQ(err2.Text(), "\"bad\" cannot be number");
  // The list read earlier is still whole: a failed read does not clear or partly fill it.
  EXPECT_EQ(l.size(), 3u);
  // The error pointer may be null; the return value still tells of the failure.
  EXPECT_FALSE(GetBool(v, "s", b, nullptr));
  EXPECT_FALSE(GetInt(v, "big", i, &err2));
}

TEST(ScanObjectTest, RawMembersAndSpans) {
  // Puts brackets, braces and an escaped quote inside strings, where they must not end a value,
  // and varies the white space around colons and commas, which must not end up in the raw text.
  const std::string text =
      " {\"a\": 1, \"b\" : {\"x\": \"}{\", \"y\": [1, {\"z\": \"]\"}]},\n"
      "  \"c\":\"q\\\"}\", \"a\" :true , \"d\":-1.5e3,\"e\":[] } ";
  auto members = ScanObject(text);
  ASSERT_TRUE(members.has_value()) << members.error().Text();
  // Both "a" members are listed, in source order, where Parse would merge them. The later one is
  // marked as the duplicate.
  ASSERT_EQ(members->size(), 6u);
  const auto& m = *members;
  EXPECT_EQ(m[0].key, "a");
  EXPECT_EQ(m[0].raw, "1");
  // Positions are byte offsets into the scanned text. A key begins at its opening quote and
  // value_end is one past the last byte, so "1" spans 7 to 8.
  EXPECT_EQ(m[0].key_begin, 2u);
  EXPECT_EQ(m[0].value_begin, 7u);
  EXPECT_EQ(m[0].value_end, 8u);
  EXPECT_FALSE(m[0].duplicate);
  EXPECT_EQ(m[1].key, "b");
  EXPECT_EQ(m[1].raw, "{\"x\": \"}{\", \"y\": [1, {\"z\": \"]\"}]}");
  EXPECT_EQ(text.substr(m[1].key_begin, 3), "\"b\"");
  EXPECT_EQ(m[2].key, "c");
  EXPECT_EQ(m[2].raw, "\"q\\\"}\"");
  EXPECT_EQ(m[3].key, "a");
  EXPECT_EQ(m[3].raw, "true");
  EXPECT_TRUE(m[3].duplicate);
  EXPECT_EQ(m[4].raw, "-1.5e3");
  EXPECT_EQ(m[5].raw, "[]");
  // The rule that ties the fields together: the span cut out of the source equals the raw text.
  for (const auto& r : m) {
    EXPECT_EQ(text.substr(r.value_begin, r.value_end - r.value_begin), r.raw);
  }

  auto escaped = ScanObject("{\"\\u0041\\n\":0}");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ((*escaped)[0].key, "A\n");

  auto empty = ScanObject("{ }");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ScanObjectTest, Errors) {
  // The same text gives the same message and offset as Parse does.
  auto bad = ScanObject("{\"a\":1,}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "invalid character '}' looking for beginning of object key string at offset 8");
  // The object must be the whole input; unlike with ParsePrefix, anything but white space after it
  // is an error.
  auto trailing = ScanObject("{} x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(Is(trailing.error(), kErrJSONSyntax));
  // A list is valid JSON of the wrong kind, so callers can tell it from malformed text.
  auto list = ScanObject(" [1]");
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(Is(list.error(), kErrJSONType));
  EXPECT_FALSE(Is(list.error(), kErrJSONSyntax));
}

}  // namespace
}  // namespace quillmoor::base

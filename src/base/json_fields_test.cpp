/*
 * Tests the table decoder through the values it leaves in a record, the names it reports as given
 * and the path and kind of its errors. Further tests cover the single-member reads and the byte
 * offsets of the raw scanner.
 */
#include "base/json_fields.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace quillmoor::base {
namespace {

// The defaults are neither empty nor zero, so a field left alone can be told from one that was
// cleared or overwritten.
struct Record {
  std::string name = "keep";
  int64_t size = 7;
  bool on = true;
  std::vector<std::string> tags = {"t"};
};

// Parse's result is dereferenced unchecked, so text must be valid JSON. The "top" prefix lets the
// error cases check how paths are joined.
std::optional<ValueError> read(std::string_view text, Record& r, std::set<std::string>* given) {
  return ReadFields(*Parse(text), "top",
                    {{"name", StringField(r.name)},
                     {"size", IntField(r.size)},
                     {"on", BoolField(r.on)},
                     {"tags", StringsField(r.tags)}},
                    given);
}

TEST(ReadFields, MatchingNullsAndErrors) {
  struct Case {
    std::string text;
    Record want;
    std::string err_path, err_kind;  // empty: no error
  };
  // In the error rows the wanted record is only a placeholder; the loop compares just path and
  // kind there.
  const std::vector<Case> cases = {
      {R"({"name":"a","size":3,"on":false,"tags":["x",null]})", {"a", 3, false, {"x", ""}}, "", ""},
      {R"({"NAME":"folded"})", {"folded", 7, true, {"t"}}, "", ""},
      {R"({"name":"first","Name":"second"})", {"second", 7, true, {"t"}}, "", ""},  // last wins
      {R"({"name":null,"size":null,"on":null,"tags":null})", {"keep", 7, true, {}}, "", ""},
      {R"({"size":4.0,"other":[1]})", {"keep", 4, true, {"t"}}, "", ""},
      {R"({"size":"4"})", {}, "top.size", "string"},
      {R"({"size":1.5})", {}, "top.size", "number 1.5"},
      {R"({"tags":[1]})", {}, "top.tags", "number"},
      {R"([])", {}, "top", "array"},
  };
  for (const Case& tc : cases) {
    // A fresh record for each case keeps one row's values from passing as another's defaults.
    Record r;
    auto err = read(tc.text, r, nullptr);
    if (tc.err_path.empty()) {
      ASSERT_FALSE(err) << tc.text << ": " << err->Path;
      EXPECT_EQ(r.name, tc.want.name) << tc.text;
      EXPECT_EQ(r.size, tc.want.size) << tc.text;
      EXPECT_EQ(r.on, tc.want.on) << tc.text;
      EXPECT_EQ(r.tags, tc.want.tags) << tc.text;
    } else {
      ASSERT_TRUE(err) << tc.text;
      EXPECT_EQ(err->Path, tc.err_path) << tc.text;
      EXPECT_EQ(err->Kind, tc.err_kind) << tc.text;
    }
  }
}

TEST(ReadFields, GivenTracksTheLastValueOfEachField) {
  Record r;
  std::set<std::string> given;
  ASSERT_FALSE(read(R"({"name":"a","size":1,"size":null,"on":true})", r, &given));
  // "size" is missing because its last value is null, and "tags" because no member names it.
  EXPECT_EQ(given, (std::set<std::string>{"name", "on"}));
}

TEST(ReadFields, OneMemberReadsShareTheRules) {
  // 5000000000 is above the 32-bit maximum of 2147483647 but fits in 64 bits, so the same member
  // succeeds into wide and fails into small.
  const Json obj = *Parse(R"({"n":"x","i":5000000000,"f":2.5,"l":["a"]})");
  std::string s;
  int small = 0;
  int64_t wide = 0;
  double d = 0;
  Error err;
  EXPECT_TRUE(GetString(obj, "N", s, &err));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(GetInt(obj, "i", wide, &err));
  EXPECT_EQ(wide, 5000000000);
  EXPECT_TRUE(GetDouble(obj, "f", d, &err));
  EXPECT_EQ(d, 2.5);
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(GetInt(obj, "i", small, &err));
  EXPECT_EQ(err.Text(), "\"i\" cannot be number 5000000000");
  EXPECT_TRUE(Is(err, kErrJSONType));
  // A second Error is needed because a read sets only an Error that is not yet set; err would keep
  // the text about "i".
  Error err2;
  EXPECT_FALSE(GetInt(obj, "f", wide, &err2));
  EXPECT_EQ(err2.Text(), "\"f\" cannot be number 2.5");
}

TEST(ScanMembers, OffsetsAndItems) {
  // The bracket inside a string and the escaped quote would both cut a value short if the scanner
  // did not track strings.
  const std::string text = R"({"a": [1, {"b": "]"}], "a": "x\"y"})";
  auto members = ScanObject(text);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].raw, R"([1, {"b": "]"}])");
  EXPECT_FALSE((*members)[0].duplicate);
  EXPECT_TRUE((*members)[1].duplicate);
  EXPECT_EQ((*members)[1].raw, R"("x\"y")");
  EXPECT_EQ(text.substr((*members)[1].key_begin, 3), R"("a")");

  const auto& list = (*members)[0];
  // Passing value_begin as the base makes item offsets count from the start of text: the list
  // begins at 6 and its second item at 4 within it, so that item's value_begin is 10.
  auto items = ScanItems(list.raw, list.value_begin);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].raw, R"({"b": "]"})");
  EXPECT_EQ(text.substr(items[1].value_begin, items[1].value_end - items[1].value_begin),
            items[1].raw);

  auto not_object = ScanObject("[1]");
  ASSERT_FALSE(not_object);
  EXPECT_TRUE(Is(not_object.error(), kErrJSONType));
  EXPECT_TRUE(ScanMembers("[1]").empty());
}

}  // namespace
}  // namespace quillmoor::base

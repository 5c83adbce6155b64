/*
 * Runs the shape detectors over short texts and compares the stretches they mark with the expected
 * ones. A table brings the detectors under one signature and runs each case twice, without hints
 * and with Hints built from the same text, so narrowing the search to windows must not change a
 * result. The tests after it check what the table leaves out: the kind each span carries, the
 * ranges reported as covered, and the small predicates the detectors decide with.
 */
#include <gtest/gtest.h>

#include "scrub/detect.h"
#include "scrub/test_util.h"

namespace quillmoor::scrub {
namespace {

using Detector = std::vector<span> (*)(std::string_view, const Hints*);

// One row of the table. An empty want is a claim too: the detector must mark nothing in that text.
struct ShapeCase {
  const char* name;
  Detector find;
  // Spans are offsets into this text, so the hints, the detector and the comparison must all use
  // this same string.
  std::string text;
  std::vector<std::string> want;
};

// Fits authSpans to Detector by dropping the ranges of the scheme words; KindsAndCoveredRanges
// checks those.
std::vector<span> auth(std::string_view t, const Hints* h) {
  std::vector<range> covered;
  return authSpans(t, covered, h);
}
std::vector<span> yaml(std::string_view t, const Hints* h) {
  std::vector<range> covered;
  return yamlBlocks(t, covered, h);
}

TEST(Shapes, Table) {
  // The closing bracket lies past the 8,192 bytes that closer searches. The string is skipped in
  // one jump, which lands 9,002 bytes after the opening bracket, so the search ends without a
  // closer and nothing is marked.
  const std::string far = "\"password\": [\"" + std::string(9000, 'x') + "\"]";
  // A value that runs long (a pasted blob, a line of marks) is taken whole.
  const std::string longValue(300000, 'a');
  // Some results look odd but follow from the rules. A bearer credential keeps its trailing comma,
  // because that comma is what sends authSpans on to look for another scheme; "Foo" is neither the
  // first scheme nor a listed one, so the walk stops there. A digest takes the rest of the line
  // and loses only its closing quote. In "nested literal" the "{" right after "[" makes goStruct
  // refuse the whole block.
  const std::vector<ShapeCase> cases = {
      {"bearer", auth, "Authorization: Bearer abcdefghijklmnop", {"abcdefghijklmnop"}},
      {"token scheme", auth, "authorization=Token t0k", {"t0k"}},
      {"quoted", auth, "\"Authorization\": \"Basic dXNlcjpwYXNz\"}", {"dXNlcjpwYXNz"}},
      {"digest",
       auth,
       "Authorization: Digest username=\"bob\", response=\"abc\"\nnext",
       {"username=\"bob\", response=\"abc"}},
      {"digest cut",
       auth,
       "Authorization: Digest a=1 Proxy-Authorization: Basic xyz",
       {"a=1", "xyz"}},
      {"two bearers",
       auth,
       "Authorization: Bearer tok1234567, Bearer tok7654321",
       {"tok1234567,", "tok7654321"}},
      {"list ends", auth, "Authorization: Bearer tok1234567, Foo tok7654321", {"tok1234567,"}},
      {"digit scheme", auth, "Authorization: B3arer xyz", {}},
      {"aws4",
       auth,
       "Authorization: AWS4-HMAC-SHA256 Credential=AK/2024, Signature=ab  ",
       {"Credential=AK/2024, Signature=ab"}},
      {"empty user", emptyUserSpans, "redis://:s3cretpass@host:6379/0", {"s3cretpass"}},
      {"empty user none", emptyUserSpans, "redis://user:pw@host", {}},
      {"registry", registrySpans, "//registry.npmjs.org/:_authToken=abcd1234\n", {"abcd1234"}},
      {"registry auth", registrySpans, "//host/:_auth  Zm9vOmJhcg==", {"Zm9vOmJhcg=="}},
      {"json object",
       jsonSpans,
       "{\"password\": {\"a\": \"x1\", \"n\": 5, \"b\": true, \"c\": [\"y2\"]}}",
       {"x1", "y2"}},
      {"json far", jsonSpans, far, {}},
      {"json plain key", jsonSpans, "{\"name\": {\"a\": \"x\"}}", {}},
      {"json pair", jsonSpans, "[\"Authorization\", \"Bearer xyz\"]", {"Bearer xyz"}},
      {"json pair plain", jsonSpans, "[\"Accept\", \"text/html\"]", {}},
      {"go struct", jsonSpans, "\"password\": {Field: \"x\"}", {}},
      {"nested literal", jsonSpans, "\"secrets\": [{\"k\": \"v\"}]", {}},
      {"yaml",
       yaml,
       "private_key: |\n    line1\n    line2\n\n    line3\n    line4\nnext: 1\n",
       {"    line1\n    line2\n\n    line3\n    line4"}},
      {"yaml empty", yaml, "private_key: |\nnext: 1\n", {}},
      {"yaml plain key", yaml, "script: |\n  echo hi\n", {}},
      {"env line", envLineSpans, "GITHUB_TOKEN=abc123xyz  \r\nPATH=/usr/bin", {"abc123xyz"}},
      {"env quoted", envLineSpans, "GITHUB_TOKEN=\"abc\"", {}},
      {"env export", envLineSpans, "  export GITHUB_TOKEN=abc123xyz", {"abc123xyz"}},
      {"env long value", envLineSpans, "GITHUB_TOKEN=" + longValue, {longValue}},
      {"env blank", envLineSpans, "DB_PASSWORD=   ", {}},
      {"env marked", envLineSpans, "API_TOKEN=[REDACTED: api-key]", {}},
      {"kv words",
       kvSpans,
       "db_password: correct horse battery staple",
       {"correct horse battery staple"}},
      {"kv comment", kvSpans, "admin-password = hunter two  # old,\n", {"hunter two"}},
      {"kv code", kvSpans, "db_password: foo(bar) baz", {}},
      {"kv plus", kvSpans, "db_password: a + b", {}},
      {"kv one word", kvSpans, "db_password: single", {}},
      {"kv long value", kvSpans, "db_password: a " + longValue + "\nq: 1", {"a " + longValue}},
      {"kv not ending", kvSpans, "password_hint: my dog name", {}},
      {"kv authorization", kvSpans, "Authorization: Bearer abc", {}},
      // The key-value lines are read only where a secret word stands before
      // the line's first ":" or "=": keys in any case, behind a list dash,
      // "export" and quotes, with the word at either end of the key.
      {"kv upper key", kvSpans, "DB_PASSWORD: correct horse", {"correct horse"}},
      {"kv dash export quote", kvSpans, "  - export \"Api-Key\" = a b", {"a b"}},
      {"kv word at the key's end", kvSpans, "x-auth-token=a b\n", {"a b"}},
      {"kv word at the key's start", kvSpans, "pwd:a b", {"a b"}},
      {"kv second line", kvSpans, "name: x\nsecret: a b\nk: v", {"a b"}},
      {"kv after a marked line", kvSpans, "[REDACTED: jwt]\nclient_secret = a b", {"a b"}},
      {"kv word only in the value", kvSpans, "note: my password is x y", {}},
      {"kv equals before colon", kvSpans, "a=secret: x y", {}},
      {"kv colon before equals", kvSpans, "api_key: x = y", {"x = y"}},
      {"kv last line without break", kvSpans, "q: 1\nCREDENTIALS: a b", {"a b"}},
      {"kv CR line ends", kvSpans, "q: 1\r\ntoken: a b\r\nz: 2", {"a b"}},
      {"kv blanks and quote before the sign", kvSpans, "'db_password'  \t= a b", {"a b"}},
      {"kv key named export", kvSpans, "export = a b\nexport api_token: a b", {"a b"}},
      {"kv key with dots and dashes", kvSpans, "app.db-password: a b", {"a b"}},
      {"kv key after a word", kvSpans, "note api_token: a b", {}},
      {"kv key starting with a digit", kvSpans, "1password: a b", {}},
      {"kv secret word before another key", kvSpans, "Author: Dev Token", {}},
  };
  for (const auto& c : cases) {
    // A failed EXPECT_EQ does not stop the loop, so the case name is what tells the rows apart.
    EXPECT_EQ(covered(c.text, c.find(c.text, nullptr)), c.want) << c.name;
    const Hints h(c.text);
    // A window that left out part of a match would show up here as a missing or shortened value.
    EXPECT_EQ(covered(c.text, c.find(c.text, &h)), c.want) << c.name << " (hinted)";
  }
}

TEST(Shapes, KindsAndCoveredRanges) {
  std::vector<range> cov;
  // The second scheme is in lower case: it is accepted because both words are lowered before they
  // are compared.
  std::string t = "Authorization: Bearer tok1234567, bearer tok7654321";
  auto spans = authSpans(t, cov);
  EXPECT_EQ(kindsOf(spans), (std::vector<std::string>{"auth-credential", "auth-credential"}));
  EXPECT_EQ(covered(t, cov), (std::vector<std::string>{"Bearer", "bearer"}));

  // The detectors append to the list they are given, so the scheme words would otherwise still be
  // in it.
  cov.clear();
  // The key's indent is the blanks before the dash, here 0, so the line indented by 2 belongs to
  // the block. The comment after the indicator is allowed but is not part of the covered range.
  std::string y = "- api_secret: >-  # folded\n  abc\n";
  auto blocks = yamlBlocks(y, cov);
  EXPECT_EQ(kindsOf(blocks), (std::vector<std::string>{"block-secret"}));
  EXPECT_EQ(covered(y, cov), (std::vector<std::string>{">-"}));

  EXPECT_EQ(kindsOf(jsonSpans("{\"token\": [\"a\"]}")), (std::vector<std::string>{"secret-value"}));
  EXPECT_EQ(kindsOf(kvSpans("secret: a b")), (std::vector<std::string>{"env-secret"}));
  EXPECT_EQ(kindsOf(registrySpans(":_password=x")), (std::vector<std::string>{"registry-token"}));
  EXPECT_EQ(kindsOf(emptyUserSpans("s://:p@h")), (std::vector<std::string>{"url-credential"}));
}

TEST(Shapes, Helpers) {
  EXPECT_TRUE(schemeWord("Bearer"));
  // Passes despite its digits because the whole word is compared before the letters are checked.
  EXPECT_TRUE(schemeWord("aws4-hmac-SHA256"));
  EXPECT_TRUE(schemeWord("x-custom"));
  EXPECT_FALSE(schemeWord("B3arer"));
  // Needs its own check, since a loop over no characters would find nothing to refuse.
  EXPECT_FALSE(schemeWord(""));
  EXPECT_TRUE(endsInSecretWord("db_password"));
  // Matches through the ending "access_key"; the "secret" in the middle does not count.
  EXPECT_TRUE(endsInSecretWord("aws_secret_access_key"));
  EXPECT_FALSE(endsInSecretWord("password_hint"));
  EXPECT_TRUE(endsInSecretWord("github_token"));
  // endsInSecretWord expects a lowered key, while secretEndingName lowers the name itself.
  EXPECT_TRUE(secretEndingName("DB_PASSWORD"));
  EXPECT_FALSE(secretEndingName("password_hint"));
  EXPECT_TRUE(goStruct("{ {", 0));
  // Line breaks are skipped before the field name, and blanks may stand between it and the colon.
  EXPECT_TRUE(goStruct("{\n  Name :", 0));
  // A quote cannot start a bare field name, so this is read as JSON and its strings stay open to
  // marking.
  EXPECT_FALSE(goStruct("{\"a\":", 0));
  EXPECT_FALSE(goStruct("{", 0));
}

}  // namespace
}  // namespace quillmoor::scrub

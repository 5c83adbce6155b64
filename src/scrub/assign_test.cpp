#include <gtest/gtest.h>

#include "scrub/detect.h"
#include "scrub/test_util.h"

namespace quillmoor::scrub {
namespace {

using Detector = std::vector<span> (*)(std::string_view, const Hints*);

struct AssignCase {
  const char* name;
  Detector find;
  std::string text;
  std::vector<std::string> want;
};

TEST(Assignments, Table) {
  const std::string farLit =
      "dbPassword := map[string]string{\"a\": \"" + std::string(9000, 'x') + "\"}";
  // Literals one after another on one long line: each is taken.
  std::string manyLits;
  for (int i = 0; i < 3000; ++i) manyLits += "dbPass = 'Hunter2Hunter2' ";
  const std::vector<AssignCase> cases = {
      {"setx upper", exportSpans, "setx API_TOKEN abc", {"abc"}},
      {"export upper quoted", exportSpans, "export GITHUB_TOKEN 'ghp_x y'", {"ghp_x y"}},
      {"export assignment", exportSpans, "export GITHUB_TOKEN=abc", {}},
      {"export lower word", exportSpans, "export db_password Xy7pLm2Qa9z1", {"Xy7pLm2Qa9z1"}},
      {"export lower ident", exportSpans, "export db_password Xy7pLm2Qa", {}},
      {"export lower short", exportSpans, "export db_password Xy7", {}},
      {"export lower ident 2", exportSpans, "export db_password someValueName", {}},
      {"export equals", exportSpans, "setx API_TOKEN =abc", {}},
      {"export placeholder", exportSpans, "export API_TOKEN $OTHER", {}},
      {"k8s quoted", k8sSpans, "- name: DB_PASSWORD\n  value: \"s3cr3t\"\n", {"s3cr3t"}},
      {"k8s comment", k8sSpans, "- name: API_TOKEN\n  value: abc123 # rotated\n", {"abc123"}},
      {"k8s plain name", k8sSpans, "- name: LOG_LEVEL\n  value: debug\n", {}},
      {"go map",
       goLitSpans,
       "apiKey := map[string]string{\"k1\": \"v1\", \"k2\": \"v2\"}",
       {"v1", "v2"}},
      {"go far", goLitSpans, farLit, {}},
      {"go bytes", goLitSpans, "secretKey = []byte(\"abc\")", {"abc"}},
      {"cookie sess",
       cookieSpans,
       "Cookie: sessionid=a1b2c3d4e5f6g7; theme=dark",
       {"a1b2c3d4e5f6g7"}},
      {"cookie attrs",
       cookieSpans,
       "Set-Cookie: id=1; Path=/; Max-Age=3600; ver=1.2.3; h=deadbeefdeadbeef",
       {}},
      {"cookie long other",
       cookieSpans,
       "cookie: pref=aB3dE5fG7hJ9kL1mN2pQ4rS6",
       {"aB3dE5fG7hJ9kL1mN2pQ4rS6"}},
      {"cookie short other", cookieSpans, "cookie: pref=aB3dE5fG7hJ9", {}},
      {"form pw", formSpans, "login?user=a&pw=hunter2", {"hunter2"}},
      {"form bool", formSpans, "login?pw=true&pass=NULL", {}},
      {"literal", literalSpans, "dbPass = \"Hunter2Hunter2\"", {"Hunter2Hunter2"}},
      {"literal compass", literalSpans, "compass = \"Hunter2Hunter2\"", {}},
      {"literal bypass", literalSpans, "bypass: 'Hunter2Hunter2'", {}},
      {"literal mixed quotes", literalSpans, "api_key = \"Hunter2Hunter2'", {}},
      {"literal colon equals", literalSpans, "dbPass := `Hunter2Hunter2`", {"Hunter2Hunter2"}},
      {"literals on one line", literalSpans, manyLits,
       std::vector<std::string>(3000, "Hunter2Hunter2")},
      {"literal words", literalSpans, "password: \"correct Horse battery\"", {}},
      {"npm line", literalSpans, "_authToken = \"abcdef123\"\n", {"abcdef123", "abcdef123"}},
      {"npm line bare", literalSpans, "_auth=dXNlcjpwYXNz\n", {"dXNlcjpwYXNz"}},
      {"stripe",
       providerSpans,
       "key sk_live_aB3dE5fG7hJ9kL1mN2 end",
       {"sk_live_aB3dE5fG7hJ9kL1mN2"}},
      {"shopify",
       providerSpans,
       "shpat_0123456789abcdef0123456789abcdefXYZ",
       {"shpat_0123456789abcdef0123456789abcdef"}},
      {"url cred", urlCredSpans, "git clone https://bob:pa55w0rd@github.com/x", {"pa55w0rd"}},
      {"url cred placeholder", urlCredSpans, "https://bob:${PASS}@host/x", {}},
      {"url cred empty", urlCredSpans, "https://bob:@host/x", {}},
      {"bare cred", bareCredentialSpans, "ssh deploy:Pa55word1@build.example.com", {"Pa55word1"}},
      {"bare mailto", bareCredentialSpans, "<a href=\"mailto:someone1@example.com\">", {}},
      {"bare lower", bareCredentialSpans, "user:password@example.com", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(covered(c.text, c.find(c.text, nullptr)), c.want) << c.name;
    const Hints h(c.text);
    EXPECT_EQ(covered(c.text, c.find(c.text, &h)), c.want) << c.name << " (hinted)";
  }
}

TEST(Assignments, URLUserMerge) {
  std::string t = "https://bob:pa55w0rd@host/x";
  auto creds = urlCreds(t);
  ASSERT_EQ(creds.size(), 1u);
  EXPECT_TRUE(mergedWithURLUser(creds, 8, 20));    // user through password
  EXPECT_FALSE(mergedWithURLUser(creds, 12, 20));  // exactly the password
  EXPECT_FALSE(mergedWithURLUser(creds, 0, 5));    // before the user
  EXPECT_TRUE(opaque("a+b/c=_.-%~!#*$@^"));
  EXPECT_FALSE(opaque("a b"));
  EXPECT_TRUE(secretLiteralName("mailpass"));
  EXPECT_FALSE(secretLiteralName("trespass"));
  EXPECT_TRUE(lowerNameOK("setx", ""));
}

struct PassCase {
  std::string text;
  std::vector<std::string> want;
};

TEST(PassNames, Table) {
  const std::vector<PassCase> cases = {
      {"pass = \"Hunter2Hunter2\"", {"Hunter2Hunter2"}},
      {"SMTP_PASS=Hunter2Hunter2", {"Hunter2Hunter2"}},
      {"bypass=Hunter2.hunter", {"Hunter2.hunter"}},
      {"db_key: Abc123", {}},
      {"db_key: Abc123Abc123", {"Abc123Abc123"}},
      {"public_key: Abc123Abc123Abc123", {}},
      {"cache_key=Abc123Abc123Abc123", {}},
      {"smtp_pass: /etc/secret/file", {}},
      {"smtp_pass: https://host/x", {}},
      {"smtp_pass: 2024-01-02", {}},
      {"smtp_pass: justwords", {}},
      {"smtp_pass = os.getenv(\"SMTP\")", {}},
      {"key: \"line one\nAbc123Abc123\"", {}},
      {"smtp_pass = Hunter2Hunter2\\\nnext", {}},
      {"db_password=Hunter2Hunter2", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(covered(c.text, passNameSpans(c.text)), c.want) << c.text;
  EXPECT_TRUE(passFamilyName("smtp-pass"));
  EXPECT_FALSE(passFamilyName("public-key"));
}

TEST(CallSpans, Table) {
  const std::vector<PassCase> cases = {
      {"api_key = os.getenv(\"API_KEY\")", {}},
      {"api_key = os.getenv(\"API_KEY\"),", {}},
      {"api_key = os.getenv(\"API_KEY\") # from env", {}},
      {"api_key = os.getenv(\"API_KEY\", \"sk-fallback-123\")",
       {"os.getenv(\"API_KEY\", \"sk-fallback-123\")"}},
      {"db_pass: ENV.fetch('X') || 'Hunter2'", {"ENV.fetch('X') || 'Hunter2'"}},
      {"name = os.getenv(\"NAME\", \"x\")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(covered(c.text, callSpans(c.text)), c.want) << c.text;
}

TEST(WrappedKeys, TokensBrokenOverLines) {
  // A token shape split after its 20th byte, continued on the next line.
  const std::string tok = "ghp_aB3dE5fG7hJ9kL1mN2pQ4rS6tU8vW0xY2zA4";
  const std::string t = "token: " + tok.substr(0, 20) + "\n    " + tok.substr(20) + "\n\nnext";
  auto spans = wrappedTokens(t);
  ASSERT_GE(spans.size(), 2u);
  spans.resize(2);  // the token shape's spans come first
  EXPECT_EQ(covered(t, spans), (std::vector<std::string>{tok.substr(0, 20), tok.substr(20)}));
  EXPECT_EQ(kindsOf(spans), (std::vector<std::string>{"github-token", "github-token"}));

  // A complete token followed by an ordinary word is left to the line rules.
  const std::string whole = "token " + tok + "\nthe next line";
  EXPECT_TRUE(wrappedTokens(whole).empty());

  // A random value broken over a bulleted list joins too.
  const std::string bullets = "key=Zx9Yw8Vu7Ts6\n- Rq5Po4Nm3Lk2Jh1\n- Gf0Ed9Cb8Aa7\n";
  auto b = wrappedTokens(bullets);
  EXPECT_FALSE(b.empty());
  for (const auto& s : b) EXPECT_EQ(s.kind, "high-entropy");
}

TEST(WrappedKeys, Columns) {
  std::string col;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int l = 0; l < 12; ++l) {
    std::string line;
    for (int i = 0; i < 64; ++i) line.push_back(alphabet[(l * 7 + i * 13 + i * i) % 64]);
    col += (l == 11 ? line.substr(0, 40) + "==" : line) + "\n";
  }
  auto spans = wrappedRuns(col);
  ASSERT_EQ(spans.size(), 12u);
  for (const auto& s : spans) EXPECT_EQ(s.kind, "high-entropy");

  // After a PEM begin line no run starts on the first body line.
  const std::string begin = "-----BEGIN X-----\n";
  auto pem = wrappedRuns(begin + col);
  ASSERT_FALSE(pem.empty());
  EXPECT_EQ(pem[0].start, begin.size() + 65);

  std::string hashes, uuids, idents, ragged;
  for (int i = 0; i < 6; ++i) {
    hashes += "3f786850e387550fdab836ed7e6dc881de23001" + std::to_string(i) + "\n";
    uuids += "123e4567-e89b-12d3-a456-42661417400" + std::to_string(i) + "\n";
    idents += "build_cache_key_for_release_" + std::to_string(i) + "\n";
  }
  ragged =
      "Zx9Yw8Vu7Ts6Rq5Po4Nm\nAb1Cd2Ef3Gh4Ij5\nKl6Mn7Op8Qr9St0Uv1Wx2Yz3Ab4\nAb1Cd2Ef3Gh4Ij6\n"
      "Zx9Yw8Vu7Ts6Rq5Po4Nn\n";
  EXPECT_TRUE(wrappedRuns(hashes).empty());
  EXPECT_TRUE(wrappedRuns(uuids).empty());
  EXPECT_TRUE(wrappedRuns(idents).empty());
  EXPECT_TRUE(wrappedRuns(ragged).empty());
}

TEST(WrappedKeys, Words) {
  EXPECT_EQ(trailingRun("  key = \"abc123\",  \\", 10).text, "");
  auto t = trailingRun("  key = \"abc123\",\\", 10);
  EXPECT_EQ(t.at, 19u);
  EXPECT_EQ(t.text, "abc123");
  EXPECT_TRUE(t.flag);
  auto l = leadingRun("   - `def456` rest", 0);
  EXPECT_EQ(l.text, "def456");
  EXPECT_FALSE(l.flag);
  auto e = leadingRun("  ghi789\\", 0);
  EXPECT_EQ(e.text, "ghi789");
  EXPECT_TRUE(e.flag);
  auto q = leadingRun("jkl\",", 0);
  EXPECT_EQ(q.text, "jkl");
  EXPECT_FALSE(q.flag);
  EXPECT_TRUE(tokenLike("abcDefGhi"));
  EXPECT_FALSE(tokenLike("abc=defgh1"));
  EXPECT_TRUE(keyLikeWord("abc+/_-=="));
  EXPECT_FALSE(keyLikeWord("===="));
  EXPECT_TRUE(qualifiesAsKey("AKIA"));
}

}  // namespace
}  // namespace quillmoor::scrub

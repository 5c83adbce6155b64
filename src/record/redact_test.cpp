#include "record/redact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "record/invisible.h"

namespace quillmoor::record {
namespace {

const std::string kZWSP = "\u200b";

std::string rep(char c, size_t n) { return std::string(n, c); }

// One sample of every token shape, built so the source holds no real-looking key.
struct TokenCase {
  std::string kind;
  std::string token;
};
std::vector<TokenCase> tokenCases() {
  return {
      {"anthropic-key", "sk-ant-" + rep('a', 24)},
      {"api-key", "sk-" + rep('B', 24)},
      {"github-token", "ghp_" + rep('c', 36)},
      {"github-token", "github_pat_" + rep('D', 30)},
      {"gitlab-token", "glpat-" + rep('e', 20)},
      {"aws-key", "AKIA" + rep('F', 16)},
      {"aws-key", "ASIA" + rep('7', 16)},
      {"slack-token", "xoxb-" + rep('1', 12)},
      {"google-key", "AIza" + rep('g', 35)},
      {"npm-token", "npm_" + rep('h', 36)},
      {"sendgrid-key", "SG." + rep('i', 16) + "." + rep('j', 16)},
      {"stripe-key", "sk_live_" + rep('k', 16)},
      {"stripe-key", "rk_test_" + rep('l', 16)},
      {"huggingface-token", "hf_" + rep('m', 30)},
      {"digitalocean-token", "dop_v1_" + rep('n', 40)},
      {"twilio-key", "SK" + rep('a', 16) + rep('F', 16)},
      {"jwt", "eyJ" + rep('o', 8) + "." + rep('p', 8) + "." + rep('q', 8)},
  };
}

TEST(Redact, EveryTokenShapeIsMaskedAndFound) {
  for (const auto& c : tokenCases()) {
    std::string text = "before " + c.token + " after";
    EXPECT_EQ(Redact(text), "before [redacted] after") << c.kind;
    auto spans = FindTokens(text);
    ASSERT_EQ(spans.size(), 1u) << c.kind;
    EXPECT_EQ(spans[0].Start, 7u) << c.kind;
    EXPECT_EQ(spans[0].End, 7 + c.token.size()) << c.kind;
    // At an equal start the anthropic shape and the generic sk- shape overlap;
    // the merged span keeps the first kind in table order.
    EXPECT_EQ(spans[0].Kind, c.kind) << c.kind;
  }
}

TEST(Redact, TokenPrefixesStartOnlyAtTheirOpeningPairs) {
  // In an ASCII text without a pair that opens a prefix in the bytes up to
  // limit + 1, no prefix starts up to limit.
  auto ascii = [](const std::string& t) {
    return std::all_of(t.begin(), t.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  std::vector<std::string> texts = {"the token refresh path.", "caf\u00e9 ask", "s", "xyz ghp_"};
  for (const auto& c : tokenCases()) {
    texts.push_back(c.token);
    texts.push_back("word." + c.token);
  }
  for (const std::string& t : texts) {
    for (size_t limit = 0; limit < t.size(); ++limit) {
      if (TokenPrefixUpTo(t, limit)) {
        EXPECT_TRUE(!ascii(t) || TokenPrefixPairIn(std::string_view(t).substr(0, limit + 2)))
            << t << " " << limit;
      }
    }
  }
  EXPECT_FALSE(TokenPrefixPairIn("the token refresh path."));
  EXPECT_FALSE(TokenPrefixPairIn("xyz g"));
  EXPECT_TRUE(TokenPrefixPairIn("xyz gh"));
  EXPECT_TRUE(TokenPrefixPairIn("caf\u00e9"));
}

TEST(Redact, NoTokenOpensInAWordThatOpensNoPrefix) {
  // Cut every token at each of its bytes, and after words that do or do not
  // open one: where the head is said to open none, no token found in the
  // whole starts within it.
  std::vector<std::string> texts;
  for (const auto& c : tokenCases()) {
    texts.push_back(c.token);
    texts.push_back("word." + c.token);
    texts.push_back("x-" + c.token + " tail");
    texts.push_back("r" + c.token.substr(1));
  }
  texts.push_back("logic.rk_live_" + rep('a', 20));
  texts.push_back("v1.0.197" + kZWSP + "ghp_" + rep('b', 36));
  int refused = 0;
  for (const std::string& t : texts) {
    for (size_t cut = 1; cut < t.size(); ++cut) {
      const std::string_view head = std::string_view(t).substr(0, cut);
      if (TokenPrefixMayOpenIn(head)) continue;
      ++refused;
      for (const Span& s : FindTokens(t)) EXPECT_GE(s.Start, cut) << t << " " << cut;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(TokenPrefixMayOpenIn("loaded."));
  EXPECT_TRUE(TokenPrefixMayOpenIn("x-gh"));
  EXPECT_TRUE(TokenPrefixMayOpenIn("v1.0.197"));
  EXPECT_TRUE(TokenPrefixMayOpenIn("caf\u00e9."));
}

TEST(Redact, ShortOrBoundedShapesAreLeftAlone) {
  for (const std::string& text : std::vector<std::string>{
           "sk-short",              // under 20
           "AKIA" + rep('F', 15),   // 15 after the prefix
           "XAKIA" + rep('F', 16),  // no word boundary before
           "SK" + rep('a', 33),     // 33 hex digits: no boundary after
           "eyJ" + rep('o', 7) + "." + rep('p', 8) + "." + rep('q', 8),
       }) {
    EXPECT_EQ(Redact(text), text) << text;
  }
}

TEST(Redact, AssignmentsAndCredentials) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"DB_PASSWORD=hunter22", "DB_PASSWORD=[redacted]"},
      {"password: \"two words\" next", "password: [redacted] next"},
      {"{\"api_key\": \"abc\", \"user\": \"bob\"}", "{\"api_key\": [redacted], \"user\": \"bob\"}"},
      {"https://x.test/?token=abc&page=2", "https://x.test/?token=[redacted]&page=2"},
      {"secret = 'unterminated and more\nnext line", "secret = [redacted]\nnext line"},
      {"git clone https://bob:pa55@example.com/r.git",
       "git clone https://bob:[redacted]@example.com/r.git"},
      {"Authorization: Bearer abcdefghijklmnop", "Authorization: Bearer [redacted]"},
      {"Authorization: Token abc123", "Authorization: Token [redacted]"},
      {"Authorization: Token $TOKEN", "Authorization: Token $TOKEN"},
      {"Authorization: Token {tok}", "Authorization: Token {tok}"},
      {"tool --password s3cr3t now", "tool --password [redacted] now"},
      {"tool --password  s3cr3t", "tool --password  s3cr3t"},
      {"tool --password from env", "tool --password from env"},
      {"tool --password PASSWORD", "tool --password PASSWORD"},
      {"db_pass=true", "db_pass=true"},
      {"db_pass=xyzzy", "db_pass=[redacted]"},
      {"password=true", "password=[redacted]"},
      {"curl -u bob:hunter2 https://x.test", "curl -u bob:[redacted] https://x.test"},
      {"mysql -u root -psecretpw db", "mysql -u root -p[redacted] db"},
      {"mysql -u root -p\"quoted pw\" db", "mysql -u root -p[redacted] db"},
      {"sshpass -p hunter2 ssh host", "sshpass -p [redacted] ssh host"},
      {"bypass=on pass=x", "bypass=on pass=x"},
      // A baton's own marks are already hidden values, left whole.
      {"Use DB password=[REDACTED: secret-value] now",
       "Use DB password=[REDACTED: secret-value] now"},
      {"tool --password [REDACTED: known-secret] x", "tool --password [REDACTED: known-secret] x"},
      {"mysql -u root -p[REDACTED: secret-value] db",
       "mysql -u root -p[REDACTED: secret-value] db"},
      {"sshpass -p [REDACTED: secret-value] ssh h", "sshpass -p [REDACTED: secret-value] ssh h"},
      {"password=[REDACTED:x", "password=[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

// Patterns run only where the word they start with occurs; these are the
// edges of where that is: schemes, word boundaries, case, names among
// non-ASCII text, and the long s that case-insensitive matching takes for "s".
TEST(Redact, PatternsStartWhereTheirWordsAre) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"x1+git+ssh://bob:pw@host/r and https://plain.test/a",
       "x1+git+ssh://bob:[redacted]@host/r and https://plain.test/a"},
      {"2://u:p@h  -://a:b@c  ab-c.d://e:f@g", "2://u:p@h  -://a:b@c  ab-c.d://e:[redacted]@g"},
      {"Authorization: Basic dXNlcjpwYXNzd29yZA== then bearer  abcdefghijklmnop",
       "Authorization: Basic [redacted] then bearer  [redacted]"},
      {"notbearer abcdefghijklmnopq and xBASIC abcdefghijklmnopq",
       "notbearer abcdefghijklmnopq and xBASIC abcdefghijklmnopq"},
      {"CURL -u bob:hunter22 https://x and curl --user=\"al:pw 1\" y",
       "CURL -u bob:[redacted] https://x and curl --user=\"al:[redacted]\" y"},
      {"mysqldump -phunter22 db; MariaDB -p'two words' x; sshpass -p s3cret ssh h",
       "mysqldump -p[redacted] db; MariaDB -p[redacted] x; sshpass -p [redacted] ssh h"},
      {"db_pass=true app_pass=hunter2 bypass=1 my-password: 'q' tok=1",
       "db_pass=true app_pass=[redacted] bypass=1 my-password: [redacted] tok=1"},
      {"\u251c\u2500 api_key=abc \u2502 \u0442\u043e\u043a\u0435\u043d password=\u00e91 "
       "\u017fecret=x",
       "\u251c\u2500 api_key=[redacted] \u2502 \u0442\u043e\u043a\u0435\u043d password=[redacted] "
       "\u017fecret=[redacted]"},
      {"use ba\u017fic dXNlcjpwYXNzd29yZA== ok", "use ba\u017fic [redacted] ok"},
      {"sk-ant-aaaaaaaaaaaaaaaaaaaaaaaaa sk_live_aaaaaaaaaaaaaaaa xsk_live_aaaaaaaaaaaaaaaa",
       "[redacted] [redacted] xsk_live_aaaaaaaaaaaaaaaa"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

// A round of masking can give a later pattern a word boundary it lacked: the
// next round masks that too, at offsets moved by the markers before it.
TEST(Redact, RoundsRepeatUntilNothingChanges) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"password=abcdef npm_" + rep('a', 36) + "AKIA" + rep('A', 16) + " next",
       "password=[redacted] [redacted][redacted] next"},
      {"key: x\npassword=abcdef npm_" + rep('a', 36) + "AKIA" + rep('A', 16) + " and npm_" +
           rep('b', 36) + "ASIA" + rep('7', 16) + "!",
       "key: x\npassword=[redacted] [redacted][redacted] and [redacted][redacted]!"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

// Case-insensitive patterns take some non-ASCII letters (here the Kelvin sign
// for "k"), and URL credentials any character but the separators.
TEST(Redact, NonASCIILettersCountInCredentials) {
  const std::string kelvin = "\xe2\x84\xaa";
  EXPECT_EQ(Redact("Bearer " + rep('a', 11) + kelvin + " end"), "Bearer [redacted] end");
  EXPECT_EQ(Redact("Bearer " + rep('a', 10) + kelvin + " end"),
            "Bearer " + rep('a', 10) + kelvin + " end");
  EXPECT_EQ(Redact("see https://us\xc3\xa9r:p\xc3\xa4ss@host/x and ftp://a:b/c@d"),
            "see https://us\xc3\xa9r:[redacted]@host/x and ftp://a:b/c@d");
}

TEST(Redact, StrictModeTakesLessThanLoose) {
  // Flags and command-line passwords are loose-only.
  EXPECT_FALSE(RedactSpans("tool --password s3cr3t").empty());
  EXPECT_TRUE(Find("tool --password s3cr3t").empty());
  EXPECT_TRUE(Find("sshpass -p hunter2 ssh").empty());
  // An unclosed quote masks to the line end in loose mode and nothing in strict.
  EXPECT_FALSE(RedactSpans("secret = \"abc\nx").empty());
  EXPECT_TRUE(Find("secret = \"abc\nx").empty());
  // Strict mode leaves the scheme word to the bearer pattern.
  auto spans = Find("Authorization: Bearer abcdefghijklmnop");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].Kind, "bearer-token");
}

TEST(Redact, AdjacentSecretsGiveTwoMarkers) {
  std::string pem = "-----BEGIN EC PRIVATE KEY-----\nabc\n-----END EC PRIVATE KEY-----";
  std::string token = "ghp_" + rep('c', 36);
  EXPECT_EQ(Redact(pem + token), "[redacted][redacted]");
  auto spans = RedactSpans(pem + token);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].End, spans[1].Start);
}

TEST(Redact, PrivateKeyBlocks) {
  std::string body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nabcdef\n";
  std::string rsa = "-----BEGIN RSA PRIVATE KEY-----\n" + body + "-----END RSA PRIVATE KEY-----";
  EXPECT_EQ(Redact("x\n" + rsa + "\ny"), "x\n[redacted]\ny");

  // Without its end the block is masked to the end of the text.
  EXPECT_EQ(Redact("key:\n-----BEGIN PRIVATE KEY-----\n" + body + "more"), "key:\n[redacted]");

  // Public keys and certificates are not secrets.
  for (const char* label : {"PUBLIC KEY", "CERTIFICATE"}) {
    std::string pub =
        std::string("-----BEGIN ") + label + "-----\n" + body + "-----END " + label + "-----";
    EXPECT_EQ(Redact(pub), pub);
  }

  auto spans = RedactSpans("ab" + rsa + "cd");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0], (Span{2, 2 + rsa.size(), "private-key"}));
}

TEST(Redact, InvisibleCharactersAreLookedThrough) {
  std::string token = "ghp_" + rep('c', 18) + kZWSP + rep('c', 18);
  std::string text = "t " + token + " u";
  EXPECT_EQ(Redact(text), "t [redacted] u");
  for (const auto& spans : {RedactSpans(text), Find(text), FindTokens(text)}) {
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].Start, 2u);
    EXPECT_EQ(spans[0].End, 2 + token.size());
  }

  // A zero-width space inside the secret name.
  std::string assign = "pass" + kZWSP + "word=hunter22";
  EXPECT_EQ(Redact(assign), "password=[redacted]");
  auto spans = RedactSpans(assign);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(assign.substr(spans[0].Start, spans[0].End - spans[0].Start), "hunter22");

  // Nothing to mask: the text, invisible characters included, is unchanged.
  std::string plain = "hello" + kZWSP + " world";
  EXPECT_EQ(Redact(plain), plain);
}

TEST(Redact, LongTextsAreCutBeforeOneMebibyte) {
  const size_t mib = 1'048'576;
  std::string exact(mib, 'a');
  EXPECT_EQ(Redact(exact), exact);

  // A separator in the window: cut just before it.
  std::string withSep(mib + 1, 'a');
  withSep[1'048'400] = ' ';
  std::string got = Redact(withSep);
  EXPECT_EQ(got, std::string(1'048'400, 'a') + "[redacted]");

  // No separator in the window: cut at 1,048,320, moved back to a character start.
  std::string noSep(mib + 1, 'a');
  noSep.replace(1'048'319, 2, "\xc3\xa9");  // é straddling the fallback offset
  got = Redact(noSep);
  EXPECT_EQ(got, std::string(1'048'319, 'a') + "[redacted]");

  // The head already ending in a marker gets no second one.
  std::string secretAtEnd(1'048'300, 'a');
  secretAtEnd += " ghp_" + rep('c', 36) + " ";
  secretAtEnd.resize(mib + 10, 'b');
  secretAtEnd[1'048'342] = ' ';
  got = Redact(secretAtEnd);
  EXPECT_TRUE(got.ends_with("[redacted]"));
  EXPECT_FALSE(got.ends_with("[redacted][redacted]"));
  EXPECT_LT(got.size(), mib);
}

TEST(Redact, EndHeadDropsAPartialMarker) {
  EXPECT_EQ(endHead("abc[redac"), "abc[redacted]");
  EXPECT_EQ(endHead("abc["), "abc[redacted]");
  EXPECT_EQ(endHead("abc[redacted]"), "abc[redacted]");
  EXPECT_EQ(endHead("abc"), "abc[redacted]");
}

TEST(Redact, HostileQuotesStayLinear) {
  // Many unmatched quotes after secret names: bounded by the budget and the
  // cached line end, so this finishes quickly even under sanitizers.
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += "token=\"x ";
  std::string got = Redact(text);
  EXPECT_NE(got.find("[redacted]"), std::string::npos);
}

TEST(SecretNames, LooseAndStrict) {
  struct Case {
    std::string name;
    bool strict, loose;
  } cases[] = {
      {"apikey", true, true},          {"api_key", true, true},
      {"api-key", true, true},         {"accessKey", true, true},
      {"private_key", true, true},     {"auth-header", true, true},
      {"MY_TOKEN", true, true},        {"client_secret", true, true},
      {"Credentials", true, true},     {"db_pwd", true, true},
      {"authkey", false, false},       {"bypass", false, false},
      {"pass", false, false},          {"_pass", false, false},
      {"db_pass", false, true},        {"smtppass", false, true},
      {"x-mailpass", false, true},     {"passphrase", false, true},
      {"Authorization", true, true},   {"username", false, false},
      {"pa\xc5\xbfsword", true, true},  // long s
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecretName(c.name), c.strict) << c.name;
    EXPECT_EQ(KeyIsSecret(c.name), c.loose) << c.name;
  }
  EXPECT_TRUE(nameIsSecretUnseen("to" + kZWSP + "ken"));
  EXPECT_FALSE(nameIsSecretUnseen("token"));
}

TEST(RedactValue, MasksSecretKeysWhole) {
  auto v = base::Parse(R"({"auth_token":{"a":1},"n":3,"list":["ok","ghp_)" + rep('c', 36) +
                       R"("],"inner":{"password":[1,2]}})")
               .value();
  auto got = RedactValue(v);
  EXPECT_EQ(got["auth_token"], "[redacted]");
  EXPECT_EQ(got["n"], 3);
  EXPECT_EQ(got["list"][1], "[redacted]");
  EXPECT_EQ(got["inner"]["password"], "[redacted]");
  EXPECT_EQ(v["n"], 3);  // the input is not changed
}

TEST(Clip, CutsOnACharacterBoundary) {
  EXPECT_EQ(Clip("hello", 5), "hello");
  EXPECT_EQ(Clip("hello world", 5), "hello…[clipped 6 bytes]");
  // The 3rd byte falls inside é (bytes 2-3): cut before it.
  EXPECT_EQ(Clip("ab\xc3\xa9z", 3), "ab…[clipped 3 bytes]");
  auto v = ClipValue(base::Parse(R"({"k":["abcdef",7]})").value(), 2);
  EXPECT_EQ(v["k"][0], "ab…[clipped 4 bytes]");
  EXPECT_EQ(v["k"][1], 7);
}

TEST(Merge, JoinsOverlapsAndKeepsTouchingSpans) {
  auto got = merge({{5, 8, "b"}, {0, 3, "a"}, {8, 9, "e"}, {3, 4, "c"}, {0, 6, "d"}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Span{0, 8, "d"}));
  EXPECT_EQ(got[1], (Span{8, 9, "e"}));
}

TEST(Kinds, EighteenNamesOnce) {
  const auto& k = Kinds();
  EXPECT_EQ(k.size(), 18u);
  EXPECT_EQ(k[0], "private-key");
  EXPECT_EQ(k[4], "anthropic-key");
  EXPECT_EQ(k.back(), "jwt");
}

TEST(Invisible, CutsMapBack) {
  std::string s = "a" + kZWSP + kZWSP + "bc" + "\xef\xbb\xbf" + "d";
  auto st = stripInvisibleCuts(s);
  EXPECT_EQ(st.text, "abcd");
  ASSERT_EQ(st.cuts.size(), 2u);
  EXPECT_EQ(st.cuts[0].at, 1u);
  EXPECT_EQ(st.cuts[0].removed, 6u);
  EXPECT_EQ(st.cuts[1].removed, 9u);
  EXPECT_EQ(orig(st.cuts, 0), 0u);
  EXPECT_EQ(orig(st.cuts, 1), 7u);
  EXPECT_EQ(orig(st.cuts, 3), 12u);
  EXPECT_TRUE(invisible(0x3164));
  EXPECT_TRUE(invisible(0xE0100));
  EXPECT_FALSE(invisible(0xFFFD));
  EXPECT_FALSE(stripInvisible("ok\xff").had);  // an invalid byte is visible
}

}  // namespace
}  // namespace quillmoor::record

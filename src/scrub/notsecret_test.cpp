/*
 * Checks the veto from two sides. The table joins text before, value and text after into one
 * string and asks notSecret about the middle part, so key lookup and look-ahead run on real
 * surroundings. The second test calls the helpers directly, mostly in pairs that differ in one
 * detail and land on either side of a rule.
 */
#include <gtest/gtest.h>

#include "scrub/detect.h"

namespace quillmoor::scrub {
namespace {

// One row of the table. The kind matters as much as the text: the same value can be dropped under
// one kind and kept under another, as "true" is for kSecretValue and kDBPassword.
struct VetoCase {
  std::string before;  // text before the value
  std::string value;   // the span
  std::string after;   // text after it
  std::string_view kind;
  // The expected result of notSecret: true when the span is vetoed, false when it stays a finding.
  bool dropped;
};

TEST(NotSecret, Table) {
  const auto sv = kind::kSecretValue;
  const std::vector<VetoCase> cases = {
      // Placeholders, for every kind.
      {"password=", "$HOMEdir", "", sv, false},
      {"password=", "$HOME", "/x", sv, true},
      {"password=", "${DB_PASS}", "", kind::kDBPassword, true},
      {"password=", "%APPDATA%", "", sv, true},
      {"password=", "<your-token>", "", kind::kHighEntropy, true},
      {"password=", "{{ .Values.pw }}", "", sv, true},
      {"password=", "$(cat /run/pw)", "", kind::kDBPassword, true},
      {"", "{{ pw: x }}", "", kind::kAuthCredential, true},
      {"a ", "==", " b", kind::kDBPassword, true},
      // Plain non-values and type names, any case.
      {"api_key=", "true", "", sv, true},
      {"api_key=", "NULL", "", kind::kEnvSecret, true},
      {"api_key: ", "String", "", kind::kSecretFlag, true},
      {"api_key=", "true", "", kind::kDBPassword, false},
      // A variable handed on under its own name.
      {"f(password=", "password", ", x)", sv, true},
      {"password=", "password", "", sv, false},
      {"token_type: ", "Bearer", "", sv, true},
      // The next line's key.
      {"password:\n  ", "user:", "", sv, true},
      // Environment reads.
      {"api_key = ", "os.getenv(\"API_KEY\")", "", sv, true},
      {"api_key = ", "os.getenv(\"API_KEY\")", ",", sv, true},
      {"api_key = ", "os.getenv(\"API_KEY\") or \"abc\"", "", sv, false},
      {"secret: ", "<%= ENV[\"SECRET\"] %>", "", sv, true},
      // Quantities and amounts.
      {"limits: ", "max=10 min=2", "", sv, true},
      {"limits: ", "max=10 pw=2", "", sv, false},
      {"max_count=", "12345", "", sv, true},
      {"password=", "12345", "", sv, false},
      // Timestamps under time keys.
      {"token_expires_at: ", "1700000000", "", sv, true},
      {"api_key_expires_at: ", "1700000000", "", sv, false},
      {"created_at: ", "170000000", "", sv, true},
      {"secret_rotated_date=", "2024-01-31", "", sv, true},
      // Paths under path keys.
      {"ssh_key: ", "~/.ssh/id_rsa", "", sv, true},
      {"config_path: ", "/etc/app/aB3dE5fG7hJ9/x", "", sv, false},
      {"callback_url: ", "https://example.com/cb", "", sv, true},
      {"callback_url: ", "https://u:p@example.com/cb", "", sv, false},
      {"secret: ", "/run/secrets/db_password", "", sv, true},
      {"secret: ", "/ryw/mzarmhy/zA7oB3mG9xS5g", "", sv, false},
      // Samples and masks.
      {"api_key: ", "your-api-key-here", "", sv, true},
      {"api_key: ", "your-api-key-here", "", kind::kEnvSecret, true},
      {"api_key: ", "your-api-key-here", "", kind::kDBPassword, false},
      {"password: ", "********", "", kind::kSecretFlag, true},
      {"password: ", "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022", "", sv, true},
      {"password: ", "*******", "", sv, false},
      // Known values are never vetoed.
      {"password=", "true", "", kind::kKnownSecret, false},
      {"password=", "hunter2hunter2", "", sv, false},
  };
  for (const auto& c : cases) {
    const std::string text = c.before + c.value + c.after;
    // The value starts where the text before it ends, so quotes or blanks meant to lie outside the
    // span belong in that first part.
    const size_t start = c.before.size();
    // The row's parts are printed on failure, since the line number is the same for all rows.
    EXPECT_EQ(notSecret(text, start, start + c.value.size(), c.kind), c.dropped)
        << c.before << "|" << c.value << "|" << c.after << " " << c.kind;
  }
  // An empty span and one whose end lies past the text are both refused before any byte is read.
  EXPECT_FALSE(notSecret("abc", 1, 1, kind::kSecretValue));
  EXPECT_FALSE(notSecret("abc", 1, 9, kind::kSecretValue));
}

TEST(NotSecret, Helpers) {
  // Offset 13 is the "5"; the walk back passes a blank, the equals sign and another blank.
  EXPECT_EQ(keyBefore("max_tokens = 5", 13), "max_tokens");
  EXPECT_EQ(keyBefore("\"db.pass\" := x", 13), "db.pass");
  EXPECT_EQ(keyBefore("word 5", 5), "");
  EXPECT_EQ(keyWords("maxTokens"), (std::vector<std::string>{"max", "tokens"}));
  // No lower-case letter stands before the S, so there is no split.
  EXPECT_EQ(keyWords("HTTPServer"), (std::vector<std::string>{"httpserver"}));
  EXPECT_EQ(keyWords("a-b.c_d e"), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // The leading dashes of a flag do not hide the word "max".
  EXPECT_TRUE(quantityKey("--max-retries"));
  EXPECT_FALSE(quantityKey("password"));
  EXPECT_TRUE(pairsOfAmounts("3 max=1 min=2.5", "retries"));
  EXPECT_FALSE(pairsOfAmounts("3 max=1", "password"));
  EXPECT_FALSE(quantityPairs("12"));
  EXPECT_TRUE(secretWord("abcdefg1"));
  EXPECT_TRUE(secretWord("abcdEfgh"));
  EXPECT_FALSE(secretWord("abcdefgh"));
  EXPECT_FALSE(secretWord("abc1"));
  // Long enough and with a digit and both cases, so only the mark can make it fail.
  EXPECT_FALSE(secretWord("[REDACTED: jwt]1Aa"));
  EXPECT_TRUE(mixedClasses("abc1"));
  EXPECT_TRUE(mixedClasses("aBc"));
  EXPECT_FALSE(mixedClasses("abc-def"));
  // Digits alone are a single class.
  EXPECT_FALSE(mixedClasses("1234"));
  EXPECT_TRUE(looksChosen("hunter.two"));
  EXPECT_FALSE(looksChosen("hunter_two"));
  EXPECT_TRUE(identOnly("_a1"));
  EXPECT_FALSE(identOnly("1a"));
  EXPECT_EQ(oddSpaceAt("\u00a0x"), 2u);
  EXPECT_EQ(oddSpaceAt("\u3000"), 3u);
  EXPECT_EQ(oddSpaceAt(" x"), 0u);
  // A lead byte without its second byte is no space.
  EXPECT_EQ(oddSpaceAt("\xc2"), 0u);
  // The string is one byte plus a three-byte space, so 4 is its end and 3 falls inside the space.
  EXPECT_TRUE(oddSpaceEndsAt("a\u202f", 4));
  EXPECT_FALSE(oddSpaceEndsAt("a\u202f", 3));
  EXPECT_TRUE(safeCode("getSecret(cfg.name)"));
  EXPECT_TRUE(safeCode("cfg.key[:8] // slice"));
  EXPECT_FALSE(safeCode("getSecret(cfg.name) + \"x\""));
  EXPECT_TRUE(exactPlaceholder("process.env.API_KEY;"));
  EXPECT_TRUE(exactPlaceholder("os.Getenv(\"X\"), // from the environment"));
  // Differs from the line above in its comment, whose last word has digits and both cases.
  EXPECT_FALSE(exactPlaceholder("os.Getenv(\"X\") // fallback Sup3rS3cret"));
  EXPECT_TRUE(tailOK(""));
  EXPECT_TRUE(tailOK(") + 1"));
  EXPECT_FALSE(tailOK("+ 1"));
  // The view points into a string literal, so it stays valid for the checks below.
  auto [line, whole] = lookAheadWindow("ab\ncd", 0);
  EXPECT_EQ(line, "ab");
  EXPECT_TRUE(whole);
  // Only the flag is read here, because the view would dangle once the temporary string is gone.
  // 300 bytes exceed the 256-byte window, while the 256 on the next line just fit.
  EXPECT_FALSE(lookAheadWindow(std::string(300, 'x'), 0).second);
  EXPECT_TRUE(lookAheadWindow(std::string(256, 'x'), 0).second);
}

}  // namespace
}  // namespace quillmoor::scrub

// A bounded mutation loop over every entry point of the scrubber, run under
// the sanitizers by make test: seeds of the shapes the detectors read are cut,
// spliced and sprinkled with invalid UTF-8, escapes, hidden characters and
// brackets; every span must lie inside its text and nothing may crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <random>

#include "scrub/detect.h"
#include "scrub/scrub.h"

namespace quillmoor::scrub {
namespace {

const std::vector<std::string>& seeds() {
  static const std::vector<std::string> s = {
      "Authorization: Bearer abcdefghijklmnop, Bearer qrstuvwxyz012345\n",
      "Authorization: Digest username=\"bob\", response=\"abc\" Authorization: Basic x\n",
      "{\"password\": {\"a\": \"x1\", \"n\": [\"y\\\"2\"]}, \"token\": \"t\"}\n",
      "[\"Authorization\", \"Bearer xyz\"]\n",
      "private_key: |\n    line1\n  line2\n\n    line3\nnext: 1\n",
      "export GITHUB_TOKEN=ghp_aB3dE5fG7hJ9kL1mN2pQ4rS6tU8vW0xY2zA4\n",
      "db_password: correct horse battery staple # c\n",
      "redis://:s3cretpass@host:6379 //registry.npmjs.org/:_authToken=abcd1234\n",
      "https://example.com/files/aB3dE5fG7hJ9kL1mN2pQ4rS6?sig=Zx9Yw8Vu7Ts6Rq5Po4Nm3Lk2\n",
      "token_expires_at: 1700000000 limits: max=10 min=2 ssh_key: ~/.ssh/id_rsa\n",
      "\x1b[31mred\x1b]0;title\x07 \u200d\U0001F469\u200d\U0001F4BB \ufe0f\u20e3\n",
      "\uff50\uff41\uff53\uff53\u00a0word\u3000x\u2800y\u034f [REDACTED: jwt] [REDACTED: x]\n",
      "api_key = os.getenv(\"API_KEY\") or \"fallback\" <%= ENV[\"X\"] %> ${HOME}\n",
      "mysql -u root -pS3cret db && curl -u a:b https://x; echo pw | docker login "
      "--password-stdin\n",
      "htpasswd -nb alice Pa55 ; 7z a -p'x y' f ; aws configure set aws_session_token Tok\n",
      "setx API_TOKEN abc\n- name: DB_PASSWORD\n  value: \"s3\" # c\napiKey := "
      "map[string]string{\"a\": \"b\"}\n",
      "Cookie: sessionid=a1b2c3d4e5f6g7h8; Path=/\nlogin?pw=hunter2&x=1 dbPass = "
      "\"Hunter2Hunter2\"\n",
      "key=Zx9Yw8Vu7Ts6\n- Rq5Po4Nm3Lk2Jh1\n- Gf0Ed9Cb8Aa7\nghp_aB3dE5fG7hJ9kL1m\n  "
      "N2pQ4rS6tU8vW0xY2zA4\n",
      "hunter2hun\\\n  ter2 open sesame99 ssh deploy:Pa55word1@build.example.com "
      "sk_live_aB3dE5fG7hJ9kL1mN2\n",
  };
  return s;
}

void checkSpans(std::string_view text, const std::vector<span>& spans) {
  for (const auto& s : spans) {
    ASSERT_LE(s.start, s.end);
    ASSERT_LE(s.end, text.size());
    ASSERT_FALSE(s.kind.empty());
  }
}

void checkRanges(std::string_view text, const std::vector<range>& spans) {
  for (const auto& s : spans) {
    ASSERT_LE(s.start, s.end);
    ASSERT_LE(s.end, text.size());
  }
}

// A family given the pre-pass's hints reads only some lines of a text; it
// must find exactly what it finds reading the whole text.
void sameWithHints(const std::string& text) {
  const Hints h(text);
  std::vector<range> c1, c2;
  EXPECT_EQ(authSpans(text, c1), authSpans(text, c2, &h)) << text;
  EXPECT_EQ(yamlBlocks(text, c1), yamlBlocks(text, c2, &h)) << text;
  EXPECT_EQ(c1, c2) << text;
  EXPECT_EQ(jsonSpans(text), jsonSpans(text, &h)) << text;
  EXPECT_EQ(envLineSpans(text), envLineSpans(text, &h)) << text;
  EXPECT_EQ(kvSpans(text), kvSpans(text, &h)) << text;
  EXPECT_EQ(dbSpans(text), dbSpans(text, &h)) << text;
  EXPECT_EQ(exportSpans(text), exportSpans(text, &h)) << text;
  EXPECT_EQ(k8sSpans(text), k8sSpans(text, &h)) << text;
  EXPECT_EQ(goLitSpans(text), goLitSpans(text, &h)) << text;
  EXPECT_EQ(cookieSpans(text), cookieSpans(text, &h)) << text;
  EXPECT_EQ(formSpans(text), formSpans(text, &h)) << text;
  EXPECT_EQ(literalSpans(text), literalSpans(text, &h)) << text;
  EXPECT_EQ(providerSpans(text), providerSpans(text, &h)) << text;
  EXPECT_EQ(bareCredentialSpans(text), bareCredentialSpans(text, &h)) << text;
  EXPECT_EQ(passNameSpans(text), passNameSpans(text, &h)) << text;
  EXPECT_EQ(callSpans(text), callSpans(text, &h)) << text;
  EXPECT_EQ(extraSpans(text, c1), extraSpans(text, c2, &h)) << text;
  EXPECT_EQ(flagSpans(text), flagSpans(text, &h)) << text;
  EXPECT_EQ(keyFileSpans(text), keyFileSpans(text, &h)) << text;
}

// Every rule of the scrubber on one input.
// A pass after one that read its text whole reads only near what that pass
// wrote; it must find exactly what it finds reading the whole text. What the
// whole read found, or nothing when the text allowed no comparison (the
// first pass did not read it whole, or its result is not its own only view).
std::optional<std::vector<span>> sameLaterPass(const std::string& text,
                                               const std::vector<std::string>& exact = {
                                                   "the-known-value-42", "hunter2hunter2"}) {
  const FirstPass p = firstPass(text, exact, false);
  const std::string& t = p.text;
  if (!p.written || normalise(t, false).changed || normalise(t, true).changed) return std::nullopt;
  const Hints h(t);
  const std::vector<span> known = exactSpans(t, exact, kind::kKnownSecret);
  auto odd = [&](size_t e) { return e > 0 && e <= t.size() && oddSpaceEndsAt(t, e); };
  auto byPlace = [](std::vector<span> v) {
    std::ranges::sort(v, [](const span& a, const span& b) {
      return std::pair(a.start, a.end) < std::pair(b.start, b.end);
    });
    return v;
  };
  EXPECT_EQ(byPlace(knownNear(t, exact, *p.written)), byPlace(known)) << text << "\n----\n" << t;
  std::vector<span> whole = find(t, false, odd, exact, &known, &h);
  EXPECT_EQ(find(t, false, odd, exact, &known, &h, &*p.written, p.ran), whole) << text << "\n----\n"
                                                                               << t;
  return whole;
}

// Texts whose second pass finds what the first did not, beside a mark the
// first wrote: a secret flag, an environment value, high-entropy runs, and
// keys wrapped over lines that reach the marks from lines above them.
TEST(Fuzz, LaterPassFindsBesideWhatItWrote) {
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"mysql -u root -pS3cret db &ple # c\n& curl -u a:b https://x; echo pw | docker login "
       "--password-stdi docker login --password-stdin\n",
       kind::kSecretFlag},
      {"const apiKey = process.env.OPENAI_API_KEY;\npassword: "
       "]{DB_Zx9Yw8Vu7Ts6Rq5Po4Nm3Lk2PASSWORD}\napi_key: <s.getenv(\"API_KEY\"your-api-key>\n",
       kind::kEnvSecret},
      {"key=Zx9Yw8Vu7Ts6\n- Rq5Po4Nm3Lk2Jh1- Rq5Po4Nm3Lk2Jh1\n- Gf0Ed9Cb8Aa7\nghp_a[REDACTED: "
       "jwt]B39kL1m\n  N2pQ4rS6tU8vW0xY2zAA2\n4\n",
       kind::kHighEntropy},
      // A column of lines above two marks, read as one wrapped key once they
      // stand.
      {"----BEGIN RSA PRI PRIVATE KEY-----EY-----\nMIIEowY------EY-----\nMIIEowY-----\n"
       "MIIEowIBAAKCAQEA7x9Kq2c1Zt0YbW3m\nQ8vF2hLxP0sR4n4nT6uJ9wA1B\xe2\x80\n---\xce-END RSA "
       "PRIVATE K\n",
       kind::kHighEntropy},
  };
  for (const auto& [text, k] : cases) {
    const auto found = sameLaterPass(text);
    ASSERT_TRUE(found.has_value()) << text;
    EXPECT_TRUE(std::ranges::any_of(*found, [&](const span& s) { return s.kind == k; }))
        << text << " " << k;
  }
  // A known value may hold a mark, and then stand only once the first pass
  // wrote it: here from the line above the mark.
  const std::string text =
      "q\nthe quick brown fox jumps over the lazy dog Hunter2Hunter2Hunter2 end\n";
  const auto found = sameLaterPass(
      text, {"q\nthe quick brown fox jumps over the lazy dog [REDACTED: known-secret]",
             "Hunter2Hunter2Hunter2"});
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(std::ranges::any_of(*found, [](const span& s) { return s.start == 0; }));
}

void exercise(const std::string& text) {
  sameWithHints(text);
  sameLaterPass(text);
  (void)CleanText(text);
  for (bool spaced : {false, true}) {
    View v = normalise(text, spaced);
    if (v.changed) {
      ASSERT_EQ(v.map.size(), v.text.size() + 1);
      ASSERT_EQ(v.map.back(), text.size());
      for (size_t i = 1; i < v.map.size(); ++i) ASSERT_LE(v.map[i - 1], v.map[i]);
    }
  }
  checkRanges(text, entropySpans(text));
  checkRanges(text, findMarks(text));
  (void)withoutMarks(text);
  std::vector<range> cov;
  checkSpans(text, authSpans(text, cov));
  checkSpans(text, yamlBlocks(text, cov));
  checkRanges(text, cov);
  checkSpans(text, emptyUserSpans(text));
  checkSpans(text, registrySpans(text));
  checkSpans(text, jsonSpans(text));
  checkSpans(text, envLineSpans(text));
  checkSpans(text, kvSpans(text));
  checkSpans(text, dbSpans(text));
  checkSpans(text, exportSpans(text));
  checkSpans(text, k8sSpans(text));
  checkSpans(text, goLitSpans(text));
  checkSpans(text, cookieSpans(text));
  checkSpans(text, formSpans(text));
  checkSpans(text, literalSpans(text));
  checkSpans(text, providerSpans(text));
  checkSpans(text, bareCredentialSpans(text));
  checkSpans(text, urlCredSpans(text));
  checkSpans(text, passNameSpans(text));
  checkSpans(text, callSpans(text));
  checkSpans(text, wrappedTokens(text));
  checkSpans(text, wrappedRuns(text));
  checkSpans(text, extraSpans(text, cov));
  (void)needsSettling(text);
  // The whole pipeline, with known values that the input may hold.
  const Scrubber s = NewScrubber({"hunter2hunter2", "open\u00a0sesame99", text.substr(0, 12)});
  const Scrubbed out = s.Scrub(text);
  if (text.size() <= 1'048'576) {
    for (const auto& r : out.Redactions) ASSERT_GT(r.Count, 0);
  }
  (void)s.Scrub(CleanText(text));
  for (size_t i = 0; i < text.size(); i += 7) {
    const size_t end = std::min(text.size(), i + 1 + i % 13);
    (void)notSecret(text, i, end, kind::kSecretValue);
    (void)notSecret(text, i, end, kind::kDBPassword);
  }
}

std::string mutate(std::mt19937& rng, std::string s) {
  static const std::vector<std::string> bits = {
      "\xff",        "\xc3",   "\xe2\x80", "\x1b",
      "\x1b[",       "\x1b]",  "\u200d",   "\ufe0f",
      "\u00a0",      "\uff41", "\"",       "'",
      "{",           "}",      "[",        "]",
      "(",           ")",      ":",        "=",
      "\n",          "\r",     "\\",       " ",
      "[REDACTED: ", "]",      "://",      "@",
      "|",           "-",      "\t",       std::string(1, '\0')};
  std::uniform_int_distribution<int> op(0, 4);
  const int steps = 1 + static_cast<int>(rng() % 8);
  for (int k = 0; k < steps; ++k) {
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (op(rng)) {
      case 0:
        s.insert(at, bits[rng() % bits.size()]);
        break;
      case 1:
        if (!s.empty()) s.erase(std::min(at, s.size() - 1), 1 + rng() % 8);
        break;
      case 2:
        if (!s.empty()) s[std::min(at, s.size() - 1)] = static_cast<char>(rng());
        break;
      case 3: {
        const std::string& other = seeds()[rng() % seeds().size()];
        const size_t from = rng() % other.size();
        s.insert(at, other.substr(from, rng() % 40));
        break;
      }
      default:
        if (!s.empty()) s.insert(at, s.substr(std::min(at, s.size() - 1), rng() % 32));
        break;
    }
  }
  return s;
}

TEST(Fuzz, RulesNeverCrashAndStayInBounds) {
  std::mt19937 rng(20261215);
  for (const auto& s : seeds()) exercise(s);
  for (int i = 0; i < 800; ++i) {
    std::string s = seeds()[rng() % seeds().size()];
    s = mutate(rng, std::move(s));
    if (i % 3 == 0) s += mutate(rng, seeds()[rng() % seeds().size()]);
    exercise(s);
    if (HasFatalFailure()) return;
  }
}

// Messages of an agent's transcript, some holding a secret, some already
// marked, some with bytes outside ASCII, cut at random lines: the first pass
// writes marks among untouched lines that the pass after need not read.
TEST(Fuzz, LaterPassFindsWhatAWholeOneFinds) {
  const std::vector<std::string> parts = {
      "Let me look at how the configuration is loaded.\n",
      "$ cargo test 2>&1 | tail -20\ntest auth::refresh_token_expired ... ok\n",
      "diff --git a/src/config.rs b/src/config.rs\n-    pub timeout_ms: u64,\n",
      "{\"type\":\"tool_use\",\"input\":{\"command\":\"git status\"}}\n",
      "services:\n  web:\n    environment:\n      - LOG_LEVEL=info\n",
      "commit 3f786850e387550fdab836ed7e6dc881de23001b\nAuthor: Dev <dev@example.com>\n",
      "id=123e4567-e89b-12d3-a456-426614174000 sha256=9e107d9d372bb6826bd81d3542a419d6\n",
      "the maxTokens budget and the api_key setting are read from settings.\n",
      "export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
      "curl -u admin:Sup3rS3cret! https://api.example.com/v1/items\n",
      "mysql -h db -u root -pHunter2Hunter2 app\n",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3\n",
      "DATABASE_URL=postgres://app:pa55w0rdXyz@db.internal:5432/app\n",
      "//registry.npmjs.org/:_authToken=npm_aB3dE5fG7hJ9kL1mN2pQ4rS6tU8vW0xY2zA4\n",
      "db_password: correct horse battery staple\nredis-cli -a R3disS3cret ping\n",
      "sshpass -p W1ldHorses ssh deploy@build --token abc123def456 ~/.ssh/id_rsa\n",
      "key=Zx9Yw8Vu7Ts6\n- Rq5Po4Nm3Lk2Jh1\n- Gf0Ed9Cb8Aa7\nghp_aB3dE5fG7hJ9kL1m\n  "
      "N2pQ4rS6tU8vW0xY\n",
      "the-known-value-42 and [REDACTED: jwt]x and pa[REDACTED: known-secret]ss: v4lu3V4lu3\n",
      "dbPass = \"Hunter2Hunter2\"\nCookie: sessionid=a1b2c3d4e5f6g7h8; Path=/\n",
      "caf\u00e9 token=\u00e9t\u00e9Secr3tV4lue\n",
      // Known values, whole and broken over lines, beside what is marked.
      "pw hunter2hun\\\n  ter2 token=Zx9Yw8Vu7Ts6Rq5Po4Nm3Lk2\n",
      "the-known-\n  value-42-[REDACTED: jwt]hunter2hunter2the-known-value-42\n",
      // A stray prefix is defused by the first pass and read anew by the
      // next, which may then find the value it stands in.
      "DB_PASSWORD=[REDACTED: abc def\n",
      "  api_secret: [REDACTED: x y z\n",
      "dbPass = [REDACTED: Zx9Yw8Vu7Ts6\n",
      "run --password [REDACTED: x --token [REDACTED: y\n",
      "//registry.npmjs.org/:_authToken=[REDACTED: x\n",
      "redis://:[REDACTED: x@host:6379\n",
      "ssh -i ~/.ssh/[REDACTED: x/id_rsa.pem deploy\n",
  };
  std::mt19937 rng(20261217);
  int compared = 0;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    const size_t want = 200 + rng() % 3000;
    while (text.size() < want) text += parts[rng() % parts.size()];
    if (i % 4 == 0) text = mutate(rng, std::move(text));
    compared += sameLaterPass(text) ? 1 : 0;
    if (HasFailure()) return;
  }
  // Most messages are read whole by their first pass, so most are compared.
  EXPECT_GT(compared, 200);
}

TEST(Fuzz, LargeRepetitiveInputs) {
  // Shapes that make careless matchers quadratic: long runs of one opener,
  // unclosed strings and blocks, and keys repeated with no values.
  for (const std::string& unit :
       {std::string("\"password\": ["), std::string("{"), std::string("\""),
        std::string("private_key: |\n "), std::string("Authorization: Bearer a,"),
        std::string("aB3dE5fG7hJ9kL1m/"), std::string("\u200d"), std::string("/curl"),
        std::string("mysql -p "), std::string("pass="), std::string("export A_TOKEN "),
        std::string("xxxxxxxxxxxx\n"), std::string("Zx9Yw8Vu7Ts6Rq5P\n"),
        std::string("[REDACTED: "), std::string("[REDACTED: jwt]x"),
        std::string("u:Pa55word1@h.io "), std::string("'"), std::string("\"password\": {"),
        std::string("a\u00a0")}) {
    std::string text;
    while (text.size() < 60'000) text += unit;
    exercise(text);
  }
}

// A megabyte of the shapes that made passes quadratic, scrubbed whole: each
// comes back scrubbed, and the time it took per megabyte is reported (the
// benchmark of hostile texts pairs each with its half to judge the growth).
TEST(Fuzz, HostileMegabytes) {
  const Scrubber s = NewScrubber({});
  double worst = 0;
  for (const std::string unit :
       {"a [REDACTED: b\n", "Zx9Yw8Vu7Ts6Rq5P\n", "token=[REDACTED: jwt]x ", "mysql -p ",
        "key='aB3dE5fG7hJ9kL1m)"}) {
    std::string text;
    while (text.size() < 1'000'000) text += unit;
    const auto t0 = std::chrono::steady_clock::now();
    const Scrubbed out = s.Scrub(text);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    worst = std::max(worst, ms / (static_cast<double>(text.size()) / 1e6));
    EXPECT_FALSE(out.Text.empty());
    // No stray prefix survives as one.
    EXPECT_EQ(out.Text.find("[REDACTED: b"), std::string::npos) << unit;
  }
  std::cout << "hostile inputs: at most " << worst << " ms per MB\n";
  RecordProperty("worst_ms_per_MB", static_cast<int>(worst));
}

}  // namespace
}  // namespace quillmoor::scrub

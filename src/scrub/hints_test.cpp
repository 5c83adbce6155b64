// The pre-pass carried over a pass: reading again only the lines a pass wrote
// over must note exactly what a fresh walk over the new text notes, or a
// detector would skip a line that holds a secret's word.
#include <gtest/gtest.h>

#include <random>

#include "base/utf8.h"
#include "record/invisible.h"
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

// The walk reads each line's words through a table of byte pairs; it must
// note just what a plain reading of each line, word by word, notes.
struct plainWord {
  std::string_view text;
  uint32_t cls;
};
constexpr plainWord kPlainWords[] = {
    {"pass", Hints::kSecretWords}, {"pw", Hints::kSecretWords},   {"secret", Hints::kSecretWords},
    {"token", Hints::kSecretWords}, {"key", Hints::kSecretWords}, {"auth", Hints::kSecretWords},
    {"cred", Hints::kSecretWords}, {"cookie", Hints::kCookie},    {"sk_", Hints::kVendor},
    {"shp", Hints::kVendor},       {"dop_v1_", Hints::kVendor},   {"id_", Hints::kKeyFile},
    {".pem", Hints::kKeyFile},     {".key", Hints::kKeyFile},     {".p12", Hints::kKeyFile},
    {".pfx", Hints::kKeyFile},     {".jks", Hints::kKeyFile},     {"://", Hints::kScheme},
    {"export", Hints::kExport},    {"setx", Hints::kExport},      {"name:", Hints::kName},
    {"env", Hints::kEnvRead},      {"<%", Hints::kEnvRead},       {"len", Hints::kEnvRead},
    {"mysql", Hints::kProgram},    {"mariadb", Hints::kProgram},  {"sshpass", Hints::kProgram},
    {"redis", Hints::kProgram},    {"curl", Hints::kProgram},     {"htpasswd", Hints::kProgram},
    {"docker", Hints::kProgram},   {"podman", Hints::kProgram},   {"helm", Hints::kProgram},
    {"vault", Hints::kProgram},    {"az", Hints::kProgram},       {"doctl", Hints::kProgram},
    {"zip", Hints::kProgram},      {"gpg", Hints::kProgram},      {"7z", Hints::kProgram},
    {"aws", Hints::kProgram},      {"http", Hints::kProgram},     {"xh", Hints::kProgram},
    {"authorization", Hints::kAuthHeader}, {"string", Hints::kGoType}, {"byte", Hints::kGoType},
    {"map[", Hints::kGoType},      {"pass=", Hints::kForm},       {"pw=", Hints::kForm},
};

uint32_t plainLineMask(std::string_view line) {
  std::string low(line);
  for (char& c : low) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  uint32_t mask = 0;
  for (const auto& w : kPlainWords) {
    if (low.find(w.text) != std::string::npos) mask |= w.cls;
  }
  for (unsigned char c : line) {
    if (c == '@') mask |= Hints::kAt;
    if (c == '=') mask |= Hints::kEquals;
    if (c == ':') mask |= Hints::kColon;
    if (c == '|' || c == '>') mask |= Hints::kBlockSign;
    if (c == '"' || c == '\'' || c == '`') mask |= Hints::kQuote;
    if (c == '-') mask |= Hints::kDash;
  }
  // Outside ASCII, only what may spell or hide a word: what is not UTF-8,
  // hidden characters, spaces and their look-alikes, full-width forms, and
  // the letters that match ASCII ones without regard to case.
  for (size_t i = 0; i < line.size();) {
    if (static_cast<unsigned char>(line[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = 1;
    const char32_t r = base::utf8::Decode(line.substr(i), &n);
    if ((r == base::utf8::kRuneError && n == 1) || record::invisible(r) || ignorable(r) ||
        base::utf8::IsSpace(r) || oddSpace(r) || (r >= 0xFF01 && r <= 0xFF5E) || r == 0x212A ||
        r == 0x017F || r == 0x0130 || r == 0x0131)
      mask |= Hints::kAll;
    i += n;
  }
  return mask;
}

// The stretches windows gives for one class, worked out from the plain masks.
std::vector<range> plainWindows(std::string_view text, uint32_t cls) {
  std::vector<range> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if ((plainLineMask(text.substr(start, end - start)) & cls) != 0) {
      if (!out.empty() && start <= out.back().end + 1) {
        out.back().end = end;
      } else {
        out.push_back(range{start, end});
      }
    }
    start = end + 1;
  }
  return out;
}

void expectPlainReading(std::string_view text) {
  const Hints h(text);
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    EXPECT_EQ(Hints::windows(text, &h, bit), plainWindows(text, bit))
        << "class " << bit << " in: " << text;
  }
}

TEST(HintsScan, NotesWhatAPlainReadingNotes) {
  const std::vector<std::string> texts = {
      "",
      "\n",
      "k",
      "pw",
      "PW",
      "a pw",
      "x=",
      "x@",
      "x-\nquiet",
      "caf\xc3\xa9",
      "caf\xc3\xa9 token",
      "a \xe2\x86\x92 b",
      "to\xe2\x84\xaa" "en",
      "pa\xc5\xbfs",
      "pa\xc2\xadss",
      "key\xe3\x80\x80x",
      "quiet\xff",
      "pa\nss",
      "pas\ns",
      "ke\ny ke\ny",
      "Authorization: Bearer x\r\nquiet\r\n",
      "export KEY=1\nname: db\n<%= ENV['X'] %>\n",
      "see id_rsa and a.PEM and b.key\n",
      "curl http://x | tee y\n'quoted' \"double\" `tick`\n",
      "map[string]byte\npass=1&pw=2\n",
      "7z a x.zip --password\naz login\nxh GET\n",
      "sk_live_x shpat_x dop_v1_x\n",
      "line one\n\n\nline four token",
      "ends in a class byte >",
      "ends in a word: cookie",
  };
  for (const auto& t : texts) expectPlainReading(t);

  const std::vector<std::string> bits = {"pass", "PW", "token", "\n", "key", "cookie", "=", ":",
                                         "-", "\"", "@", "|", "\xc3\xa9", "id_", ".pem", "://",
                                         "\xe2\x84\xaa", "\xe2\x80\x8b", "\xe2\x86\x92",
                                         "quiet", " ", "a", "z", "7", "<%", "env", "map["};
  std::mt19937 rng(106);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (size_t i = rng() % 16; i > 0; --i) text += bits[rng() % bits.size()];
    expectPlainReading(text);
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
      // An arrow spells no word; a Kelvin sign matches "k" in any case.
      "    12\xe2\x86\x92 api_key = \"Zx9Yw8Vu7Ts6Rq5Po4\"\n\xe2\x86\x92 quiet\n",
      "API_\xe2\x84\xaa" "EY=\"Zx9Yw8Vu7Ts6Rq5Po4\"\n{\"to\xe2\x84\xaa" "en\": \"Zx9Yw8Vu7Ts6Rq5Po4\"}\n",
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

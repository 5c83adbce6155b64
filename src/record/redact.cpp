#include "record/redact.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "base/json.h"
#include "base/utf8.h"
#include "base/word_starts.h"
#include "record/invisible.h"

namespace quillmoor::record {
namespace {

constexpr size_t kCap = 1'048'576;
constexpr size_t kQuotedReach = 4'096;

// The fixed texts the finders look for before any pattern runs. One pass over
// a text finds every occurrence of them (see Sighting); the patterns then run
// only where one occurred, so most bytes are looked at once.
enum Lit : uint8_t {
  // Words a secret name holds (any case).
  kLitApi,
  kLitAuth,
  kLitAccess,
  kLitCredential,
  kLitPass,
  kLitPwd,
  kLitPrivate,
  kLitSecret,
  kLitToken,
  kWordLits,  // the literals above start candidate names
  // Authorization schemes (any case).
  kLitBearer = kWordLits,
  kLitBasic,
  // Command lines with passwords (any case).
  kLitCurl,
  kLitMysql,
  kLitMariadb,
  kLitSshpass,
  // Exact texts.
  kLitScheme,    // "://"
  kLitPemBegin,  // "-----BEGIN "
  kLitLongS,     // U+017F, which case-insensitive patterns take for "s"
  kLitShapes,    // token shape prefixes from here on
};

struct LitText {
  std::string_view text;
  bool anyCase;
};

// Token shape prefixes follow the fixed literals, in this order.
// clang-format off
constexpr std::array kShapePrefixes = {
    "sk-ant-", "sk-",   "ghp_", "gho_",    "ghu_",    "ghs_", "ghr_",    "github_pat_",
    "glpat-",  "AKIA",  "ASIA", "xox",     "AIza",    "npm_", "SG.",     "k_live_",
    "k_test_", "hf_",   "dop_v1_", "SK",   "eyJ",
};
constexpr size_t kLitCount = kLitShapes + kShapePrefixes.size();
static_assert(kLitCount <= 64, "presence is one 64-bit mask");

constexpr std::array<LitText, kLitCount> kLitTexts = [] {
  std::array<LitText, kLitCount> t = {{
      {"api", true},     {"auth", true},    {"access", true},   {"credential", true},
      {"pass", true},    {"pwd", true},     {"private", true},  {"secret", true},
      {"token", true},   {"bearer", true},  {"basic", true},    {"curl", true},
      {"mysql", true},   {"mariadb", true}, {"sshpass", true},  {"://", false},
      {"-----BEGIN ", false}, {"\xC5\xBF", false},
  }};
  // clang-format on
  for (size_t i = 0; i < kShapePrefixes.size(); ++i) t[kLitShapes + i] = {kShapePrefixes[i], false};
  return t;
}();

constexpr std::array<unsigned char, 256> kFold = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    t[c] = static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
  }
  return t;
}();

constexpr unsigned char foldByte(unsigned char c) { return kFold[c]; }

// The two bytes at p as one number, in memory order.
unsigned pairAt(const unsigned char* p) {
  uint16_t k;
  std::memcpy(&k, p, sizeof k);
  return k;
}

// For each pair of bytes, the literals that start with it.
struct PairTable {
  // By the two bytes as they stand in a text (pairAt), in every case where a
  // literal takes any case, so the scan reads one entry a byte without
  // folding: 0 for none, else 1 + the index into lists.
  std::array<uint8_t, 65536> bucket{};
  std::vector<std::vector<uint8_t>> lists;
  // For each list, the folded bytes that may follow the pair: common pairs
  // ("se", "to") mostly stop here.
  std::vector<std::array<uint64_t, 4>> third;
  // Where a literal may begin.
  base::WordStarts starts{[] {
    std::vector<base::WordStarts::Word> words;
    for (const LitText& lit : kLitTexts) words.push_back({lit.text, lit.anyCase});
    return words;
  }()};
  PairTable() {
    std::array<uint8_t, 65536> folded{};  // the same by the folded pair
    for (size_t id = 0; id < kLitCount; ++id) {
      const LitText& lit = kLitTexts[id];
      std::string_view t = lit.text;
      const unsigned k = (foldByte(t[0]) << 8) | foldByte(t[1]);
      if (folded[k] == 0) {
        lists.emplace_back();
        third.emplace_back();
        folded[k] = static_cast<uint8_t>(lists.size());
      }
      lists[folded[k] - 1].push_back(static_cast<uint8_t>(id));
      auto& next = third[folded[k] - 1];
      if (t.size() == 2) {
        next.fill(~uint64_t{0});
      } else {
        const unsigned c = foldByte(t[2]);
        next[c >> 6] |= uint64_t{1} << (c & 63);
      }
      auto variants = [&](char c) {
        const char up = lit.anyCase && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        return std::array<char, 2>{c, up};
      };
      for (char a : variants(t[0])) {
        for (char b : variants(t[1])) {
          const unsigned char two[2] = {static_cast<unsigned char>(a),
                                        static_cast<unsigned char>(b)};
          bucket[pairAt(two)] = folded[k];
        }
      }
    }
  }
};

const PairTable& pairTable() {
  static const PairTable t;
  return t;
}

bool litAt(std::string_view text, size_t i, const LitText& lit) {
  if (text.size() - i < lit.text.size()) return false;
  for (size_t j = 0; j < lit.text.size(); ++j) {
    auto c = static_cast<unsigned char>(text[i + j]);
    if ((lit.anyCase ? foldByte(c) : c) != static_cast<unsigned char>(lit.text[j])) return false;
  }
  return true;
}

// Eight bytes at a time: long texts are mostly ASCII.
bool isASCII(std::string_view s) {
  constexpr uint64_t kHigh = 0x8080808080808080;
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 64; p += 64, n -= 64) {
    uint64_t w[8];
    std::memcpy(w, p, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) & kHigh) != 0) return false;
  }
  // Most texts asked are short (a word and the next line's first word), so
  // the rest is read eight bytes at a time as well.
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if ((w & kHigh) != 0) return false;
  }
  unsigned char high = 0;
  for (size_t i = 0; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
  return high < 0x80;
}

// No literal can overlap a marker: none holds "[" or "]", and none lies inside
// "redacted". So masking never makes a literal appear, and the literals of a
// masked text are those of the text outside the masked stretches.
constexpr bool litsMissMarker() {
  constexpr std::string_view inner = "redacted";
  for (const auto& lit : kLitTexts) {
    if (lit.text.find_first_of("[]") != std::string_view::npos) return false;
    for (size_t i = 0; i + lit.text.size() <= inner.size(); ++i) {
      bool same = true;
      for (size_t j = 0; j < lit.text.size(); ++j) {
        const unsigned char c = static_cast<unsigned char>(inner[i + j]);
        if ((lit.anyCase ? foldByte(c) : c) != static_cast<unsigned char>(lit.text[j]))
          same = false;
      }
      if (same) return false;
    }
  }
  return true;
}
static_assert(litsMissMarker(), "a masked text is sighted by mapping the sighting of the original");

// A span while the finders work: the kind names a static text, so spans
// sort and join without copying strings.
struct Cut {
  size_t Start = 0;
  size_t End = 0;
  std::string_view Kind;
};

struct Hit {
  size_t at;
  uint8_t id;
};

bool isWordLit(size_t id) { return id < kWordLits; }

// What one pass over a text saw: where each literal occurs, where the words
// of secret names and the patterns that start at a literal may start, and
// where runs of non-ASCII bytes start. A masked text is not read again: its
// sighting is the original's with the masked stretches taken out (masked).
struct Sighting {
  uint64_t present = 0;
  std::vector<Hit> hits;        // every literal occurrence, by offset
  std::vector<size_t> runs;     // starts of runs of non-ASCII bytes
  std::vector<size_t> words;    // starts of name words, and of non-ASCII runs
  std::vector<size_t> schemes;  // starts of "bearer" and "basic"
  std::vector<size_t> curl, mysql, sshpass;

  // ascii, when given, tells whether text is all ASCII.
  explicit Sighting(std::string_view text, std::optional<bool> ascii = std::nullopt) {
    findLits(text);
    findRuns(text, ascii);
    index();
  }
  bool has(size_t id) const { return (present >> id) & 1; }

  // The sighting of replaceSpans(before, cuts), cuts sorted and apart.
  void masked(std::string_view before, const std::vector<Cut>& cuts) {
    if (cuts.empty()) return;
    const auto shift = [](size_t at, ptrdiff_t delta) {
      return static_cast<size_t>(static_cast<ptrdiff_t>(at) + delta);
    };
    const ptrdiff_t grow = static_cast<ptrdiff_t>(kMarker.size());
    size_t j = 0;
    ptrdiff_t delta = 0;  // length change of the cuts ending at or before the hit
    size_t kept = 0;
    for (const Hit& h : hits) {
      while (j < cuts.size() && cuts[j].End <= h.at) {
        delta += grow - static_cast<ptrdiff_t>(cuts[j].End - cuts[j].Start);
        ++j;
      }
      if (j < cuts.size() && cuts[j].Start < h.at + kLitTexts[h.id].text.size()) continue;
      hits[kept++] = Hit{shift(h.at, delta), h.id};
    }
    hits.resize(kept);
    if (!runs.empty()) {
      // A run starts where a non-ASCII byte follows an ASCII one; a marker
      // ends in "]", so a non-ASCII byte just after a cut starts one.
      std::vector<size_t> next;
      next.reserve(runs.size() + cuts.size());
      size_t r = 0;
      delta = 0;
      for (size_t k = 0; k < cuts.size(); ++k) {
        const Cut& c = cuts[k];
        for (; r < runs.size() && runs[r] < c.Start; ++r) next.push_back(shift(runs[r], delta));
        while (r < runs.size() && runs[r] < c.End) ++r;
        delta += grow - static_cast<ptrdiff_t>(c.End - c.Start);
        const bool apart = k + 1 == cuts.size() || cuts[k + 1].Start > c.End;
        if (apart && c.End < before.size() && static_cast<unsigned char>(before[c.End]) >= 0x80) {
          next.push_back(shift(c.End, delta));
          if (r < runs.size() && runs[r] == c.End) ++r;
        }
      }
      for (; r < runs.size(); ++r) next.push_back(shift(runs[r], delta));
      runs = std::move(next);
    }
    index();
  }

  // The sighting of the first n bytes.
  void truncate(size_t n) {
    std::erase_if(hits, [&](const Hit& h) { return h.at + kLitTexts[h.id].text.size() > n; });
    std::erase_if(runs, [&](size_t r) { return r >= n; });
    index();
  }

 private:
  void findLits(std::string_view text) {
    const PairTable& table = pairTable();
    const size_t n = text.size();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    auto visit = [&](size_t i, unsigned bucket) {
      if (bucket == 0) return;
      const unsigned list = bucket - 1u;
      if (i + 2 < n) {
        const unsigned c = kFold[p[i + 2]];
        if ((table.third[list][c >> 6] >> (c & 63) & 1) == 0) return;
      }
      for (uint8_t id : table.lists[list]) {
        if (litAt(text, i, kLitTexts[id])) hits.push_back(Hit{i, id});
      }
    };
    // Most places start no literal: the filter passes over them many bytes
    // at a time.
    table.starts.each(text, 0, n > 0 ? n - 1 : 0,
                      [&](size_t i) { visit(i, table.bucket[pairAt(p + i)]); });
  }

  void findRuns(std::string_view text, std::optional<bool> ascii) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    if (ascii ? *ascii : isASCII(text)) return;
    for (size_t i = 0; i < n; ++i) {
      if (p[i] >= 0x80 && (i == 0 || p[i - 1] < 0x80)) runs.push_back(i);
    }
  }

  void index() {
    present = 0;
    words.clear();
    schemes.clear();
    curl.clear();
    mysql.clear();
    sshpass.clear();
    for (const Hit& h : hits) {
      present |= uint64_t{1} << h.id;
      switch (h.id) {
        case kLitBearer:
        case kLitBasic:
          schemes.push_back(h.at);
          break;
        case kLitCurl:
          curl.push_back(h.at);
          break;
        case kLitMysql:
        case kLitMariadb:
          mysql.push_back(h.at);
          break;
        case kLitSshpass:
          sshpass.push_back(h.at);
          break;
        default:
          if (isWordLit(h.id) && (words.empty() || words.back() != h.at)) words.push_back(h.at);
          break;
      }
    }
    if (!runs.empty()) {
      std::vector<size_t> both;
      both.reserve(words.size() + runs.size());
      std::merge(words.begin(), words.end(), runs.begin(), runs.end(), std::back_inserter(both));
      words = std::move(both);
    }
  }
};

// --- Token shapes.

struct Shape {
  std::string kind;
  std::unique_ptr<RE2> re;
  // Every match starts with one of these prefixes (as literal bits), `lead`
  // bytes after the start of the match.
  uint64_t ids = 0;
  size_t lead = 0;
};

size_t prefixId(std::string_view prefix) {
  for (size_t i = 0; i < kShapePrefixes.size(); ++i) {
    if (kShapePrefixes[i] == prefix) return kLitShapes + i;
  }
  std::abort();  // every prefix is in the table
}

std::unique_ptr<RE2> compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) std::abort();  // the patterns are fixed; a typo must not ship
  return re;
}

struct Tables {
  std::vector<Shape> shapes;
  std::unique_ptr<RE2> bearer, urlCred, curl, mysql, sshpass;
  std::vector<std::string> kinds;

  Tables() {
    auto add = [&](std::string kind, std::string_view pattern,
                   std::vector<std::string_view> prefixes, size_t lead = 0) {
      uint64_t ids = 0;
      for (auto p : prefixes) ids |= uint64_t{1} << prefixId(p);
      shapes.push_back(Shape{std::move(kind), compile(pattern), ids, lead});
    };
    add("anthropic-key", R"re(sk-ant-[A-Za-z0-9_\-]{10,})re", {"sk-ant-"});
    add("api-key", R"re(sk-[A-Za-z0-9_\-]{20,})re", {"sk-"});
    add("github-token", R"re((?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{30,})re",
        {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"});
    add("github-token", R"re(github_pat_[A-Za-z0-9_]{20,})re", {"github_pat_"});
    add("gitlab-token", R"re(glpat-[A-Za-z0-9_\-]{20,})re", {"glpat-"});
    add("aws-key", R"re(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)re", {"AKIA", "ASIA"});
    add("slack-token", R"re(xox[baprs]-[A-Za-z0-9\-]{10,})re", {"xox"});
    add("google-key", R"re(AIza[A-Za-z0-9_\-]{35})re", {"AIza"});
    add("npm-token", R"re(npm_[A-Za-z0-9]{36})re", {"npm_"});
    add("sendgrid-key", R"re(\bSG\.[A-Za-z0-9_\-]{16,}\.[A-Za-z0-9_\-]{16,})re", {"SG."});
    add("stripe-key", R"re(\b(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,})re", {"k_live_", "k_test_"},
        1);
    add("huggingface-token", R"re(\bhf_[A-Za-z0-9]{30,})re", {"hf_"});
    add("digitalocean-token", R"re(\bdop_v1_[A-Za-z0-9]{40,})re", {"dop_v1_"});
    add("twilio-key", R"re(\bSK[0-9a-fA-F]{32}\b)re", {"SK"});
    add("jwt", R"re(\beyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,})re", {"eyJ"});

    bearer = compile(R"re((?i)\b(bearer|basic)(\s+)[A-Za-z0-9._~+/=\-]{12,})re");
    urlCred = compile(R"re(([a-zA-Z][a-zA-Z0-9+.\-]*://[^\s/:@]+):[^\s/@]+@)re");
    curl = compile(
        R"re((?i)\bcurl\b[^\n]*?[ \t](?:-u|--user)(?:[ \t]+|=)(?:"[^":\n]*:([^"\n]+)"|'[^':\n]*:([^'\n]+)'|["']?[^\s:"']*:([^\s"']+)))re");
    mysql = compile(
        R"re((?i)\b(?:mysql|mysqldump|mysqladmin|mariadb)\b[^\n]*?[ \t]-p("[^"\n]+"|'[^'\n]+'|[^\s"'-][^\s"']*))re");
    sshpass =
        compile(R"re((?i)\bsshpass\b[^\n]*?[ \t]-p[ \t]*("[^"\n]+"|'[^'\n]+'|[^\s"'-][^\s"']*))re");

    kinds = {"private-key", "bearer-token", "url-credential", "secret-value"};
    for (const auto& s : shapes) {
      if (std::find(kinds.begin(), kinds.end(), s.kind) == kinds.end()) kinds.push_back(s.kind);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

constexpr std::array<std::string_view, 9> kSchemes = {
    "bearer", "basic", "token", "apikey", "api-key", "negotiate", "ntlm", "ssws", "bot"};
constexpr std::array<std::string_view, 7> kStems = {"secret", "token", "pass", "pwd",
                                                    "key",    "cred",  "auth"};
constexpr std::array<std::string_view, 9> kPassPrefixes = {"db",   "my",   "app", "admin", "user",
                                                           "root", "smtp", "ftp", "mail"};
constexpr std::array<std::string_view, 12> kSecretFlags = {
    "pwd",     "token",    "apikey",     "passwd",     "secret",       "api-key",
    "api_key", "password", "auth-token", "passphrase", "access-token", "client-secret"};
constexpr std::array<std::string_view, 11> kBoolish = {"0",   "1",    "no",   "on",   "nil",  "off",
                                                       "yes", "none", "null", "true", "false"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

constexpr bool alnumByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The byte classes the walks test at every step, one table lookup each.
enum ByteClass : uint8_t {
  kAlnum = 1,
  kSpace = 2,      // as "\s" reads it
  kNameByte = 4,   // may stand in a name
  kValueStop = 8,  // ends an unquoted value
};
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    uint8_t k = 0;
    if (alnumByte(b)) k |= kAlnum | kNameByte;
    if (b == '_' || b == '.' || b == '-' || b >= 0x80) k |= kNameByte;
    if (b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r') k |= kSpace | kValueStop;
    for (char stop : std::string_view("\"',;&)}]")) {
      if (b == static_cast<unsigned char>(stop)) k |= kValueStop;
    }
    t[c] = k;
  }
  return t;
}();

bool isAlnum(unsigned char c) { return (kClass[c] & kAlnum) != 0; }
bool isLowerASCII(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool isSpace(unsigned char c) { return (kClass[c] & kSpace) != 0; }
bool nameByte(unsigned char c) { return (kClass[c] & kNameByte) != 0; }
bool valueStop(unsigned char c) { return (kClass[c] & kValueStop) != 0; }
bool capSeparator(unsigned char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case ';':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The mark a baton's scrubber leaves where it took a secret out. A value
// that begins with one is already hidden; masking its first word would
// leave half a mark behind.
constexpr std::string_view kScrubMarkPrefix = "[REDACTED: ";

bool startsWithScrubMark(std::string_view text, size_t at) {
  return text.substr(at).starts_with(kScrubMarkPrefix);
}

// Whether s holds the marker: its "[" is rare in values, and memchr finds
// the next one at once.
bool hasMarker(std::string_view s) {
  const char* p = s.data();
  const char* end = s.data() + s.size();
  while (static_cast<size_t>(end - p) >= kMarker.size()) {
    p = static_cast<const char*>(
        std::memchr(p, '[', static_cast<size_t>(end - p) - kMarker.size() + 1));
    if (p == nullptr) return false;
    if (std::memcmp(p, kMarker.data(), kMarker.size()) == 0) return true;
    ++p;
  }
  return false;
}
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Whether s lower-cased is lower (which is lower case).
bool equalFold(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (foldByte(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(lower[i]))
      return false;
  }
  return true;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}
// --- Secret-name test.

// The word is a literal, so the comparison compiles to a few loads.
template <size_t N>
bool at(std::string_view s, size_t i, const char (&w)[N]) {
  constexpr size_t n = N - 1;
  return i <= s.size() && s.size() - i >= n && std::memcmp(s.data() + i, w, n) == 0;
}

// After "api", "access" or "private": an optional "_" or "-", then "key".
bool keyAfter(std::string_view s, size_t i) {
  if (i < s.size() && (s[i] == '_' || s[i] == '-')) ++i;
  return at(s, i, "key");
}

// The test on a lower-cased name: matches may start anywhere in it.
bool nameIsSecretLower(std::string_view s, bool loose) {
  for (size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case 'a':
        if (at(s, i, "api") && keyAfter(s, i + 3)) return true;
        if (at(s, i, "authorization")) return true;
        if (at(s, i, "access") && keyAfter(s, i + 6)) return true;
        if (at(s, i, "auth") && i + 4 < s.size() && (s[i + 4] == '_' || s[i + 4] == '-')) {
          if (at(s, i + 5, "token") || at(s, i + 5, "key") || at(s, i + 5, "header")) return true;
        }
        break;
      case 'c':
        if (at(s, i, "credential")) return true;
        break;
      case 'p':
        if (at(s, i, "password") || at(s, i, "passwd") || at(s, i, "pwd")) return true;
        if (at(s, i, "private") && keyAfter(s, i + 7)) return true;
        if (loose && at(s, i, "passphrase")) return true;
        break;
      case 's':
        if (at(s, i, "secret")) return true;
        break;
      case 't':
        if (at(s, i, "token")) return true;
        break;
      default:
        break;
    }
  }
  if (loose && s.size() > 4 && endsWith(s, "pass")) {
    // "db_pass" counts; "bypass", "pass" and "_pass" do not.
    size_t p = s.size() - 4;
    if (!isAlnum(static_cast<unsigned char>(s[p - 1]))) {
      for (size_t i = 0; i + 1 < p; ++i) {
        if (isAlnum(static_cast<unsigned char>(s[i]))) return true;
      }
    }
  }
  return false;
}

bool endsInKnownPass(std::string_view s) {
  if (!endsWith(s, "pass")) return false;
  std::string_view head = s.substr(0, s.size() - 4);
  for (auto prefix : kPassPrefixes) {
    if (!endsWith(head, prefix)) continue;
    if (head.size() == prefix.size()) return true;
    if (!isAlnum(static_cast<unsigned char>(head[head.size() - prefix.size() - 1]))) return true;
  }
  return false;
}

// Steps on an already lower-cased name.
bool nameIsSecretFolded(std::string_view lower, bool loose) {
  if (nameIsSecretLower(lower, loose)) return true;
  return loose && endsInKnownPass(lower);
}

std::string lowerName(std::string_view name) {
  // The long s is not ASCII.
  if (isASCII(name)) return lowerASCII(name);
  std::string lower = base::utf8::ToLower(name);
  // The long s reads as "s".
  std::string out;
  out.reserve(lower.size());
  for (size_t i = 0; i < lower.size(); ++i) {
    if (static_cast<unsigned char>(lower[i]) == 0xC5 && i + 1 < lower.size() &&
        static_cast<unsigned char>(lower[i + 1]) == 0xBF) {
      out.push_back('s');
      ++i;
    } else {
      out.push_back(lower[i]);
    }
  }
  return out;
}

// --- Span helpers.

// By start, longer first at an equal start.
bool cutBefore(const Cut& a, const Cut& b) {
  if (a.Start != b.Start) return a.Start < b.Start;
  return a.End > b.End;
}

// Joins the overlapping cuts of a sorted list.
void joinSorted(std::vector<Cut>& cuts) {
  if (cuts.size() < 2) return;
  size_t kept = 0;
  for (size_t i = 1; i < cuts.size(); ++i) {
    if (cuts[i].Start < cuts[kept].End) {
      cuts[kept].End = std::max(cuts[kept].End, cuts[i].End);
    } else {
      cuts[++kept] = cuts[i];
    }
  }
  cuts.resize(kept + 1);
}

// What mergeCuts leaves but for the kinds, from cuts that come in sorted
// runs (runs holds where each ends): the runs are merged, not sorted again.
void joinRuns(std::vector<Cut>& cuts, const std::vector<size_t>& runs) {
  bool sorted = true;
  size_t from = 0;
  for (size_t end : runs) {
    sorted = sorted && std::is_sorted(cuts.begin() + from, cuts.begin() + end, cutBefore);
    from = end;
  }
  if (!sorted || from != cuts.size()) {
    std::sort(cuts.begin(), cuts.end(), cutBefore);
  } else {
    size_t merged = 0;
    for (size_t end : runs) {
      std::inplace_merge(cuts.begin(), cuts.begin() + merged, cuts.begin() + end, cutBefore);
      merged = end;
    }
  }
  joinSorted(cuts);
}

// Sorted, overlapping cuts joined under the kind of the first.
std::vector<Cut> mergeCuts(std::vector<Cut> cuts) {
  std::sort(cuts.begin(), cuts.end(), cutBefore);
  joinSorted(cuts);
  return cuts;
}

std::vector<Span> toSpans(const std::vector<Cut>& cuts) {
  std::vector<Span> out;
  out.reserve(cuts.size());
  for (const auto& c : cuts) out.push_back(Span{c.Start, c.End, std::string(c.Kind)});
  return out;
}

void matchAll(const RE2& re, std::string_view text, int ngroups,
              const std::function<void(const std::vector<std::string_view>&)>& fn) {
  std::vector<std::string_view> groups(ngroups + 1);
  std::vector<re2::StringPiece> subs(ngroups + 1);
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                  subs.data(), ngroups + 1)) {
      break;
    }
    for (int i = 0; i <= ngroups; ++i) {
      groups[i] =
          subs[i].data() ? std::string_view(subs[i].data(), subs[i].size()) : std::string_view();
    }
    fn(groups);
    size_t end = static_cast<size_t>(subs[0].data() - text.data()) + subs[0].size();
    pos = subs[0].empty() ? end + 1 : end;
  }
}

bool anyStart(size_t) { return true; }

// The matches of a pattern that can only start at the given positions (in
// increasing order), leftmost first and not overlapping: the same matches a
// search over the whole text finds, for the cost of the places tried. may is
// a quick test that fails only where the pattern cannot match.
template <typename Fn, typename May = bool (*)(size_t)>
void matchAt(const RE2& re, std::string_view text, const std::vector<size_t>& starts, int ngroups,
             Fn&& fn, May&& may = anyStart) {
  std::vector<re2::StringPiece> subs(ngroups + 1);
  std::vector<std::string_view> groups(ngroups + 1);
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  for (size_t at : starts) {
    if (at < pos || !may(at)) continue;
    if (!re.Match(whole, at, text.size(), RE2::ANCHOR_START, subs.data(), ngroups + 1)) continue;
    for (int i = 0; i <= ngroups; ++i) {
      groups[i] =
          subs[i].data() ? std::string_view(subs[i].data(), subs[i].size()) : std::string_view();
    }
    fn(groups);
    pos = at + subs[0].size();
  }
}

// The cuts of every match of the shape: matches start at its prefixes.
void shapeCuts(const Shape& shape, std::string_view text, const Sighting& seen,
               std::vector<Cut>& out) {
  if ((seen.present & shape.ids) == 0) return;
  std::vector<size_t> starts;
  for (const Hit& h : seen.hits) {
    if ((shape.ids >> h.id & 1) != 0 && h.at >= shape.lead) starts.push_back(h.at - shape.lead);
  }
  matchAt(*shape.re, text, starts, 0, [&](const std::vector<std::string_view>& g) {
    size_t st = static_cast<size_t>(g[0].data() - text.data());
    out.push_back(Cut{st, st + g[0].size(), shape.kind});
  });
}

size_t offsetOf(std::string_view text, std::string_view part) {
  return static_cast<size_t>(part.data() - text.data());
}

// --- PEM private keys.

// The label after a BEGIN or END word: spaces, digits and capital letters.
// Returns the offset just after the closing hyphens when the label counts.
std::optional<size_t> pemLabel(std::string_view text, size_t from) {
  size_t l = from;
  while (l < text.size() && (text[l] == ' ' || (text[l] >= '0' && text[l] <= '9') ||
                             (text[l] >= 'A' && text[l] <= 'Z'))) {
    ++l;
  }
  std::string_view label = text.substr(from, l - from);
  if (text.substr(l, 5) != "-----" || label.size() <= 10) return std::nullopt;
  if (!endsWith(label, "PRIVATE KEY")) return std::nullopt;
  if (label.size() > 11 && label[label.size() - 12] != ' ') return std::nullopt;
  return l + 5;
}

void findPEM(std::string_view text, std::vector<Cut>& out) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  size_t pos = 0;
  while (true) {
    size_t b = text.find(kBegin, pos);
    if (b == std::string_view::npos) return;
    auto afterBegin = pemLabel(text, b + kBegin.size());
    if (!afterBegin) {
      pos = b + kBegin.size();
      continue;
    }
    size_t end = text.size();
    size_t search = *afterBegin;
    while (true) {
      size_t e = text.find(kEnd, search);
      if (e == std::string_view::npos) break;
      if (auto afterEnd = pemLabel(text, e + kEnd.size())) {
        end = *afterEnd;
        break;
      }
      search = e + kEnd.size();
    }
    out.push_back(Cut{b, end, "private-key"});
    pos = end;
  }
}

// --- Assignments.

struct scan {
  std::string_view text;
  bool loose = false;
  int64_t budget = 0;
  std::optional<size_t> lineEnd;  // cached end of the line of an unclosed quote
  size_t resume = 0;

  // The end (just after the closing quote) of the quoted value opening at at.
  std::optional<size_t> quotedEnd(size_t at) {
    const char q = text[at];
    size_t limit = loose ? std::min(text.size(), at + kQuotedReach + 1) : text.size();
    if (budget > 0) {
      budget -= static_cast<int64_t>(limit - at);
      for (size_t i = at + 1; i < limit; ++i) {
        char c = text[i];
        if (c == '\n') {
          if (!loose) return std::nullopt;
          continue;
        }
        if (c == '\\') {
          if (!loose && (i + 1 >= text.size() || text[i + 1] == '\n')) return std::nullopt;
          ++i;
          continue;
        }
        if (c == q) return i + 1;
      }
    }
    if (!loose) return std::nullopt;
    if (!lineEnd || at > *lineEnd) {
      size_t nl = text.find('\n', at + 1);
      lineEnd = nl == std::string_view::npos ? text.size() : nl;
    }
    return std::max(*lineEnd, at + 1);
  }

  void assigned(size_t nameStart, size_t nameEnd, std::vector<Cut>& out);
};

bool flagTakesSecret(std::string_view name) {
  size_t h = 0;
  while (h < name.size() && h < 2 && name[h] == '-') ++h;
  return oneOf(kSecretFlags, lowerASCII(name.substr(h)));
}

// A short lower-case word (from, env) is help text, not a value.
bool shortWord(std::string_view s, size_t p) {
  size_t i = p;
  while (i < s.size() && i - p < 5 && isLowerASCII(static_cast<unsigned char>(s[i]))) ++i;
  size_t len = i - p;
  if (len < 1 || len > 4) return false;
  return i == s.size() || s[i] == ' ' || s[i] == '\t' || s[i] == '\n';
}

std::string stripDashUnderscoreUpper(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '-' && c != '_') out.push_back(c);
  }
  return upperASCII(out);
}

bool isPlaceholderFor(std::string_view name, std::string_view value) {
  for (unsigned char c : value) {
    if (isLowerASCII(c)) return false;
  }
  return stripDashUnderscoreUpper(value) == stripDashUnderscoreUpper(name);
}

std::string trimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

void scan::assigned(size_t nameStart, size_t nameEnd, std::vector<Cut>& out) {
  const size_t n = text.size();
  std::string_view name = text.substr(nameStart, nameEnd - nameStart);
  resume = nameEnd;
  size_t p = nameEnd;
  if (p < n && (text[p] == '"' || text[p] == '\'')) ++p;
  while (p < n && isSpace(static_cast<unsigned char>(text[p]))) ++p;

  bool flag = false;
  if (p < n && (text[p] == ':' || text[p] == '=')) {
    ++p;
    while (p < n && isSpace(static_cast<unsigned char>(text[p]))) ++p;
  } else {
    if (!loose || name.empty() || name[0] != '-') return;
    if (nameEnd >= n || (text[nameEnd] != ' ' && text[nameEnd] != '\t')) return;
    if (!flagTakesSecret(name)) return;
    if (nameEnd + 1 < n && text[nameEnd + 1] == ' ') return;
    p = nameEnd;
    while (p < n && (text[p] == ' ' || text[p] == '\t')) ++p;
    if (p >= n) return;
    switch (text[p]) {
      case '-':
      case '<':
      case '>':
      case '|':
      case '\n':
      case '\r':
        return;
      default:
        break;
    }
    if (shortWord(text, p)) return;
    flag = true;
  }
  if (p >= n) return;
  const size_t valueStart = p;

  if (text[p] == '"' || text[p] == '\'') {
    auto end = quotedEnd(p);
    if (!end) return;
    if (*end > p) resume = *end;
    if (!hasMarker(text.substr(p, *end - p))) {
      out.push_back(Cut{p, *end, "secret-value"});
    }
    return;
  }

  size_t e = p;
  while (e < n && !valueStop(static_cast<unsigned char>(text[e]))) ++e;
  if (e == p) return;
  resume = e;
  std::string_view value = text.substr(p, e - p);
  if (hasMarker(value)) return;
  if (loose && (startsWith(text.substr(p), kMarker) || startsWithScrubMark(text, p))) return;
  if (flag && isPlaceholderFor(name, value)) return;

  bool authorization, pass;
  if (loose && isASCII(name)) {
    // The name lower-cased is compared, without making it.
    authorization = equalFold(name, "authorization") || equalFold(name, "proxy-authorization");
    pass = name.size() >= 4 && equalFold(name.substr(name.size() - 4), "pass");
  } else {
    const std::string key =
        loose ? lowerName(name)
              : lowerName(trimChars(text.substr(nameStart, valueStart - nameStart), " \t'\":="));
    authorization = key == "authorization" || key == "proxy-authorization";
    pass = loose && endsWith(key, "pass");
  }
  // Only these two compare the value with word lists.
  const std::string lowerValue = authorization || pass ? lowerASCII(value) : std::string();
  if (authorization) {
    if (!loose) {
      if (lowerValue == "bearer" || lowerValue == "basic") return;
    } else if (oneOf(kSchemes, lowerValue)) {
      size_t c = e;
      while (c < n && (text[c] == ' ' || text[c] == '\t')) ++c;
      size_t ce = c;
      while (ce < n && !valueStop(static_cast<unsigned char>(text[ce]))) ++ce;
      std::string_view cred = text.substr(c, ce - c);
      bool placeholder = !cred.empty() && (cred[0] == '$' || cred[0] == '%' || cred[0] == '<' ||
                                           cred[0] == '{' || cred[0] == '[' || cred[0] == '(');
      if (!cred.empty() && c > e && !startsWith(cred, kMarker) && !placeholder) {
        out.push_back(Cut{c, ce, "bearer-token"});
        resume = ce;
      }
      return;
    }
  }
  if (pass && oneOf(kBoolish, lowerValue)) return;
  out.push_back(Cut{valueStart, e, "secret-value"});
}

// Walks the names of the text: a name that names a secret and is followed by
// an assignment (or, loose, is a flag taking a secret) marks its value. Only
// names holding one of the secret words, or a non-ASCII byte, can name a
// secret, so the walk goes from one such name to the next; after a value it
// resumes where the value ended, as a reader would.
void findAssigned(std::string_view text, bool loose, const Sighting& seen, std::vector<Cut>& out) {
  if (seen.words.empty()) return;
  scan sc;
  sc.text = text;
  sc.loose = loose;
  sc.budget = 4 * static_cast<int64_t>(text.size()) + 65'536;
  const size_t n = text.size();
  std::string folded;
  size_t i = 0;
  // Looks at the name from start to the end of its run of name bytes, and
  // returns where the walk goes on.
  auto visit = [&](size_t start) {
    size_t end = start;
    bool high = false;
    while (end < n && nameByte(static_cast<unsigned char>(text[end]))) {
      high |= static_cast<unsigned char>(text[end]) >= 0x80;
      ++end;
    }
    std::string_view name = text.substr(start, end - start);
    bool secret;
    if (high) {
      secret = nameIsSecret(name, loose);
    } else {
      folded.assign(name);
      for (auto& c : folded) c = static_cast<char>(foldByte(static_cast<unsigned char>(c)));
      secret = nameIsSecretFolded(folded, loose);
    }
    if (!secret) return end;
    sc.assigned(start, end, out);
    return sc.resume > end ? sc.resume : end;
  };
  for (size_t at : seen.words) {
    if (at < i) continue;
    size_t start = at;
    while (start > i && nameByte(static_cast<unsigned char>(text[start - 1]))) --start;
    size_t next = visit(start);
    // A value that ends inside a name leaves the rest of that name to be
    // read as a name of its own.
    while (next > i && next < n && next != start &&
           nameByte(static_cast<unsigned char>(text[next])) &&
           nameByte(static_cast<unsigned char>(text[next - 1]))) {
      i = next;
      start = next;
      next = visit(start);
    }
    i = next;
  }
}

// Whether the line from at holds "-" and then the letter in either case: a
// command's password flag, without which its pattern cannot match.
bool lineHasFlag(std::string_view text, size_t at, char letter) {
  const char* p = text.data() + at;
  const char* nl = static_cast<const char*>(std::memchr(p, '\n', text.size() - at));
  const char* end = nl != nullptr ? nl : text.data() + text.size();
  while (p < end) {
    const char* dash = static_cast<const char*>(std::memchr(p, '-', static_cast<size_t>(end - p)));
    if (dash == nullptr || dash + 1 >= end) return false;
    if ((dash[1] | 0x20) == letter) return true;
    p = dash + 1;
  }
  return false;
}

// Each group of each match of a pattern that starts at one of the given
// positions, or anywhere when there are none. flag is the letter of the
// command's password flag.
void appendGroup(const RE2& re, std::string_view text, const std::vector<size_t>* starts, char flag,
                 std::vector<Cut>& out) {
  const int ng = re.NumberOfCapturingGroups();
  auto add = [&](const std::vector<std::string_view>& g) {
    for (int k = 1; k <= ng; ++k) {
      if (g[k].data() == nullptr || hasMarker(g[k])) continue;
      size_t s = offsetOf(text, g[k]);
      if (startsWithScrubMark(text, s)) continue;
      out.push_back(Cut{s, s + g[k].size(), "secret-value"});
    }
  };
  if (starts == nullptr) {
    matchAll(re, text, ng, add);
  } else {
    matchAt(re, text, *starts, ng, add, [&](size_t at) { return lineHasFlag(text, at, flag); });
  }
}

// --- Redaction passes.

std::string replaceSpans(std::string_view text, const std::vector<Cut>& spans) {
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  for (const auto& s : spans) {
    out.append(text.substr(last, s.Start - last));
    out.append(kMarker);
    last = s.End;
  }
  out.append(text.substr(last));
  return out;
}

std::vector<Cut> tokensIn(std::string_view text, const Sighting& seen) {
  std::vector<Cut> out;
  for (const auto& shape : tables().shapes) shapeCuts(shape, text, seen, out);
  return mergeCuts(std::move(out));
}

bool wordByte(unsigned char c) { return isAlnum(c) || c == '_'; }
bool credentialByte(unsigned char c) {
  switch (c) {
    case '.':
    case '_':
    case '~':
    case '+':
    case '/':
    case '=':
    case '-':
      return true;
    default:
      // Case-insensitive letters take some non-ASCII letters too.
      return isAlnum(c) || c >= 0x80;
  }
}

// A quick test before the bearer pattern at a sighted "bearer" or "basic": a
// word start, white space, then at least 12 credential bytes.
bool credentialMayFollow(std::string_view text, size_t at) {
  if (at > 0 && wordByte(static_cast<unsigned char>(text[at - 1]))) return false;
  size_t i = at + ((static_cast<unsigned char>(text[at + 1]) | 0x20) == 'e' ? 6 : 5);
  const size_t spaces = i;
  while (i < text.size() && isSpace(static_cast<unsigned char>(text[i]))) ++i;
  if (i == spaces) return false;
  const size_t from = i;
  while (i < text.size() && i - from < 12 && credentialByte(static_cast<unsigned char>(text[i])))
    ++i;
  return i - from >= 12;
}

// Where the user name that starts at from ends.
size_t userEnd(std::string_view text, size_t from) {
  size_t i = from;
  while (i < text.size() && !isSpace(static_cast<unsigned char>(text[i])) && text[i] != '/' &&
         text[i] != ':' && text[i] != '@') {
    ++i;
  }
  return i;
}

// A quick test before the URL credential pattern: after "://", a user name,
// ":", a password and "@", none of them holding white space or "/".
bool userAndPasswordFollow(std::string_view text, size_t from) {
  const size_t n = text.size();
  size_t i = userEnd(text, from);
  if (i == from || i >= n || text[i] != ':') return false;
  const size_t pw = ++i;
  while (i < n && !isSpace(static_cast<unsigned char>(text[i])) && text[i] != '/' &&
         text[i] != '@') {
    ++i;
  }
  return i > pw && i < n && text[i] == '@';
}

// The cuts of the other finders, each finder's in the order found; runs gets
// where each finder's cuts end.
void othersFound(std::string_view text, bool loose, const Sighting& seen, std::vector<Cut>& out,
                 std::vector<size_t>& runs) {
  if (text.empty()) return;
  const Tables& t = tables();
  // Case-insensitive patterns also take U+017F for "s"; a text holding it
  // gets them run over the whole text.
  const bool longS = seen.has(kLitLongS);

  if (seen.has(kLitPemBegin)) findPEM(text, out);
  runs.push_back(out.size());

  auto bearerSpan = [&](const std::vector<std::string_view>& g) {
    size_t s = offsetOf(text, g[2]) + g[2].size();
    size_t e = offsetOf(text, g[0]) + g[0].size();
    out.push_back(Cut{s, e, "bearer-token"});
  };
  if (longS) {
    matchAll(*t.bearer, text, 2, bearerSpan);
  } else if (!seen.schemes.empty()) {
    // At a sighted word the groups need no second matching engine: the
    // white space after the word, which the credential cannot hold, ends the
    // second group.
    matchAt(
        *t.bearer, text, seen.schemes, 0,
        [&](const std::vector<std::string_view>& g) {
          const size_t at = offsetOf(text, g[0]);
          size_t s = at + ((static_cast<unsigned char>(text[at + 1]) | 0x20) == 'e' ? 6 : 5);
          while (isSpace(static_cast<unsigned char>(text[s]))) ++s;
          out.push_back(Cut{s, at + g[0].size(), "bearer-token"});
        },
        [&](size_t at) { return credentialMayFollow(text, at); });
  }
  runs.push_back(out.size());

  if (seen.has(kLitScheme)) {
    // A credential's match starts at the first letter of the scheme before
    // its "://"; whether it matches depends only on what follows "://".
    std::vector<size_t> starts;
    size_t from = 0;
    for (const Hit& h : seen.hits) {
      if (h.id != kLitScheme) continue;
      const size_t q = h.at;
      size_t r = q;
      while (r > from && (isAlnum(static_cast<unsigned char>(text[r - 1])) || text[r - 1] == '+' ||
                          text[r - 1] == '.' || text[r - 1] == '-')) {
        --r;
      }
      while (r < q && !((text[r] >= 'a' && text[r] <= 'z') || (text[r] >= 'A' && text[r] <= 'Z')))
        ++r;
      if (r < q && userAndPasswordFollow(text, q + 3)) starts.push_back(r);
      from = q + 1;
    }
    // The first group ends where the user name does: neither it nor the
    // scheme can hold the ":" that follows it.
    matchAt(*t.urlCred, text, starts, 0, [&](const std::vector<std::string_view>& g) {
      const size_t q = text.find(':', offsetOf(text, g[0]));
      const size_t s = userEnd(text, q + 3) + 1;
      const size_t e = offsetOf(text, g[0]) + g[0].size() - 1;
      out.push_back(Cut{s, e, "url-credential"});
    });
  }
  runs.push_back(out.size());

  findAssigned(text, loose, seen, out);
  runs.push_back(out.size());

  if (loose) {
    // The command's name is where each of these patterns starts.
    if (!seen.curl.empty()) appendGroup(*t.curl, text, &seen.curl, 'u', out);
    runs.push_back(out.size());
    if (longS) {
      appendGroup(*t.mysql, text, nullptr, 'p', out);
      runs.push_back(out.size());
      appendGroup(*t.sshpass, text, nullptr, 'p', out);
    } else {
      if (!seen.mysql.empty()) appendGroup(*t.mysql, text, &seen.mysql, 'p', out);
      runs.push_back(out.size());
      if (!seen.sshpass.empty()) appendGroup(*t.sshpass, text, &seen.sshpass, 'p', out);
    }
    runs.push_back(out.size());
  }
}

std::vector<Cut> othersIn(std::string_view text, bool loose, const Sighting& seen) {
  std::vector<Cut> out;
  std::vector<size_t> runs;
  othersFound(text, loose, seen, out, runs);
  return mergeCuts(std::move(out));
}

// One round of masking. seen is the sighting of text on entry and of the
// result on return; the result is empty when the round changes nothing.
std::optional<std::string> redactOnce(std::string_view text, Sighting& seen) {
  if (text.size() > kCap) {
    const size_t cut = capCut(text);
    seen.truncate(cut);
    // endHead only drops a cut-off start of the marker and appends the
    // marker: no literal and no non-ASCII byte comes or goes.
    std::string_view head = text.substr(0, cut);
    std::optional<std::string> out = redactOnce(head, seen);
    return endHead(out ? std::move(*out) : std::string(head));
  }
  std::vector<Cut> cuts;
  std::vector<size_t> runs;
  othersFound(text, true, seen, cuts, runs);
  joinRuns(cuts, runs);
  // A marker masked again stays as it is; such a cut changes nothing.
  std::erase_if(cuts,
                [&](const Cut& c) { return text.substr(c.Start, c.End - c.Start) == kMarker; });
  std::optional<std::string> out;
  if (!cuts.empty()) {
    out = replaceSpans(text, cuts);
    seen.masked(text, cuts);
  }
  // Each shape masks what the ones before it left.
  for (const auto& shape : tables().shapes) {
    const std::string_view cur = out ? std::string_view(*out) : text;
    cuts.clear();
    shapeCuts(shape, cur, seen, cuts);
    if (cuts.empty()) continue;
    std::string next = replaceSpans(cur, cuts);
    seen.masked(cur, cuts);
    out = std::move(next);
  }
  return out;
}

std::string redactRounds(std::string_view text) {
  Sighting seen(text.size() > kCap ? text.substr(0, capCut(text)) : text);
  std::optional<std::string> first = redactOnce(text, seen);
  if (!first || *first == text) return std::string(text);
  std::string cur = std::move(*first);
  for (int pass = 1; pass < 4; ++pass) {
    std::optional<std::string> next = redactOnce(cur, seen);
    if (!next || *next == cur) break;
    cur = std::move(*next);
  }
  return cur;
}

std::vector<Span> findAll(std::string_view text, bool loose,
                          std::optional<bool> ascii = std::nullopt) {
  const Sighting seen(text, ascii);
  std::vector<Cut> cuts = othersIn(text, loose, seen);
  std::vector<Cut> tokens = tokensIn(text, seen);
  cuts.insert(cuts.end(), tokens.begin(), tokens.end());
  return toSpans(mergeCuts(std::move(cuts)));
}

}  // namespace

// --- Public operations.

std::vector<Span> findPEMBlocks(std::string_view text) {
  std::vector<Cut> cuts;
  if (text.find("-----BEGIN ") != std::string_view::npos) findPEM(text, cuts);
  std::vector<Span> out;
  out.reserve(cuts.size());
  for (const Cut& c : cuts) out.push_back(Span{c.Start, c.End, std::string(c.Kind)});
  return out;
}

std::optional<size_t> pemLabelEnd(std::string_view text, size_t from) {
  return pemLabel(text, from);
}

std::vector<Span> merge(std::vector<Span> spans) {
  if (spans.size() < 2) return spans;
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    if (a.Start != b.Start) return a.Start < b.Start;
    return a.End > b.End;
  });
  std::vector<Span> out;
  out.push_back(std::move(spans[0]));
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].Start < out.back().End) {
      out.back().End = std::max(out.back().End, spans[i].End);
    } else {
      out.push_back(std::move(spans[i]));
    }
  }
  return out;
}

std::vector<Span> findTokens(std::string_view text) {
  return toSpans(tokensIn(text, Sighting(text)));
}

std::vector<Span> findOthers(std::string_view text, bool loose) {
  return toSpans(othersIn(text, loose, Sighting(text)));
}

namespace {

// The rest of spansIn, given what finder found in text itself.
std::vector<Span> alsoStripped(std::string_view text, std::vector<Span> spans,
                               const Finder& finder) {
  StrippedCuts st = stripInvisibleCuts(text);
  if (st.cuts.empty()) return spans;
  for (auto& s : finder(st.text)) {
    if (s.Start >= s.End) continue;
    spans.push_back(Span{orig(st.cuts, s.Start), orig(st.cuts, s.End - 1) + 1, std::move(s.Kind)});
  }
  return merge(std::move(spans));
}

// spansIn with findAll as the finder, the text read once to tell whether it
// is all ASCII, for both.
std::vector<Span> findAllIn(std::string_view text, bool loose) {
  const bool ascii = isASCII(text);
  std::vector<Span> spans = findAll(text, loose, ascii);
  if (ascii) return spans;
  return alsoStripped(text, std::move(spans),
                      [loose](std::string_view t) { return findAll(t, loose); });
}

}  // namespace

std::vector<Span> spansIn(std::string_view text, const Finder& finder) {
  std::vector<Span> spans = finder(text);
  // Invisible characters are all outside ASCII.
  if (isASCII(text)) return spans;
  return alsoStripped(text, std::move(spans), finder);
}

std::vector<Span> FindTokens(std::string_view text) { return spansIn(text, findTokens); }

bool TokenPrefixPairIn(std::string_view text) {
  // One bit per pair of bytes that opens a token shape's prefix.
  static const std::array<uint64_t, 1024> bits = [] {
    std::array<uint64_t, 1024> t{};
    for (std::string_view p : kShapePrefixes) {
      const unsigned k = (static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]);
      t[k >> 6] |= uint64_t{1} << (k & 63);
    }
    return t;
  }();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  unsigned seen = 0;  // the bytes ORed: a high bit means a byte outside ASCII
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const unsigned k = (unsigned{p[i]} << 8) | p[i + 1];
    seen |= p[i];
    if ((bits[k >> 6] >> (k & 63)) & 1) return true;
  }
  if (!text.empty()) seen |= p[text.size() - 1];
  return (seen & 0x80) != 0;
}

bool TokenPrefixMayOpenIn(std::string_view text) {
  if (text.empty()) return false;
  if (!isASCII(text)) return true;
  // Every shape opens at its prefix or `lead` letters before it.
  if (isAlnum(static_cast<unsigned char>(text.back()))) return true;
  const PairTable& t = pairTable();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const uint8_t b = t.bucket[pairAt(p + i)];
    if (b == 0) continue;
    for (uint8_t id : t.lists[b - 1]) {
      if (id < kLitShapes) continue;
      const std::string_view lit = kLitTexts[id].text;
      const size_t n = std::min(lit.size(), text.size() - i);
      if (text.substr(i, n) == lit.substr(0, n)) return true;
    }
  }
  // The last byte alone may open a prefix that what follows goes on with.
  for (std::string_view prefix : kShapePrefixes) {
    if (prefix[0] == text.back()) return true;
  }
  return false;
}

bool TokenPrefixUpTo(std::string_view text, size_t limit) {
  if (!isASCII(text)) return true;
  const PairTable& t = pairTable();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i <= limit && i + 1 < text.size(); ++i) {
    const uint8_t b = t.bucket[pairAt(p + i)];
    if (b == 0) continue;
    for (uint8_t id : t.lists[b - 1]) {
      if (id >= kLitShapes && litAt(text, i, kLitTexts[id])) return true;
    }
  }
  return false;
}

std::vector<Span> Find(std::string_view text) { return findAllIn(text, false); }

std::vector<Span> RedactSpans(std::string_view text) { return findAllIn(text, true); }

bool nameIsSecret(std::string_view name, bool loose) {
  if (nameIsSecretFolded(lowerName(name), loose)) return true;
  return nameIsSecretUnseen(name);
}

bool nameIsSecretUnseen(std::string_view name) {
  Stripped st = stripInvisible(name);
  if (!st.had) return false;
  return nameIsSecretFolded(lowerName(st.text), true);
}

bool SecretName(std::string_view name) { return nameIsSecret(name, false); }
bool KeyIsSecret(std::string_view name) { return nameIsSecret(name, true); }

const std::vector<std::string>& Kinds() { return tables().kinds; }

size_t capCut(std::string_view text) {
  for (size_t i = kCap - 1; i >= kCap - 256; --i) {
    if (i < text.size() && capSeparator(static_cast<unsigned char>(text[i]))) return i;
  }
  size_t c = std::min(kCap - 256, text.size());
  while (c > 0 && c < text.size() && continuation(static_cast<unsigned char>(text[c]))) --c;
  return c;
}

std::string endHead(std::string head) {
  for (size_t k = kMarker.size() - 1; k >= 1; --k) {
    if (endsWith(head, kMarker.substr(0, k))) {
      head.resize(head.size() - k);
      break;
    }
  }
  if (!endsWith(head, kMarker)) head.append(kMarker);
  return head;
}

std::string Redact(std::string_view text) {
  const bool cut = text.size() > kCap;
  std::string_view head = cut ? text.substr(0, capCut(text)) : text;
  // Invisible characters are all outside ASCII.
  Stripped st = isASCII(head) ? Stripped{} : stripInvisible(head);
  if (st.had) {
    std::string r = redactRounds(st.text);
    if (r != st.text) return cut ? endHead(std::move(r)) : r;
  }
  return redactRounds(text);
}

base::Json RedactValue(const base::Json& v) {
  if (v.is_string()) return base::Json(Redact(v.get_ref<const std::string&>()));
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(RedactValue(e));
    return out;
  }
  if (v.is_object()) {
    base::Json out = base::Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (KeyIsSecret(it.key()) || nameIsSecretUnseen(it.key())) {
        out[it.key()] = std::string(kMarker);
      } else {
        out[it.key()] = RedactValue(it.value());
      }
    }
    return out;
  }
  return v;
}

std::string Clip(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  size_t c = n;
  while (c > 0 && continuation(static_cast<unsigned char>(text[c]))) --c;
  return fmt::format("{}…[clipped {} bytes]", text.substr(0, c), text.size() - c);
}

base::Json ClipValue(const base::Json& v, size_t n) {
  if (v.is_string()) return base::Json(Clip(v.get_ref<const std::string&>(), n));
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(ClipValue(e, n));
    return out;
  }
  if (v.is_object()) {
    base::Json out = base::Json::object();
    // The keys are already unique: appended as they are, not looked up one by
    // one, which would take time in the square of their number.
    auto& members =
        static_cast<base::Json::object_t::Container&>(out.get_ref<base::Json::object_t&>());
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) {
      members.emplace_back(it.key(), ClipValue(it.value(), n));
    }
    return out;
  }
  return v;
}

}  // namespace quillmoor::record

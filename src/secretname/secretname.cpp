/*
 * Decides whether a file name, folder name or path is one that tends to hold secrets, using a few
 * plain words and lists stored as SHA-256 digests. Component folds a name, tries it as it stands,
 * then normalised, then by its parts around '='. Path asks Component about the components and then
 * looks up neighbouring pairs, with verdicts remembered per thread. The folder and home lookups
 * ask single lists instead of running all of match. A digest only equals that of the very same
 * bytes, so the steps that prepare a text must yield exactly the spelling that was hashed.
 */
#include "secretname/secretname.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/utf8.h"
#include "secretname/hashed_lists.h"

namespace quillmoor::secretname {
namespace {

constexpr size_t kDigest = 32;
// In bytes, before folding. A name this long or longer is reported as a match without being looked
// at.
constexpr size_t kMaxComponent = 256;

// Each list is a run of 32-byte rows with no separators, and has() drops any remainder when it
// divides by the row size. Adding or removing a row means changing its count here; the ascending
// order that the search needs is not checked.
static_assert(lists::kListA.size() == 5 * kDigest && lists::kListB.size() == 2 * kDigest &&
              lists::kListD.size() == 17 * kDigest && lists::kListF.size() == 58 * kDigest &&
              lists::kListS.size() == 19 * kDigest && lists::kListP.size() == 4 * kDigest &&
              lists::kListH.size() == 42 * kDigest && lists::kListI.size() == 42 * kDigest &&
              lists::kListJ.size() == 12 * kDigest && lists::kListK.size() == 12 * kDigest &&
              lists::kDomain.size() == 24);

constexpr std::array<std::string_view, 3> kFolderWords = {"private", "secret", "secrets"};
// Compared with single tokens and with two neighbours joined, so "api_key" is found as "api" +
// "key" = "apikey". Entries must be lower case, as the text arrives folded.
constexpr std::array<std::string_view, 10> kSecretWords = {
    "secret", "secrets", "password",   "passwords", "passwd",
    "token",  "apikey",  "privatekey", "secretkey", "accesskey"};
constexpr std::array<std::string_view, 8> kCopyEndings = {".bak",    ".old", ".orig", ".save",
                                                          ".backup", ".tmp", ".swp",  ".copy"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The tag also goes into the digest, so one text hashes differently for each list and a row cannot
// be moved from one list to another. An unknown tag gives an empty table, which has() answers with
// false.
std::string_view listFor(char tag) {
  switch (tag) {
    case 'a':
      return lists::kListA;
    case 'b':
      return lists::kListB;
    case 'd':
      return lists::kListD;
    case 'f':
      return lists::kListF;
    case 's':
      return lists::kListS;
    case 'p':
      return lists::kListP;
    case 'h':
      return lists::kListH;
    case 'i':
      return lists::kListI;
    case 'j':
      return lists::kListJ;
    case 'k':
      return lists::kListK;
    default:
      return {};
  }
}

// One digest per lookup is the whole cost of a lookup, so the algorithm is
// fetched once and each thread keeps its own context: no per-call fetch,
// allocation or copy of the text.
const EVP_MD* sha256() {
  // If the fetch fails, the null is kept for the life of the process and digest() takes its
  // one-shot path each time.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Owns its context; a copy would free the same pointer twice.
struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DigestContext() = default;
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// Hashes the domain, the tag byte and the text, in that order. The one-shot path below must join
// them in the same order, or its digests would match no row.
std::array<unsigned char, kDigest> digest(char tag, std::string_view text) {
  thread_local DigestContext dc;
  std::array<unsigned char, kDigest> out{};
  const EVP_MD* md = sha256();
  if (md == nullptr || dc.ctx == nullptr || !EVP_DigestInit_ex2(dc.ctx, md, nullptr) ||
      !EVP_DigestUpdate(dc.ctx, lists::kDomain.data(), lists::kDomain.size()) ||
      !EVP_DigestUpdate(dc.ctx, &tag, 1) || !EVP_DigestUpdate(dc.ctx, text.data(), text.size()) ||
      !EVP_DigestFinal_ex(dc.ctx, out.data(), nullptr)) {
    // Without a context the one-shot call still gives the right answer.
    std::string buf;
    buf.reserve(lists::kDomain.size() + 1 + text.size());
    buf.append(lists::kDomain);
    buf.push_back(tag);
    buf.append(text);
    EVP_Digest(buf.data(), buf.size(), out.data(), nullptr, EVP_sha256(), nullptr);
  }
  return out;
}

// Binary search over the rows. With 5 rows the first probe is row 2; if that row is smaller than
// the digest, lo becomes 3 and the next probe is row 4.
bool has(char tag, std::string_view text) {
  std::string_view table = listFor(tag);
  if (table.empty()) return false;
  auto d = digest(tag, text);
  size_t lo = 0, hi = table.size() / kDigest;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = std::memcmp(table.data() + mid * kDigest, d.data(), kDigest);  // unsigned bytes
    if (c == 0) return true;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

// A digest says nothing about part of a text, so a prefix can only be found by hashing the first n
// bytes for each listed length. An entry whose length is absent from lengths is never found.
template <size_t N>
bool hasPrefixIn(char tag, const std::array<int, N>& lengths, std::string_view text) {
  for (int n : lengths) {
    if (text.size() >= static_cast<size_t>(n) && has(tag, text.substr(0, n))) return true;
  }
  return false;
}

bool hasSuffixIn(std::string_view text) {
  for (int n : lists::kLengthsS) {
    if (text.size() >= static_cast<size_t>(n) && has('s', text.substr(text.size() - n))) {
      return true;
    }
  }
  return false;
}

// Characters that render as nothing: format characters, variation selectors,
// the combining grapheme joiner and the Hangul fillers.
bool ignorable(char32_t r) {
  if (r < 0x80) return false;
  if (base::utf8::IsFormat(r)) return true;
  if ((r >= 0x180B && r <= 0x180D) || r == 0x180F || (r >= 0xFE00 && r <= 0xFE0F) ||
      (r >= 0xE0100 && r <= 0xE01EF)) {
    return true;
  }
  return r == 0x034F || r == 0x115F || r == 0x1160 || r == 0x3164 || r == 0xFFA0;
}

// Characters that fold to more than one letter, which asciiFold cannot return. An empty result
// means there is no replacement.
std::string_view replacement(char32_t r) {
  switch (r) {
    case 0x00DF:
    case 0x1E9E:
      return "ss";
    case 0xFB00:
      return "ff";
    case 0xFB01:
      return "fi";
    case 0xFB02:
      return "fl";
    case 0xFB03:
      return "ffi";
    case 0xFB04:
      return "ffl";
    case 0xFB05:
    case 0xFB06:
      return "st";
    default:
      return {};
  }
}

// The lower-case form, or the ASCII letter of the character's case-folding
// orbit when there is one. In Unicode the only orbits that join a non-ASCII
// character to an ASCII letter are those of k (the Kelvin sign, which already
// lower-cases to k) and s (the long s, which is lower case and folds to s).
char32_t asciiFold(char32_t r) {
  char32_t lower = base::utf8::ToLower(r);
  if (lower < 0x80 || r < 0x80) return lower;
  if (r == 0x017F) return 's';
  return lower;
}

bool letterOrDigit(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  }
  return base::utf8::IsLetter(r) || base::utf8::IsDigit(r);
}

// Splits at every character that is neither a letter nor a digit.
std::vector<std::string_view> tokens(std::string_view s) {
  // The tokens are views into s, which must outlive them. "my_api-key" gives "my", "api" and
  // "key".
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  while (i < s.size()) {
    size_t size = 1;
    char32_t r = static_cast<unsigned char>(s[i]) < 0x80 ? static_cast<char32_t>(s[i])
                                                         : base::utf8::Decode(s.substr(i), &size);
    if (!letterOrDigit(r)) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + size;
    }
    i += size;
  }
  if (i > start) out.push_back(s.substr(start, i - start));
  return out;
}

// Drops trailing characters that are neither letters nor digits.
bool trimTrailing(std::string& s) {
  bool changed = false;
  while (!s.empty()) {
    // Steps back over UTF-8 continuation bytes to where the last character should begin.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t size = 1;
    std::string_view tail(s.data() + start, s.size() - start);
    char32_t r = base::utf8::Decode(tail, &size);
    // For "key" followed by a lone 0x80, the tail is 'y' plus that byte, but only one byte
    // decodes; the stray byte goes and 'y' is judged on the next turn.
    if (size != tail.size()) {  // a stray byte: an invalid sequence, not a letter
      s.pop_back();
      changed = true;
      continue;
    }
    if (letterOrDigit(r)) break;
    s.resize(start);
    changed = true;
  }
  return changed;
}

// The second try catches names that a copy ending hides from the whole-text rules: "private.bak"
// is no folder word, but its normalised form "private" is. An unchanged text is not judged twice.
bool hit(std::string_view folded) {
  if (match(folded)) return true;
  std::string n = normalise(folded);
  return n != folded && match(n);
}

// Both slashes separate, and empty pieces are dropped: "/a//b\c" gives a, b and c. The step at
// path.size() closes the last piece.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string joinPair(std::string_view a, std::string_view b) {
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return s;
}

}  // namespace

// The result may be shorter or longer than the text, so offsets in one do not fit the other.
std::string fold(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(text);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t size = 1;
    char32_t r = base::utf8::Decode(text.substr(i), &size);
    // Advances before the two continues below, which would otherwise loop on the same character.
    i += size;
    if (ignorable(r)) continue;
    if (auto rep = replacement(r); !rep.empty()) {
      out.append(rep);
      continue;
    }
    base::utf8::Append(out, asciiFold(r));
  }
  return out;
}

// Expects folded text, since the copy endings are lower case. Only leading dashes are dropped, so
// ".env" keeps its dot.
std::string normalise(std::string_view folded) {
  std::string s(folded);
  size_t lead = 0;
  while (lead < s.size() && s[lead] == '-') ++lead;
  s.erase(0, lead);
  bool changed = true;
  // Removing one ending can bare another: "x.bak.old" loses ".old" in the first pass and ".bak" in
  // the second. Each pass that changes something shortens s, so the loop ends.
  while (changed) {
    changed = trimTrailing(s);
    for (auto ending : kCopyEndings) {
      // Strictly longer, so a name that is nothing but an ending, such as ".bak", is not emptied.
      if (s.size() > ending.size() && endsWith(s, ending)) {
        s.resize(s.size() - ending.size());
        changed = true;
      }
    }
  }
  return s;
}

// Expects folded text. Rules run from plain comparisons to digests, and the first that holds
// decides.
bool match(std::string_view t) {
  if (t.empty()) return false;
  // The plain text rules first: they cost nothing next to a digest lookup.
  if (oneOf(kFolderWords, t)) return true;
  if (startsWith(t, ".env") || endsWith(t, ".env") || contains(t, ".env.") ||
      contains(t, "credential") || contains(t, ".tfstate")) {
    return true;
  }
  auto toks = tokens(t);
  for (size_t i = 0; i < toks.size(); ++i) {
    if (oneOf(kSecretWords, toks[i])) return true;
    if (i + 1 < toks.size()) {
      std::string joined(toks[i]);
      joined.append(toks[i + 1]);
      if (oneOf(kSecretWords, joined)) return true;
    }
  }
  if (has('d', t) || has('f', t)) return true;
  if (hasPrefixIn('a', lists::kLengthsA, t)) return true;
  // The ".pub" exception covers this list alone; such a name can still match by a rule above or by
  // its suffix.
  if (hasPrefixIn('b', lists::kLengthsB, t) && !endsWith(t, ".pub")) return true;
  return hasSuffixIn(t);
}

bool Component(std::string_view name) {
  if (name.size() >= kMaxComponent) return true;
  std::string f = fold(name);
  if (hit(f)) return true;
  if (!contains(f, "=")) return false;
  // For "a=b=c" this loop tries "b=c" and "c", so a value that itself holds '=' is seen whole; the
  // next loop tries "a", "b" and "c".
  for (size_t eq = f.find('='); eq != std::string::npos; eq = f.find('=', eq + 1)) {
    if (hit(std::string_view(f).substr(eq + 1))) return true;
  }
  size_t start = 0;
  for (size_t i = 0; i <= f.size(); ++i) {
    if (i == f.size() || f[i] == '=') {
      if (i > start && hit(std::string_view(f).substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return false;
}

namespace {

// With is_transparent here and std::equal_to<>, find takes a string_view and builds no string on a
// hit.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Verdicts already reached on this thread. Paths repeat their components
// (across calls as much as within a long generated one), and a verdict depends
// on the text alone, so each distinct text costs its digests once. Bounded:
// dropped whole when full.
class Verdicts {
 public:
  // Runs judge only on a miss. The verdict is kept under key, so judge must depend on nothing
  // else.
  template <typename Judge>
  bool get(std::string_view key, Judge judge) {
    if (auto it = seen_.find(key); it != seen_.end()) return it->second;
    bool v = judge();
    if (seen_.size() >= kMaxEntries) seen_.clear();
    seen_.emplace(std::string(key), v);
    return v;
  }

 private:
  static constexpr size_t kMaxEntries = 8192;
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> seen_;
};

}  // namespace

bool Path(std::string_view path) {
  thread_local Verdicts componentVerdicts;
  thread_local Verdicts pairVerdicts;
  std::string_view previous;
  for (auto c : components(path)) {
    // Components are never empty, so the empty start value of previous cannot skip the first one.
    if (c == previous) continue;
    previous = c;
    // Asked before the cache, so long names never become keys.
    if (c.size() >= kMaxComponent) return true;
    if (componentVerdicts.get(c, [&] { return Component(c); })) return true;
  }
  // Folded whole before splitting: a component made only of ignorable characters vanishes, and its
  // neighbours then form a pair. The parts are views into f.
  std::string f = fold(path);
  auto parts = components(f);
  std::string pair;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // In a/a/a/b, i = 1 is skipped as a repeat of a/a, while i = 2 still looks up a/b.
    if (i > 0 && parts[i] == parts[i - 1] && parts[i + 1] == parts[i]) continue;  // same pair
    pair.assign(parts[i]);
    pair.push_back('/');
    pair.append(parts[i + 1]);
    if (pairVerdicts.get(pair, [&] { return has('p', pair); })) return true;
  }
  return false;
}

bool Folder(std::string_view name) {
  std::string n = normalise(fold(name));
  return has('d', n) || oneOf(kFolderWords, n);
}

// Leaves out the plain folder words, so "secrets" counts here only if list d holds it.
bool StrictFolder(std::string_view name) { return has('d', normalise(fold(name))); }

// Folds but does not normalise, building the same "parent/child" spelling as Path.
bool FolderPair(std::string_view parent, std::string_view child) {
  return has('p', joinPair(fold(parent), fold(child)));
}

// Looks up the whole relative path, rejoined with single forward slashes: "a\b//c/" becomes
// "a/b/c". With lower set it is lower-cased but not folded, so ignorable characters stay, and the
// lists i or k are asked instead of h or j.
bool homeLookup(std::string_view rel, bool lower, bool folderList) {
  std::string joined;
  for (auto c : components(rel)) {
    if (!joined.empty()) joined.push_back('/');
    joined.append(c);
  }
  if (lower) joined = base::utf8::ToLower(joined);
  char tag = folderList ? (lower ? 'k' : 'j') : (lower ? 'i' : 'h');
  return has(tag, joined);
}

}  // namespace quillmoor::secretname

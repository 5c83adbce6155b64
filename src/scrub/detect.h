// The scrubber's inner workings, shared by its files and its tests: the span
// and mark vocabulary, the views the detectors read, and every detector family
// with the tests they share. Nothing outside src/scrub includes this header;
// callers use scrub.h.
//
// Every function here is pure, never fails and may run on several threads at
// once. Offsets are byte offsets, ends exclusive. Texts may hold any bytes:
// invalid UTF-8 is read as single bytes, never rejected.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrub/scrub.h"

namespace quillmoor::scrub {

// --- Kinds, spans and marks.

namespace kind {
inline constexpr std::string_view kPrivateKey = "private-key";
inline constexpr std::string_view kBearerToken = "bearer-token";
inline constexpr std::string_view kURLCredential = "url-credential";
inline constexpr std::string_view kSecretValue = "secret-value";
inline constexpr std::string_view kKnownSecret = "known-secret";
inline constexpr std::string_view kSecretFlag = "secret-flag";
inline constexpr std::string_view kKeyFilePath = "key-file-path";
inline constexpr std::string_view kHighEntropy = "high-entropy";
inline constexpr std::string_view kAuthCredential = "auth-credential";
inline constexpr std::string_view kDBPassword = "db-password";
inline constexpr std::string_view kRegistryToken = "registry-token";
inline constexpr std::string_view kBlockSecret = "block-secret";
inline constexpr std::string_view kEnvSecret = "env-secret";
inline constexpr std::string_view kTooLarge = "too-large-to-scrub";
// Covers a stray mark prefix; never written into a mark.
inline constexpr std::string_view kNeutral = "neutral";
}  // namespace kind

inline constexpr std::string_view kMarkPrefix = "[REDACTED: ";
inline constexpr std::string_view kDefusedPrefix = "(REDACTED: ";

// A found secret in the offsets of the text its detector was given. The kind
// views a static text (one of knownKinds or kind::kNeutral).
struct span {
  size_t start = 0;
  size_t end = 0;
  std::string_view kind;
  bool operator==(const span&) const = default;
};

// The span of part, a view into text, marked as kind k.
inline span spanOf(std::string_view text, std::string_view part, std::string_view k) {
  const auto start = static_cast<size_t>(part.data() - text.data());
  return span{start, start + part.size(), k};
}

struct range {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const range&) const = default;
};

// Appends r to ranges in order of their starts, joined with the last one
// when the two overlap or stand within gap bytes of each other.
inline void appendJoined(std::vector<range>& out, range r, size_t gap = 0) {
  if (!out.empty() && r.start <= out.back().end + gap) {
    out.back().end = std::max(out.back().end, r.end);
  } else {
    out.push_back(r);
  }
}

// The 28 kinds a recognised mark may name: the redaction layer's 18, then the
// scrubber's own ten. The views stay valid for the program's life.
const std::vector<std::string_view>& knownKinds();
// The stable view of a known kind, or an empty view when k is none.
std::string_view internKind(std::string_view k);
// The recognised marks of a text, in text order.
std::vector<range> findMarks(std::string_view text);
// The text with its recognised marks cut out.
std::string withoutMarks(std::string_view text);
// The whole text is one recognised mark.
bool isMark(std::string_view text);
// At least 11 bytes beginning with the mark prefix: a value already marked.
bool markPrefixed(std::string_view v);
// Letters, digits, "_", "+" and "-": what a mark is extended over.
bool runOnByte(unsigned char c);

// --- Where the detectors' words stand.

// What one walk over a view saw: the lines that hold words which findings of
// some detector cannot do without, with the classes of those words. A
// detector whose matches never cross a line break (or cross it only by the
// byte before a line, or into a fixed number of lines after it) reads only
// those lines; given no hints it reads the whole text. Either way it finds
// the same.
class Hints {
 public:
  enum : uint32_t {
    // pass, pw, secret, token, key, auth, cred: every strict secret name and
    // every word of the scrubber's gate holds one.
    kSecretWords = 1u << 0,
    kCookie = 1u << 1,       // cookie
    kAt = 1u << 2,           // "@"
    kVendor = 1u << 3,       // the vendor key prefixes of providerSpans
    kKeyFile = 1u << 4,      // id_, .pem, .key, .p12, .pfx, .jks
    kProgram = 1u << 5,      // the programs of the command-line detector
    kScheme = 1u << 6,       // "://"
    kExport = 1u << 7,       // export, setx
    kName = 1u << 8,         // name:
    kEnvRead = 1u << 9,      // env, <%, len
    kAuthHeader = 1u << 10,  // authorization
    kGoType = 1u << 11,      // string, byte, map[
    kForm = 1u << 12,        // pass=, pw=
    // Single bytes a line holds.
    kEquals = 1u << 16,     // "="
    kColon = 1u << 17,      // ":"
    kBlockSign = 1u << 18,  // "|", ">"
    kQuote = 1u << 19,      // a double or single quote, a backtick
    kDash = 1u << 20,       // "-"
    // A line with a byte outside ASCII holds every class.
    kAll = ~0u,
  };

  explicit Hints(std::string_view text);

  // A stretch [start, end) of a text that a pass wrote over with `written`
  // bytes (a mark, or the defused prefix).
  struct edit {
    size_t start = 0, end = 0, written = 0;
  };
  // The hints of after, the text that the edits (in order, not overlapping)
  // made of the text that before was made from. A line's words are a matter
  // of its bytes alone, so only the lines the edits touched are read again;
  // every other line keeps what before noted of it. Equal to Hints(after).
  Hints(const Hints& before, std::string_view after, const std::vector<edit>& edits);

  bool operator==(const Hints&) const = default;

  // The same hints for a later pass over a text of which the pass before,
  // having read all of it, wrote only the stretches written (sorted, not
  // overlapping): the windows they give leave out every window whose lines,
  // the two lines before them and the line and 256 bytes after them hold
  // none of written. Such a window stands, byte for byte and as a window,
  // in the text the pass before read: a detector whose findings in a window
  // depend on nothing further away found there what it finds now, and that
  // was refused then, since what it kept the pass wrote over.
  //
  // A detector whose matches never cross a line break (but by the byte
  // before a line) and whose windows carry on over no further line finds in
  // a window what it finds in each of its lines: read by kLine, only the
  // lines that hold some of written are kept, each window cut down to them;
  // by kLineAnd256, also those whose 256 bytes after them hold some.
  enum class Reach { kWindows, kLine, kLineAnd256 };
  // The result reads this one's lines and written where they stand, so that
  // making it copies nothing: both must outlive it.
  Hints near(std::string_view text, const std::vector<range>& written, Reach reach) const;

  // Whether some line holds a word of one of the classes in mask. When not,
  // no ASCII spelling of those words, in any case, stands in the text.
  bool holds(uint32_t mask) const { return (any_ & mask) != 0; }
  // The same for a detector given no hints: it must look.
  static bool maybe(const Hints* h, uint32_t mask) { return h == nullptr || h->holds(mask); }

  // The stretches of text a detector reads: runs of lines that hold a word of
  // one of the classes in mask and one of the classes in need, each begun
  // `before` bytes early and carried on over `linesAfter` further lines. The
  // whole text when h is null.
  static std::vector<range> windows(std::string_view text, const Hints* h, uint32_t mask,
                                    size_t before = 0, size_t linesAfter = 0, uint32_t need = kAll);

 private:
  struct hotLine {
    size_t start, end;  // end at the line's LF or the text's end
    uint32_t mask;
    bool operator==(const hotLine&) const = default;
  };
  // Notes the lines of text that start in [from, lastStart], from being a
  // line's start.
  void scanLines(std::string_view text, size_t from, size_t lastStart);
  // Whether a window is far from every stretch of near_ (see near).
  bool far(std::string_view text, range w) const;
  // The windows of the lines near near_ (see near), each carried on over
  // no further line.
  std::vector<range> nearLines(uint32_t mask, uint32_t need, size_t before) const;
  // Notes a line that holds a class, after those before it.
  void add(const hotLine& l);
  // The hints whose lines these read: these, or those they were made near.
  const Hints& lines() const { return from_ != nullptr ? *from_ : *this; }
  std::vector<hotLine> hot_;
  // Where in hot_ the lines with a secret word stand: most detectors read
  // only those, and most lines hold a sign but no such word.
  std::vector<uint32_t> worded_;
  uint32_t any_ = 0;
  const std::vector<range>* near_ = nullptr;
  Reach reach_ = Reach::kWindows;
  const Hints* from_ = nullptr;  // made by near: the lines are those of from_
  // Made by near by the line: for each stretch of near_, where in hot_ the
  // lines near it stand, as [first, last).
  std::vector<std::pair<uint32_t, uint32_t>> nearHot_;
};

// --- Hidden characters and views.

// One pass of CleanText (see scrub.h).
std::string cleanOnce(std::string_view text);
// Whether a run of joiners or variation selectors is removed, judged from its
// first code point and its neighbours (0 standing for none).
bool joinerStripped(char32_t first, char32_t before, char32_t after);
// Removed from every view: default-ignorable code points, fillers and the
// braille blank.
bool ignorable(char32_t r);
// U+00A0, U+2007, U+202F or U+3000.
bool oddSpace(char32_t r);

// A view of a text for the detectors. When changed is false the view is the
// text itself (text and map stay empty); otherwise map holds, for every byte
// of text, the offset in the original of the code point it came from, and one
// last entry equal to the original's length.
struct View {
  bool changed = false;
  std::string text;
  std::vector<size_t> map;
  std::string_view of(std::string_view original) const { return changed ? text : original; }
  size_t back(size_t at) const { return changed ? map[at] : at; }
};
View normalise(std::string_view text, bool spaced);

// --- High-entropy runs.

std::vector<range> entropySpans(std::string_view text);
// The high-entropy runs that touch the stretches near (sorted by start and
// not overlapping), in order: of entropySpans(text), those whose run of
// candidate bytes reaches into or next to one of the stretches.
std::vector<range> entropySpansNear(std::string_view text, const std::vector<range>& near);
void wordSpans(std::string_view run, size_t at, std::vector<range>& out);
void valueSpans(std::string_view part, size_t at, std::vector<range>& out);
void pathSpans(std::string_view part, size_t at, std::vector<range>& out);
void pieceSpans(std::string_view piece, size_t at, std::vector<range>& out);
void partSpans(std::string_view s, size_t at, std::string_view seps, size_t min,
               std::vector<range>& out);
// The parts of a text between the bytes of a set of separators, each with
// its offset, in order: "a/b" split at "/" is ("a", 0), ("b", 2), and an
// empty text one empty part. They are read one at a time as a loop walks
// over them, so a split makes no list: the entropy rules split every word.
class Parts {
 public:
  Parts(std::string_view s, std::string_view seps) : s_(s) {
    for (char c : seps) {
      const auto u = static_cast<unsigned char>(c);
      sep_[u >> 6] |= uint64_t{1} << (u & 63);
    }
  }

  class iterator {
   public:
    std::pair<std::string_view, size_t> operator*() const {
      return {p_->s_.substr(from_, to_ - from_), from_};
    }
    iterator& operator++() {
      if (to_ == p_->s_.size()) {
        p_ = nullptr;
      } else {
        from_ = to_ + 1;
        to_ = p_->next(from_);
      }
      return *this;
    }
    bool operator==(std::default_sentinel_t) const { return p_ == nullptr; }

   private:
    friend class Parts;
    explicit iterator(const Parts* p) : p_(p), to_(p->next(0)) {}
    const Parts* p_;
    size_t from_ = 0, to_;
  };
  iterator begin() const { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  // The offset of the first separator at or after i, or the text's length.
  size_t next(size_t i) const {
    for (; i < s_.size(); ++i) {
      const auto u = static_cast<unsigned char>(s_[i]);
      if ((sep_[u >> 6] >> (u & 63)) & 1) return i;
    }
    return s_.size();
  }
  std::string_view s_;
  uint64_t sep_[4] = {0, 0, 0, 0};
};
inline Parts splitAny(std::string_view s, std::string_view seps) { return Parts(s, seps); }
bool randomRun(std::string_view s);
bool looksRandom(std::string_view s);
bool nameLike(std::string_view s);
bool identLike(std::string_view s);
bool identPart(std::string_view s);
bool pathLike(std::string_view s);
bool isNameWord(std::string_view s);
bool acronymWord(std::string_view s);
double entropy(std::string_view s);

// --- Not-a-secret rules.

bool notSecret(std::string_view text, size_t start, size_t end, std::string_view kind);
bool notAValue(std::string_view text, size_t start, size_t end);
bool placeholderAt(std::string_view s);
std::string_view keyBefore(std::string_view text, size_t start);
std::vector<std::string> keyWords(std::string_view key);
bool quantityKey(std::string_view key);
bool quantityPairs(std::string_view value);
bool pairsOfAmounts(std::string_view value, std::string_view key);
bool keyIsPathy(std::string_view key);
bool startsAsPath(std::string_view v);
bool randomSegment(std::string_view v);
bool mountedSecret(std::string_view v);
bool epochKept(std::string_view key, std::string_view token);
// The rest of the line from at (up to 256 bytes) and whether it is whole.
std::pair<std::string_view, bool> lookAheadWindow(std::string_view text, size_t at);
bool exactPlaceholder(std::string_view s);
bool tailOK(std::string_view tail);
bool safeCode(std::string_view s);
bool looksChosen(std::string_view s);
bool secretWord(std::string_view s);
bool identOnly(std::string_view s);
bool mixedClasses(std::string_view s);
bool isDate(std::string_view s);
size_t oddSpaceAt(std::string_view s);
bool oddSpaceEndsAt(std::string_view s, size_t at);

// --- Config, header and JSON shapes.

// Each family given hints reads only the lines they name (see Hints).
std::vector<span> authSpans(std::string_view text, std::vector<range>& covered,
                            const Hints* h = nullptr);
bool schemeWord(std::string_view w);
std::vector<span> emptyUserSpans(std::string_view text, const Hints* h = nullptr);
std::vector<span> registrySpans(std::string_view text, const Hints* h = nullptr);
std::vector<span> jsonSpans(std::string_view text, const Hints* h = nullptr);
void jsonStrings(std::string_view text, size_t from, size_t to, std::vector<span>& out);
std::vector<span> yamlBlocks(std::string_view text, std::vector<range>& covered,
                             const Hints* h = nullptr);
std::vector<span> envLineSpans(std::string_view text, const Hints* h = nullptr);
std::vector<span> kvSpans(std::string_view text, const Hints* h = nullptr);
bool endsInSecretWord(std::string_view lowerKey);
bool goStruct(std::string_view text, size_t open);
// A lower-cased name that passes the strict secret-name test and ends in a
// secret ending.
bool secretEndingName(std::string_view name);

// --- Password flags of command lines and tools.

// One shell word: text[a, b), quotes included.
struct word {
  size_t a = 0;
  size_t b = 0;
};
std::vector<span> dbSpans(std::string_view text, const Hints* h = nullptr);
std::vector<word> commandWords(std::string_view text, size_t start, size_t limit);
size_t shellWordEnd(std::string_view text, size_t start);
size_t closeQuote(std::string_view text, size_t body, char quote, bool escapes);
bool redirect(std::string_view w);
std::vector<span> dbFlags(std::string_view text, const std::vector<word>& ws, std::string_view prog,
                          size_t progStart);
std::vector<span> toolFlags(std::string_view text, const std::vector<word>& ws,
                            std::string_view prog, size_t progStart, bool& handled);
std::vector<span> htpasswdSpans(std::string_view text, const std::vector<word>& ws);
std::optional<range> pipedSecret(std::string_view text, size_t progStart);
size_t colonOutsideMarks(std::string_view s);
// text[a, b) without one pair of quotes when its first byte is a quote equal
// to its last and it is at least 2 bytes.
range attachedQuotes(std::string_view text, size_t a, size_t b);

// --- Credentials in assignments, manifests, code, cookies and URLs.

struct urlCred {
  size_t user = 0;  // start of the user name
  size_t pw = 0;    // start of the password
  size_t end = 0;   // end of the password
};
std::vector<span> exportSpans(std::string_view text, const Hints* h = nullptr);
std::vector<span> k8sSpans(std::string_view text, const Hints* h = nullptr);
std::vector<span> goLitSpans(std::string_view text, const Hints* h = nullptr);
std::vector<span> cookieSpans(std::string_view text, const Hints* h = nullptr);
std::vector<span> formSpans(std::string_view text, const Hints* h = nullptr);
std::vector<span> literalSpans(std::string_view text, const Hints* h = nullptr);
std::vector<span> providerSpans(std::string_view text, const Hints* h = nullptr);
std::vector<span> bareCredentialSpans(std::string_view text, const Hints* h = nullptr);
std::vector<span> urlCredSpans(std::string_view text, const Hints* h = nullptr);
// The same from urlCreds(text, h), already found.
std::vector<span> urlCredSpans(std::string_view text, const std::vector<urlCred>& creds);
std::vector<urlCred> urlCreds(std::string_view text, const Hints* h = nullptr);
bool mergedWithURLUser(const std::vector<urlCred>& creds, size_t start, size_t end);
bool lowerNameOK(std::string_view keyword, std::string_view value);
bool opaque(std::string_view v);
bool secretLiteralName(std::string_view name);

// --- Password-named values and environment reads.

struct passMatch {
  range name;
  range value;  // quotes included
};
std::vector<span> passNameSpans(std::string_view text, const Hints* h = nullptr);
std::vector<passMatch> passMatches(std::string_view text, const Hints* h = nullptr);
std::optional<passMatch> bareMatchAt(std::string_view text, size_t at, size_t len);
bool passFamilyName(std::string_view name);
std::vector<span> callSpans(std::string_view text, const Hints* h = nullptr);

// --- Keys wrapped over lines.

struct piece {
  std::string_view text;
  size_t at = 0;
};
// A word at a line's end (flag: the line ended in a backslash) or start
// (flag: the word runs to the line's end).
struct runWord {
  std::string_view text;
  size_t at = 0;
  bool flag = false;
};
std::vector<span> wrappedTokens(std::string_view text);
std::vector<span> wrappedRuns(std::string_view text);
// Both of the above over one split of the text into lines.
void wrappedSpans(std::string_view text, std::vector<span>& tokens, std::vector<span>& runs);
// Whether no key wrapped over lines reaches past line, one line of a text
// without its line break: it ends in no byte of a key or a token (past its
// trailing blanks, a continuation backslash and closing quotes or
// separators), or in a word that ends in no value and in which no token may
// open, so none starts on it, and its first word, if any, is not all of it,
// so none carries on over it from a line before. Both scans then read
// the lines after it as they would if the text began with it: cut at such
// lines, a text gives, stretch by stretch, what it gives whole.
bool wrapStop(std::string_view line);
runWord trailingRun(std::string_view line, size_t at);
runWord leadingRun(std::string_view line, size_t at);
bool tokenLike(std::string_view w);
bool keyLikeWord(std::string_view w);
bool qualifiesAsKey(std::string_view w);
bool isWrapRun(const std::vector<piece>& pieces);

// --- Known values of a pane.

std::string envValue(std::string_view rest);

// --- The pipeline.

std::vector<span> exactSpans(std::string_view text, const std::vector<std::string>& values,
                             std::string_view kind);
// exactSpans(text, exact, "known-secret") in another order, for a text of
// which the pass before, having read it whole as its only view, wrote only
// the stretches written (sorted): an occurrence of a value, as it is or in
// the flat copy, that held no byte of them, nor had the byte after it there,
// stood in the text that pass read and was found and written over, or one
// overlapping it was. So each lies within a value's length of kept bytes of
// a written stretch, and only the lines there are searched, each stretch
// apart: no occurrence reaches from one into another.
std::vector<span> knownNear(std::string_view text, const std::vector<std::string>& exact,
                            const std::vector<range>& written);
std::vector<std::string> normalisedValues(const std::vector<std::string>& values, bool spaced);
// The gated families of extraSpans, as bits: which of them ran on a text.
enum Gate : uint32_t {
  kGateWorded = 1u << 0,    // the config and code shapes: a secret word stands
  kGateRegistry = 1u << 1,  // registry tokens
};
// Where a later pass over a text may keep to, and what the pass before it
// ran: the hints over the text made near what that pass, having read the
// text whole as its only view, wrote, by the line and by the line and the
// 256 bytes after it (see Hints::near); ranBefore, the gates open in that
// pass. Made by find for extraSpans.
struct Later {
  const Hints* line = nullptr;
  const Hints* lineAnd256 = nullptr;
  uint32_t ranBefore = 0;
};
// The config-shape families that run on a view, vetoed; covered gets the
// ranges the record layer's spans must not hide. Given later, the families
// that read single lines read only near what the pass before wrote; ran,
// when given, gets the gates open on this text; marks, when given, are
// findMarks(text), and creds urlCreds(text, h).
std::vector<span> extraSpans(std::string_view text, std::vector<range>& covered,
                             const Hints* h = nullptr, const Later* later = nullptr,
                             uint32_t* ran = nullptr, const std::vector<range>* marks = nullptr,
                             const std::vector<urlCred>* creds = nullptr);
// Values of options named like secrets ("--token x"), and paths of key files.
std::vector<span> flagSpans(std::string_view text, const Hints* h = nullptr);
std::vector<span> keyFileSpans(std::string_view text, const Hints* h = nullptr);
// Every detector on one view, in order, widened around the view's marks.
// known, when given, is exactSpans(view, exact, "known-secret"), already made;
// hints, when given, are the pre-pass's over view. written, when given, are
// the stretches of view that the pass before wrote over, sorted; it is given
// only where no high-entropy run away from them can be found, as in a text
// that the pass before read whole and wrote every finding over (see
// scrubText); with it hints must be given, and ranBefore holds the
// gates open in that pass. The families that read single lines then read
// only near written. ran, when given, gets the gates open on this view.
// marks, when given, are findMarks(view), already made.
std::vector<span> find(std::string_view view, bool spaced,
                       const std::function<bool(size_t)>& atOddSpace,
                       const std::vector<std::string>& exact,
                       const std::vector<span>* known = nullptr, const Hints* hints = nullptr,
                       const std::vector<range>* written = nullptr, uint32_t ranBefore = 0,
                       uint32_t* ran = nullptr, const std::vector<range>* marks = nullptr);
std::vector<span> withoutRunOns(std::string_view text, const std::vector<span>& joined,
                                const std::vector<span>& spaced);
bool needsSettling(std::string_view text);
// The same, reading the pre-pass over text from hints, or leaving it there
// when it made one; marks, when given, gets findMarks(text) when the test
// made it.
bool needsSettling(std::string_view text, std::optional<Hints>& hints,
                   std::optional<std::vector<range>>* marks = nullptr);
bool markBesideASecretWord(std::string_view text);
// One pass over a text, the first of scrubText's: the text it makes and, when
// it read the text whole as its only view (no other spelling, no inlined
// image), where that text holds what it wrote, sorted, and the gates of
// extraSpans open in it: what find may keep to in the pass after.
struct FirstPass {
  std::string text;
  std::optional<std::vector<range>> written;
  uint32_t ran = 0;
};
FirstPass firstPass(std::string_view text, const std::vector<std::string>& exact, bool oddValues);
// The passes until the text settles. masked, when given, gets the bytes
// that each mark written took the place of; a deadline (not the zero time)
// passed between two passes gives up on the text: nothing then, and the
// caller writes the too-large mark.
std::optional<Scrubbed> scrubText(std::string_view text, const std::vector<std::string>& exact,
                                  bool oddValues, std::vector<std::string>* masked,
                                  std::chrono::system_clock::time_point deadline);
Scrubbed scrubText(std::string_view text, const std::vector<std::string>& exact, bool oddValues);

// The values worth masking wherever else they stand, taken from the bytes a
// mark took the place of: each word of them (split at white space, marks
// cut out, quotes and trailing punctuation trimmed) that is at least 6 bytes
// and reads as a value, not a word or a key's name.
std::vector<std::string> learnedValues(std::string_view masked);

}  // namespace quillmoor::scrub

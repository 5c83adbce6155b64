/*
 * Turns the JSON adapter list into checked records and judges version texts against them. Parse
 * drives the reading: readManifest and readAdapter fill the records and refuse unknown members,
 * then check applies the entry rules to each adapter and a set catches repeated ids. The first
 * failure ends the work with an error and no manifest. Lookup, IDs and Table work on the finished
 * Manifest. Accepts joins ParseVersion, which finds a version inside longer text, with Compare,
 * which ranks two of them.
 */
#include "acp/manifest/manifest.h"

#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::acp::manifest {

namespace {

using base::Error;
using base::Errorf;
using base::Json;
using base::Result;
using base::Status;
using base::Unexpected;

// Compiled once, on first use; RE2 objects are safe to share between threads.
const RE2& idPattern() {
  // Hyphens may only stand singly between runs of letters and digits: codex-acp matches, while -a,
  // a- and a--b do not.
  static const RE2 re("^[a-z0-9]+(-[a-z0-9]+)*$");
  return re;
}
const RE2& packagePattern() {
  // The optional first group is an npm scope, as in @google/gemini-cli; without it no slash is
  // allowed.
  static const RE2 re("^(@[a-z0-9][a-z0-9._-]*/)?[a-z0-9][a-z0-9._-]*$");
  return re;
}
const RE2& commandPattern() {
  // No slash and no leading dot or hyphen, so neither a path nor something that looks like an
  // option can match.
  static const RE2 re("^[A-Za-z0-9_][A-Za-z0-9._-]*$");
  return re;
}
const RE2& argPattern() {
  static const RE2 re("^[A-Za-z0-9._=:@/+-]+$");
  return re;
}
const RE2& datePattern() {
  static const RE2 re("^[0-9]{4}-[0-9]{2}-[0-9]{2}$");
  return re;
}
const RE2& versionPattern() {
  // Left unanchored so that it finds a version inside other text: "tool v1.19.3-rc.1+b7" yields 1,
  // 19, 3 and rc.1, with the build part matched but not captured. The limit of six digits keeps
  // the later std::stoll calls in range.
  static const RE2 re(
      R"(v?(\d{1,6})\.(\d{1,6})\.(\d{1,6})(?:-([0-9A-Za-z.-]{1,64}))?(?:\+[0-9A-Za-z.-]+)?)");
  return re;
}
const RE2& exactPattern() {
  // Anchored and stricter than versionPattern: no leading v, no leading zeros in the three numbers
  // or in an all-digit pre-release identifier. 1.2.3-0a matches, 1.2.3-01 and 01.2.3 do not.
  static const RE2 re(R"(^(0|[1-9][0-9]{0,5})\.(0|[1-9][0-9]{0,5})\.(0|[1-9][0-9]{0,5}))"
                      R"((?:-((?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))"
                      R"((?:\.(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*))?)"
                      R"((?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$)");
  return re;
}

// The match covers the whole text only because the patterns passed here carry ^ and $; an
// unanchored one such as versionPattern would match anywhere.
bool fullMatch(const RE2& re, std::string_view s) { return RE2::PartialMatch(s, re); }

// s trimmed and, when longer than max bytes, cut to max bytes and "...", for
// quoting a bad value in a message without quoting a whole file.
std::string shorten(std::string_view s, size_t max) {
  std::string t = base::TrimSpace(s);
  if (t.size() > max) {
    t.resize(max);
    t += "...";
  }
  return t;
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass as below
    // 0x20 without this cast.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

bool containsFolded(std::string_view s, std::string_view word) {
  // Only s is folded, so word must already be lower case.
  return base::utf8::ToLower(s).find(word) != std::string::npos;
}

// ---- Strict JSON reading into the records ----

std::string kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + v.dump();
    default:
      return "null";
  }
}

Error typeError(const Json& v, std::string_view where, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into {} of type {}", kindOf(v), where, type);
}

// Absent members and null leave the destination as it was, as a lenient
// reader of optional members would; every other mismatch is an error.
Status readString(const Json& v, std::string_view where, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Unexpected(typeError(v, where, "string"));
  out = v.get<std::string>();
  return {};
}

Status readBool(const Json& v, std::string_view where, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Unexpected(typeError(v, where, "bool"));
  out = v.get<bool>();
  return {};
}

Status readInt(const Json& v, std::string_view where, int64_t& out) {
  if (v.is_null()) return {};
  // is_number_integer is also true for unsigned values, so they are excluded here and get their
  // own range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  // A value above the int64_t maximum would turn negative in the cast, so it falls through to the
  // error, as does a float like 1.0.
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return Unexpected(typeError(v, where, "int"));
}

Status readStrings(const Json& v, std::string_view where,
                   std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) {
    // Null counts as absent, which check later reports as missing args; an empty array gives a
    // present, empty list.
    out.reset();
    return {};
  }
  if (!v.is_array()) return Unexpected(typeError(v, where, "list of strings"));
  std::vector<std::string> list;
  for (size_t i = 0; i < v.size(); ++i) {
    // A null item stays the empty string added here, and check then refuses it because argPattern
    // needs at least one character.
    list.emplace_back();
    if (auto st = readString(v[i], fmt::format("{}[{}]", where, i), list.back()); !st) {
      return st;
    }
  }
  out = std::move(list);
  return {};
}

// Maps a member name to one of names: the exact name first, else the first one
// equal regardless of letter case. -1 when none matches.
int fieldIndex(std::string_view key, const std::vector<std::string_view>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (base::utf8::EqualFold(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

Error unknownField(std::string_view key) {
  return Errorf("json: unknown field {}", base::Quote(key));
}

Status readAdapter(const Json& v, std::string_view where, Adapter& a) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Unexpected(typeError(v, where, "adapter"));
  static const std::vector<std::string_view> kNames = {
      "id",        "name",    "command",    "args",     "package", "pin",  "minVersion",
      "needsNode", "minNode", "testedWith", "testedOn", "install", "note", "runsWithoutAsking"};
  // Runs parallel to kNames: entry i is the destination for name i, and nullptr marks a member
  // that isn't a string. A new member goes into both lists at the same position, and a non-string
  // one also needs its own branch below, since the final else takes whatever is left as
  // runsWithoutAsking.
  std::string* strings[] = {&a.ID,       &a.Name,       &a.Command, nullptr,    &a.Package,
                            &a.Pin,      &a.MinVersion, nullptr,    &a.MinNode, &a.TestedWith,
                            &a.TestedOn, &a.Install,    &a.Note,    nullptr};
  for (const auto& [key, value] : v.items()) {
    const int i = fieldIndex(key, kNames);
    if (i < 0) return Unexpected(unknownField(key));
    // Uses the name from kNames, not the spelling in the text, so a misplaced value under
    // "minnode" is reported as adapters[1].minNode.
    const std::string at = fmt::format("{}.{}", where, kNames[i]);
    Status st;
    if (strings[i]) {
      st = readString(value, at, *strings[i]);
    } else if (kNames[i] == "args") {
      st = readStrings(value, at, a.Args);
    } else if (kNames[i] == "needsNode") {
      st = readBool(value, at, a.NeedsNode);
    } else {
      st = readBool(value, at, a.RunsWithoutAsking);
    }
    if (!st) return st;
  }
  return {};
}

Status readManifest(const Json& v, Manifest& m) {
  // A null document leaves Format at 0, which Parse then refuses as the wrong format.
  if (v.is_null()) return {};
  if (!v.is_object()) return Unexpected(typeError(v, "the manifest", "manifest object"));
  static const std::vector<std::string_view> kNames = {"manifest", "adapters"};
  for (const auto& [key, value] : v.items()) {
    const int i = fieldIndex(key, kNames);
    if (i < 0) return Unexpected(unknownField(key));
    if (i == 0) {
      if (auto st = readInt(value, "manifest", m.Format); !st) return st;
      continue;
    }
    if (value.is_null()) {
      m.Adapters.clear();
      continue;
    }
    if (!value.is_array()) return Unexpected(typeError(value, "adapters", "list of adapters"));
    // Filled aside and moved into m once every entry has been read. A null entry keeps its
    // defaults, and its empty id then fails in check.
    std::vector<Adapter> list(value.size());
    for (size_t j = 0; j < value.size(); ++j) {
      if (auto st = readAdapter(value[j], fmt::format("adapters[{}]", j), list[j]); !st) {
        return st;
      }
    }
    m.Adapters = std::move(list);
  }
  return {};
}

bool onlyJsonSpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// ---- Entry rules ----

Status checkExact(std::string_view key, const std::string& value) {
  // Empty passes because check decides which versions are required.
  if (value.empty()) return {};
  // ParseVersion alone would find 1.2.3 inside "^1.2.3" or ">=1.2.3"; exactPattern is what refuses
  // the extra characters.
  if (ParseVersion(value) && value.size() <= 100 && fullMatch(exactPattern(), value)) return {};
  return Unexpected(Errorf("{} {} is not an exact version (no ranges, no tags, no latest)", key,
                           base::Quote(value)));
}

Status check(const Adapter& a) {
  auto fail = [](std::string text) { return Unexpected(Error::New(std::move(text))); };
  const std::vector<std::string> no_args;
  // Lets the name search below run before the test for missing args, without dereferencing an
  // empty optional.
  const std::vector<std::string>& args = a.Args ? *a.Args : no_args;

  if (!fullMatch(idPattern(), a.ID))
    return fail("id must be lower case letters, digits and hyphens");

  // Claude Code runs in a terminal pane with its own hooks; it is never
  // started through an adapter.
  std::vector<std::string_view> named = {a.ID, a.Name, a.Command, a.Package};
  named.insert(named.end(), args.begin(), args.end());
  for (std::string_view s : named) {
    // A substring search on folded text, so a word in mixed case or inside a longer name is caught
    // too.
    if (containsFolded(s, "claude") || containsFolded(s, "anthropic")) {
      return fail(
          "there is no adapter for Claude Code: id, name, command, package and args may not name "
          "claude or anthropic");
    }
  }
  if (a.Name.empty() || a.Command.empty() || a.Install.empty()) {
    return fail("name, command and install are required");
  }
  if (a.Name.size() > 60 || a.Install.size() > 400 || a.Note.size() > 400 || hasControl(a.Name) ||
      hasControl(a.Install) || hasControl(a.Note)) {
    return fail("name, install or note is too long or holds a control character");
  }
  if (!fullMatch(commandPattern(), a.Command) || a.Command.size() > 60) {
    return fail("command is a name looked up on PATH: letters, digits, dot, underscore and hyphen");
  }
  if (!a.Package.empty() && (a.Package.size() > 214 || !fullMatch(packagePattern(), a.Package))) {
    return fail("package is not an npm package name");
  }
  if (!a.Args) return fail("args is required, [] if there are none");
  // Both may be given; Want then prefers the pin.
  if (a.Pin.empty() && a.MinVersion.empty()) return fail("one of pin and minVersion is required");
  if (!a.Pin.empty() && a.Package.empty())
    return fail("pin needs the npm package it is a version of");
  if (!fullMatch(datePattern(), a.TestedOn) || a.TestedWith.empty()) {
    return fail("testedWith and testedOn (YYYY-MM-DD) are required");
  }
  // The two go together because Table prints MinNode whenever NeedsNode is set.
  if (a.NeedsNode && a.MinNode.empty()) return fail("needsNode needs minNode");
  if (!a.NeedsNode && !a.MinNode.empty()) return fail("minNode without needsNode");
  if (args.size() > 16) return fail("too many args");
  for (const std::string& arg : args) {
    if (arg.size() > 100 || !fullMatch(argPattern(), arg)) {
      return fail(fmt::format("arg {} is not a plain argument", base::Quote(shorten(arg, 40))));
    }
  }
  // Runs after the presence rules, so an empty value here is one that may be left out, such as
  // minVersion beside a pin.
  const std::pair<std::string_view, const std::string*> versions[] = {
      {"pin", &a.Pin},
      {"minVersion", &a.MinVersion},
      {"minNode", &a.MinNode},
      {"testedWith", &a.TestedWith}};
  for (const auto& [key, value] : versions) {
    if (auto st = checkExact(key, *value); !st) return st;
  }
  return {};
}

// Pre-release identifiers made only of digits compare as numbers of any size.
bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int compareNumeric(std::string_view a, std::string_view b) {
  // Leading zeros go first so that length can stand for size: 10 beats 9 by having more digits,
  // and equal lengths compare digit by digit. Nothing is converted, so long identifiers cannot
  // overflow. All zeros become the empty text, which ranks lowest.
  auto strip = [](std::string_view s) {
    size_t i = s.find_first_not_of('0');
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int comparePre(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release ranks above its pre-releases
  if (b.empty()) return -1;
  const std::vector<std::string> as = base::Split(a, ".");
  const std::vector<std::string> bs = base::Split(b, ".");
  // The first differing identifier decides: for rc.2 and rc.10, rc ties and then 2 < 10 gives -1,
  // where a plain text comparison would put rc.10 first.
  for (size_t i = 0; i < as.size() && i < bs.size(); ++i) {
    const bool an = numeric(as[i]);
    const bool bn = numeric(bs[i]);
    int c = 0;
    if (an && bn) {
      c = compareNumeric(as[i], bs[i]);
    } else if (an != bn) {
      // A numeric identifier ranks below one with letters or hyphens, so 1.0.0-1 comes before
      // 1.0.0-beta.
      c = an ? -1 : 1;
    } else {
      const int r = as[i].compare(bs[i]);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  // The shared identifiers are all equal, so the longer list ranks higher: alpha comes before
  // alpha.1.
  if (as.size() == bs.size()) return 0;
  return as.size() < bs.size() ? -1 : 1;
}

}  // namespace

std::string SemVer::String() const {
  std::string s = fmt::format("{}.{}.{}", Major, Minor, Patch);
  if (!Pre.empty()) s += "-" + Pre;
  return s;
}

Result<SemVer> ParseVersion(std::string_view text) {
  std::string major, minor, patch, pre;
  if (!RE2::PartialMatch(text, versionPattern(), &major, &minor, &patch, &pre)) {
    // The text may be a program's whole output, so only its first 60 bytes are quoted.
    return Unexpected(Errorf("no version in {}", base::Quote(shorten(text, 60))));
  }
  SemVer v;
  // std::stoll throws on bad or oversized input; the pattern guarantees one to six digits.
  v.Major = std::stoll(major);
  v.Minor = std::stoll(minor);
  v.Patch = std::stoll(patch);
  v.Pre = std::move(pre);
  return v;
}

int Compare(const SemVer& a, const SemVer& b) {
  // The first unequal pair decides, compared as numbers: 1.19.3 ranks above 1.9.9 because 19 > 9.
  // The pre-release texts count only when all three pairs tie.
  for (auto [x, y] : {std::pair{a.Major, b.Major}, {a.Minor, b.Minor}, {a.Patch, b.Patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  return comparePre(a.Pre, b.Pre);
}

const std::vector<std::string>& Adapter::ArgList() const {
  // Static so that the returned reference stays valid when Args is unset; otherwise the reference
  // lives only as long as the adapter's Args.
  static const std::vector<std::string> kNone;
  return Args ? *Args : kNone;
}

const std::string& Adapter::Want() const { return Pin.empty() ? MinVersion : Pin; }

Result<bool> Adapter::Accepts(std::string_view text) const {
  // An unreadable text is an error, not a false, so callers can tell "too old" from "no version
  // found".
  auto got = ParseVersion(text);
  if (!got) return Unexpected(got.error());
  auto want = ParseVersion(Want());
  if (!want) return Unexpected(want.error());
  const int c = Compare(*got, *want);
  // With minVersion 0.64.0, 0.65.0 passes but 0.64.0-rc.1 does not, since a pre-release ranks
  // below its release. With pin 2.2.2, 2.2.3 is refused, while 2.2.2+5 passes because build
  // metadata is dropped on reading.
  return Pin.empty() ? c >= 0 : c == 0;
}

std::optional<Adapter> Manifest::Lookup(std::string_view id) const {
  for (const Adapter& a : Adapters) {
    // Returns a copy, so the result stays usable after the manifest is gone.
    if (a.ID == id) return a;
  }
  return std::nullopt;
}

std::vector<std::string> Manifest::IDs() const {
  std::vector<std::string> ids;
  ids.reserve(Adapters.size());
  for (const Adapter& a : Adapters) ids.push_back(a.ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string Manifest::Table() const {
  std::string out =
      "| Adapter | Starts with | Needs Node | Accepts | Tested with | Tested on |\n"
      "| --- | --- | --- | --- | --- | --- |\n";
  // The codex entry, for example, gives: Codex (ACP adapter), codex-acp, "yes, 20.0.0 or newer",
  // "2.2.2 only", 2.2.2, 2026-10-19. The word "only" or "or newer" follows the same pin test as
  // Accepts.
  for (const Adapter& a : Adapters) {
    std::string starts = a.Command;
    if (!a.ArgList().empty()) starts += " " + base::Join(a.ArgList(), " ");
    const std::string node = a.NeedsNode ? "yes, " + a.MinNode + " or newer" : "no";
    const std::string accepts = a.Pin.empty() ? a.MinVersion + " or newer" : a.Pin + " only";
    out += fmt::format("| {} | `{}` | {} | {} | {} | {} |\n", a.Name, starts, node, accepts,
                       a.TestedWith, a.TestedOn);
  }
  return out;
}

Result<Manifest> Parse(std::string_view text) {
  size_t used = 0;
  auto doc = base::ParsePrefix(text, &used);
  if (!doc) return Unexpected(Errorf("adapter manifest: {}", doc.error()));
  Manifest m;
  if (auto st = readManifest(*doc, m); !st) {
    return Unexpected(Errorf("adapter manifest: {}", st.error()));
  }
  // Checks what follows the parsed value. The std::min keeps substr from throwing should used lie
  // past the end.
  if (!onlyJsonSpace(text.substr(std::min(used, text.size())))) {
    return Unexpected(Error::New("adapter manifest: text after the object"));
  }
  // Tested after the members are read, so a text with members unknown to this build fails on those
  // first, whatever its format number. A missing number stays 0 and is refused here.
  if (m.Format != kFormat) {
    return Unexpected(
        Errorf("adapter manifest: format {}, this build reads {}", m.Format, kFormat));
  }
  // Covers a missing list, a null one and [] alike.
  if (m.Adapters.empty()) return Unexpected(Error::New("adapter manifest: no adapters"));
  std::set<std::string> seen;
  for (size_t i = 0; i < m.Adapters.size(); ++i) {
    const Adapter& a = m.Adapters[i];
    // The message gives the index as well as the id, since the id itself may be empty or
    // malformed.
    if (auto st = check(a); !st) {
      return Unexpected(
          Errorf("adapter manifest: adapters[{}] {}: {}", i, base::Quote(a.ID), st.error()));
    }
    // insert reports false in second when the id is already in the set, so the error names the
    // later of the two entries.
    if (!seen.insert(a.ID).second) {
      return Unexpected(
          Errorf("adapter manifest: adapters[{}]: id {} twice", i, base::Quote(a.ID)));
    }
  }
  return m;
}

}  // namespace quillmoor::acp::manifest

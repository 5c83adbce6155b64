/*
 * Turns a baton into its text form and back. Render writes one-line front matter fields, a title
 * and the non-empty sections in a fixed order, cleaning and escaping what it is given. Parse
 * normalises line ends, splits off the front matter, then gathers the lines under each known
 * heading and unescapes them. Both directions share the section list and the heading test, so a
 * heading that is written is also one that is recognised, and a body line that looks like one must
 * be escaped.
 */
#include "baton/baton.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/random.h"

namespace quillmoor::baton {

namespace {

// What may stand between a tag's bracket, its slash and its name: white
// space, separators, format characters and the blank-looking fillers.
#define QM_BATON_FILL "[\\s\\p{Z}\\p{Cf}\\x{3164}\\x{115F}\\x{1160}\\x{FFA0}\\x{034F}\\x{2800}]*"
// The rest of a tag after its bracket: an optional slash look-alike and the
// word baton in any case, ASCII or fullwidth.
#define QM_BATON_TAG_REST                                                                    \
  "(" QM_BATON_FILL "[/\\x{FF0F}\\x{2215}\\x{2044}\\x{29F8}]?" QM_BATON_FILL                 \
  "[bB\\x{FF42}\\x{FF22}][aA\\x{FF41}\\x{FF21}][tT\\x{FF54}\\x{FF34}][oO\\x{FF4F}\\x{FF2F}]" \
  "[nN\\x{FF4E}\\x{FF2E}])"

// The capture group holds what follows the bracket, so a replacement swaps the bracket alone and
// keeps the slash, fillers and letter case as they were.
const re2::RE2& tagRe() {
  static const re2::RE2 re("[<\\x{FF1C}\\x{FE64}\\x{2039}\\x{3008}\\x{27E8}]" QM_BATON_TAG_REST);
  return re;
}

// Needs the tag's name after the entity, so an "&lt;" elsewhere in a body is left alone when
// unescaping.
const re2::RE2& escapedTagRe() {
  static const re2::RE2 re("&lt;" QM_BATON_TAG_REST);
  return re;
}

#undef QM_BATON_TAG_REST
#undef QM_BATON_FILL

// Never destroyed: the store's cleaners, which check ids, may still run at
// exit while static objects are destroyed.
const re2::RE2& idRe() {
  static const auto* re = new re2::RE2("[0-9]{8}-[0-9]{6}-[0-9a-f]{6}");
  return *re;
}

std::string trimRightBlanks(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r')) --end;
  return std::string(s.substr(0, end));
}

// An empty value writes no line, so an empty field and an absent one read back alike. Flattening
// to one line keeps a value from starting a second field or closing the front matter.
void frontLine(std::string& out, std::string_view key, std::string_view value) {
  std::string v = oneLine(value);
  if (v.empty()) return;
  out.append(key);
  out.append(": ");
  out.append(v);
  out.push_back('\n');
}

// A whole decimal number with an optional sign and nothing around it.
bool wholeNumber(const std::string& s, int* out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return false;
  }
  int64_t v = 0;
  // The range is checked in 64 bits before narrowing, so 2147483648 is refused instead of
  // wrapping. On failure out keeps its old value.
  if (!base::ParseInt(s, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

// Render writes sections by walking this list and knownHeading compares against it, so a key in
// Sections that is not listed here is never written or read.
const std::vector<Section>& SectionOrder() {
  static const std::vector<Section> order = {
      Section(kGoal),         Section(kWhereThingsStand), Section(kDecisions),
      Section(kFilesTouched), Section(kCommandsRun),      Section(kOpenQuestions),
      Section(kConstraints),  Section(kNotInCheckout),
  };
  return order;
}

std::string Baton::section(std::string_view name) const {
  auto it = Sections.find(Section(name));
  if (it == Sections.end()) return "";
  return base::TrimSpace(it->second);
}

Baton Baton::Set(std::string_view name, std::string text) const {
  Baton out = *this;
  out.Sections[Section(name)] = std::move(text);
  return out;
}

Baton Baton::Fork(const base::Time& t) const {
  Baton out = *this;
  out.ID = NewID(t);
  out.Created = t;
  out.Derived = Derived;
  // The parent's own id goes last, which keeps the list oldest first: parent B with {A} gives a
  // child with {A, B}.
  out.Derived.push_back(ID);
  return out;
}

std::string NewID(const base::Time& t) {
  // "YYYY-MM-DDTHH:MM:SSZ"
  const std::string s = base::FormatRFC3339Seconds(t.UTC());
  // Cuts the digits out by fixed offsets: 2026-01-02T03:04:05Z gives 20260102-030405, then the
  // random part tells apart ids made in the same second.
  std::string id = s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + "-" + s.substr(11, 2) +
                   s.substr(14, 2) + s.substr(17, 2) + "-" + base::RandomHex(3);
  return id;
}

bool ValidID(std::string_view id) {
  return re2::RE2::FullMatch(re2::StringPiece(id.data(), id.size()), idRe());
}

void SortRedactions(std::vector<Redaction>& r) {
  // Stable, so entries of the same kind keep their relative order.
  std::stable_sort(r.begin(), r.end(),
                   [](const Redaction& a, const Redaction& b) { return a.Kind < b.Kind; });
}

std::string oneLine(std::string_view s) {
  return base::Join(base::Fields(scrub::CleanText(s)), " ");
}

bool knownHeading(std::string_view line, Section* name) {
  const std::string l = trimRightBlanks(line);
  // A heading needs at least one character after "## ". The name must then match whole and in the
  // same case, so "## goal" is not a heading. When nothing matches, name is left untouched.
  if (l.size() < 4 || l.compare(0, 3, "## ") != 0) return false;
  for (const Section& s : SectionOrder()) {
    if (l.compare(3, std::string::npos, s) == 0) {
      if (name) *name = s;
      return true;
    }
  }
  return false;
}

std::string escapeTags(std::string_view s) {
  // Cleaning comes first so that the tag search sees the characters that will really be written.
  std::string out = scrub::CleanText(s);
  re2::RE2::GlobalReplace(&out, tagRe(), "&lt;\\1");
  return out;
}

std::string escapeBody(std::string_view s) {
  std::string out = escapeTags(s);
  // No line can be a heading without this text, so most of the work of splitting and joining is
  // skipped.
  if (out.find("## ") == std::string::npos) return out;
  std::vector<std::string> lines = base::Split(out, "\n");
  for (auto& l : lines) {
    if (knownHeading(l)) l.insert(0, "\\");
  }
  return base::Join(lines, "\n");
}

std::string unescapeBody(std::string_view s) {
  std::string out(s);
  re2::RE2::GlobalReplace(&out, escapedTagRe(), "<\\1");
  if (out.find("\\## ") == std::string::npos) return out;
  std::vector<std::string> lines = base::Split(out, "\n");
  for (auto& l : lines) {
    // The backslash goes only when the rest of the line is a known heading, so other lines that
    // begin with a backslash keep it.
    if (!l.empty() && l[0] == '\\' && knownHeading(std::string_view(l).substr(1))) l.erase(0, 1);
  }
  return base::Join(lines, "\n");
}

std::string Render(const Baton& b) {
  std::string out = "---\n";
  frontLine(out, "id", b.ID);
  if (!b.Created.IsZero()) frontLine(out, "created", base::FormatRFC3339Seconds(b.Created.UTC()));
  frontLine(out, "pane", b.FromPane);
  frontLine(out, "agent", b.FromAgent);
  frontLine(out, "model", b.FromModel);
  frontLine(out, "cwd", b.Cwd);
  frontLine(out, "branch", b.Branch);
  frontLine(out, "base", b.BaseCommit);
  frontLine(out, "derived", base::Join(b.Derived, ", "));
  if (!b.Redactions.empty()) {
    std::vector<std::string> parts;
    for (const auto& r : b.Redactions) parts.push_back(r.Kind + "=" + std::to_string(r.Count));
    frontLine(out, "redacted", base::Join(parts, ", "));
  }
  out += "---\n\n";
  std::string title = oneLine(b.Title);
  out += "# Baton: " + (title.empty() ? std::string("Untitled") : title) + "\n";
  for (const Section& s : SectionOrder()) {
    std::string body = b.section(s);
    // A section that is blank after trimming is left out, heading included, so it is absent after
    // a round trip.
    if (body.empty()) continue;
    out += "\n## " + s + "\n\n" + escapeBody(body) + "\n";
  }
  return out;
}

base::Result<Baton> Parse(std::string_view input) {
  std::string text(input);
  // The search resumes at the line feed just written, which cannot itself start another pair.
  for (size_t p = 0; (p = text.find("\r\n", p)) != std::string::npos;) text.replace(p, 2, "\n");
  text = scrub::CleanText(text);

  if (text.compare(0, 4, "---\n") != 0) {
    return base::Unexpected(base::Error::New("not a baton: no front matter"));
  }
  // Front matter with no field closes on the very next line; searching for a
  // closing line after it would take a "---" of the body for it.
  size_t end = text.compare(4, 4, "---\n") == 0 ? 3 : text.find("\n---\n", 4);
  if (end == std::string::npos) {
    return base::Unexpected(base::Error::New("not a baton: no front matter"));
  }
  // end is the line feed before the closing marker, and that marker with its line feeds takes five
  // characters. For "---\n---\n" end is 3, so the front matter is empty and the body starts at 8.
  const std::string front = end > 4 ? text.substr(4, end - 4) : std::string();
  const std::string body = text.substr(end + 5);

  Baton b;
  for (const std::string& line : base::Split(front, "\n")) {
    // Splits at the first colon only, so the colons inside a timestamp stay in the value.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = base::TrimSpace(std::string_view(line).substr(0, colon));
    const std::string value = oneLine(std::string_view(line).substr(colon + 1));
    if (key == "id") {
      b.ID = value;
    } else if (key == "cwd") {
      b.Cwd = value;
    } else if (key == "base") {
      b.BaseCommit = value;
    } else if (key == "pane") {
      b.FromPane = value;
    } else if (key == "agent") {
      b.FromAgent = value;
    } else if (key == "model") {
      b.FromModel = value;
    } else if (key == "branch") {
      b.Branch = value;
    } else if (key == "created") {
      auto t = base::ParseRFC3339(value);
      // An unreadable time becomes the zero time, which stands for unknown, and does not fail the
      // parse.
      b.Created = t ? t->UTC() : base::Time{};
    } else if (key == "derived") {
      for (const std::string& piece : base::Split(value, ",")) {
        std::string id = base::TrimSpace(piece);
        if (!id.empty()) b.Derived.push_back(std::move(id));
      }
    } else if (key == "redacted") {
      for (const std::string& piece : base::Split(value, ",")) {
        const std::string p = base::TrimSpace(piece);
        size_t eq = p.find('=');
        // A piece without a kind, such as "=3", or without a whole number, such as "api-key=two",
        // is skipped while its neighbours are kept.
        if (eq == std::string::npos || eq == 0) continue;
        int count = 0;
        if (!wholeNumber(p.substr(eq + 1), &count)) continue;
        b.Redactions.push_back(Redaction{p.substr(0, eq), count});
      }
    }
  }

  bool inSection = false;
  Section current;
  std::vector<std::string> lines;
  // Stores the lines gathered so far under the current heading. It does nothing before the first
  // heading, and a repeated heading overwrites the earlier body.
  auto finish = [&] {
    if (!inSection) return;
    b.Sections[current] = base::TrimSpace(unescapeBody(base::Join(lines, "\n")));
    lines.clear();
  };
  for (const std::string& line : base::Split(body, "\n")) {
    Section name;
    // Titles count only before the first section, where the last one wins. Inside a section the
    // same text is ordinary body.
    if (!inSection && line.compare(0, 8, "# Baton:") == 0) {
      b.Title = oneLine(std::string_view(line).substr(8));
    } else if (knownHeading(line, &name)) {
      finish();
      inSection = true;
      current = name;
    } else if (inSection) {
      // Reached by unknown headings too, which therefore stay in the body of the section they
      // follow. Text before the first section is dropped.
      lines.push_back(line);
    }
  }
  // No heading follows the last section, so it has to be stored here.
  finish();
  return b;
}

}  // namespace quillmoor::baton

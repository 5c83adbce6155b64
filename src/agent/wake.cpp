/*
 * Compares the last lines of a screen with a wake rule and answers whether a line may be typed.
 * compare folds case, looks for forbidden phrases, then climbs from the bottom past empty lines
 * and footers to the line that should be the prompt. WakeRule::Judge passes its answer on, except
 * that an ok from a rule not both tested and built-in becomes unknown.
 */
#include "agent/wake.h"

#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::agent {
namespace {

namespace utf8 = base::utf8;

// Dropping empty entries matters: an empty forbidden phrase would be found in every text and turn
// each answer into no.
std::vector<std::string> fold(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& s : list) {
    std::string f = utf8::ToLower(base::TrimSpace(s));
    if (!f.empty()) out.push_back(std::move(f));
  }
  return out;
}

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool isBoxSide(char32_t r) { return r == U'│' || r == U'┃' || r == U'║'; }

// Trims the box sides │ ┃ ║ (and the spaces around them) off a line.
std::string_view unbox(std::string_view s) {
  s = trimSpaces(s);
  while (!s.empty()) {
    size_t n = 0;
    char32_t r = utf8::Decode(s, &n);
    if (!isBoxSide(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Box sides are three bytes each in UTF-8.
    if (s.size() < 3) break;
    size_t n = 0;
    // Decode reads forwards, so the end is tested by decoding the last three bytes. A length other
    // than 3 means that they are not one whole character.
    char32_t r = utf8::Decode(s.substr(s.size() - 3), &n);
    if (n != 3 || !isBoxSide(r)) break;
    s.remove_suffix(3);
  }
  return trimSpaces(s);
}

// Only spaces and box-drawing characters, with at least one of the latter.
bool isBorder(std::string_view s) {
  bool box = false;
  while (!s.empty()) {
    size_t n = 0;
    char32_t r = utf8::Decode(s, &n);
    s.remove_prefix(n);
    if (r == ' ') continue;
    if (r >= 0x2500 && r <= 0x257F && n == 3) {
      box = true;
      continue;
    }
    return false;
  }
  return box;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  for (const std::string& x : list) {
    if (x == s) return true;
  }
  return false;
}

WakeJudgement compare(const WakeRule& rule, const std::vector<std::string>& lines) {
  const WakeJudgement no{WakeVerdict::kNo, ""};
  std::vector<std::string> prompts = fold(rule.Prompts);
  // The default judgement is unknown: a rule without prompts has nothing to compare with.
  if (prompts.empty()) return {};

  std::vector<std::string> lower;
  lower.reserve(lines.size());
  bool all_blank = true;
  for (const std::string& l : lines) {
    lower.push_back(utf8::ToLower(l));
    if (!isBlank(l)) all_blank = false;
  }
  if (all_blank) return no;

  // Forbidden phrases match across line ends, on text with white space collapsed.
  std::string joined = base::Join(base::Fields(base::Join(lower, " ")), " ");
  for (const std::string& phrase : fold(rule.Forbid)) {
    if (joined.find(phrase) != std::string::npos) return no;
  }

  std::vector<std::string> footers = fold(rule.Footers);
  bool footer_seen = false;
  int cand = -1;
  // The index is signed so that the loop can end below zero; cand stays -1 when only empty lines
  // and footers are found.
  for (int i = static_cast<int>(lower.size()) - 1; i >= 0; --i) {
    std::string_view u = unbox(lower[i]);
    // A line holding nothing but box sides and spaces counts as empty too.
    if (u.empty()) continue;
    if (contains(footers, u)) {
      footer_seen = true;
      continue;
    }
    cand = i;
    break;
  }
  if (cand < 0) return no;
  if (rule.RequireFooter && !footer_seen) return no;

  if (rule.Boxed) {
    if (!isBorder(lower[cand]) || cand < 2 || !isBorder(lower[cand - 2])) return no;
    cand -= 1;
  }
  if (!contains(prompts, unbox(lower[cand]))) return no;
  if (rule.StatusLine) {
    if (cand < 2 || isBlank(lower[cand - 1]) || !isBlank(lower[cand - 2])) return no;
  }
  // Taken from lines, not lower, so the prompt keeps its case; both lists share the same indices.
  return {WakeVerdict::kOk, base::TrimSpace(lines[cand])};
}

}  // namespace

std::string_view String(WakeVerdict v) {
  switch (v) {
    case WakeVerdict::kNo:
      return "no";
    case WakeVerdict::kOk:
      return "ok";
    default:
      return "unknown";
  }
}

WakeJudgement WakeRule::Judge(const std::vector<std::string>& lines) const {
  WakeJudgement j = compare(*this, lines);
  // Only a rule tried against its agent and shipped unedited may let a line be typed.
  if (j.Verdict == WakeVerdict::kOk && !(Tested && Source == kWakeSourceBuiltin)) return {};
  return j;
}

WakeJudgement Judge(const WakeRule* rule, const std::vector<std::string>& lines) {
  if (rule == nullptr) return {};
  return rule->Judge(lines);
}

bool sameShape(const WakeRule* a, const WakeRule* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Version == b->Version && a->Boxed == b->Boxed && a->RequireFooter == b->RequireFooter &&
         a->StatusLine == b->StatusLine && a->Prompts == b->Prompts && a->Footers == b->Footers &&
         a->Forbid == b->Forbid;
}

}  // namespace quillmoor::agent

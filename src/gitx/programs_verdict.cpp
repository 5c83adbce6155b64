// The verdict on a scan: what the user must see before git runs, the IDs
// that may be remembered as accepted, and the warning's text.
#include <algorithm>
#include <set>

#include "base/text.h"
#include "base/utf8.h"
#include "gitx/programs.h"

namespace quillmoor::gitx {

// Programs with Machine set are included, though a first verdict leaves them out of its items:
// Judge checks them against the accepted list later and would report them as new. The unscannable
// kind is left out because Judge reports it whatever the list says.
std::vector<std::string> Report::AcceptableIDs() const {
  std::vector<std::string> ids;
  for (const Program& p : Programs) {
    if (p.Kind != "unscannable") ids.push_back(p.ID());
  }
  // Sorted so the same programs found in another order give the same list.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A missing list and an empty one differ: without a list this is a first look, while an empty list
// accepts nothing, so each program becomes an item, those with Machine set too.
Verdict Judge(const Report& report, const std::optional<std::vector<std::string>>& accepted) {
  Verdict v;
  if (accepted) {
    std::set<std::string> ok(accepted->begin(), accepted->end());
    for (const Program& p : report.Programs) {
      if (p.Kind == "unscannable" || !ok.count(p.ID())) v.Items.push_back(p);
    }
  } else {
    v.First = true;
    for (const Program& p : report.Programs) {
      if (!p.Machine) v.Items.push_back(p);
    }
  }
  // Taken after the filtering, so a first look that finds only Machine programs gives no warning.
  v.Warn = !v.Items.empty();
  // The order decides what the user sees, because Lines shows only the first 20 items. Machine
  // programs go last and an empty Submodule comes before named ones. Kinds run backwards through
  // the alphabet, so "unscannable", "unreadable" and "setting" come ahead of "limit" and "hook".
  std::stable_sort(v.Items.begin(), v.Items.end(), [](const Program& a, const Program& b) {
    if (a.Machine != b.Machine) return !a.Machine;
    if (a.Submodule != b.Submodule) return a.Submodule < b.Submodule;
    if (a.Kind != b.Kind) return a.Kind > b.Kind;
    return a.Name < b.Name;
  });
  return v;
}

namespace {

// Whether p only names where a remote is: a program behind it runs only when
// git talks to that remote.
bool remoteAddressOnly(const Program& p) {
  auto ends = [](const std::string& s, std::string_view e) { return base::HasSuffix(s, e); };
  auto starts = [](const std::string& s, std::string_view x) { return base::HasPrefix(s, x); };
  const std::string& k = p.Name;
  // With these endings remote.origin.url matches but remote.origin.uploadpack does not, so the
  // latter stops both reads and checkouts.
  return p.Kind == "setting" &&
         ((starts(k, "remote.") && (ends(k, ".url") || ends(k, ".pushurl"))) ||
          k == "remote.pushdefault" ||
          (starts(k, "branch.") && (ends(k, ".remote") || ends(k, ".pushremote"))) ||
          (starts(k, "url.") && (ends(k, ".insteadof") || ends(k, ".pushinsteadof"))));
}

// Whether p is the folder of hooks: the runner turns hooks off for every
// read, so whatever it names never runs in one. (A credential helper or an
// ssh command is no such setting: a read of a partial clone fetches the
// files it lacks, and those run then.)
bool neverInARead(const Program& p) { return p.Kind == "setting" && p.Name == "core.hookspath"; }

}  // namespace

// No items means true. Kinds such as "limit" or "unreadable" are neither hooks nor settings, so
// they end in false.
bool ReadsMayRun(const Verdict& v) {
  for (const Program& p : v.Items) {
    if (p.Kind == "hook" || neverInARead(p)) continue;
    if (!remoteAddressOnly(p)) return false;
  }
  return true;
}

bool CheckoutMayRun(const Verdict& v) {
  for (const Program& p : v.Items) {
    // A checkout can set off these three hooks, as it switches HEAD, updates refs and writes the
    // index; other hooks are passed over. Unlike in ReadsMayRun, core.hookspath is not excused
    // here, since it may supply one of the three.
    if (p.Kind == "hook" && p.Name != "post-checkout" && p.Name != "reference-transaction" &&
        p.Name != "post-index-change") {
      continue;
    }
    if (p.Kind == "hook" || !remoteAddressOnly(p)) return false;
  }
  return true;
}

namespace {

// Control characters could break the line or drive a terminal, and the direction marks could
// reorder the text shown.
bool droppedFromLine(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::string cleanField(std::string_view text, size_t n) {
  std::string out;
  size_t kept = 0;
  while (!text.empty()) {
    size_t size = 1;
    // Each pass must consume at least one byte, or the loop would not end.
    char32_t r = base::utf8::Decode(text, &size);
    text.remove_prefix(size);
    if (droppedFromLine(r)) continue;
    // Tested only once another character is due to be kept, so with n = 3 "abc" and "abc\n" both
    // stay "abc" while "abcd" becomes "abc…".
    if (kept == n) {
      out += "…";
      break;
    }
    base::utf8::Append(out, r);
    ++kept;
  }
  return out;
}

std::string Program::Line() const {
  std::string line;
  if (Kind == "hook") {
    line = "hook " + cleanField(Name, 60) + " (in " + cleanField(Where, 200) + ")";
  } else if (Kind == "limit") {
    line = "more than Quillmoor looks through: " + cleanField(Value, 160) + " (in " +
           cleanField(Where, 200) + ")";
  } else if (Kind == "unreadable") {
    line =
        "something Quillmoor could not read, which git may still run: " + cleanField(Where, 200) +
        " (" + cleanField(Value, 160) + ")";
  } else if (Kind == "unscannable") {
    line =
        "Quillmoor could not finish reading this repository, so git may run something it did "
        "not see: " +
        cleanField(Value, 160) + " (" + cleanField(Where, 200) + ")";
  } else {
    line = cleanField(Name, 80) + " = " + cleanField(Value, 160) + " (in " +
           cleanField(Where, 200) + ")";
  }
  if (!Submodule.empty()) line += ", submodule " + cleanField(Submodule, 80);
  return line;
}

// 25 items give 20 lines and then "and 5 more".
std::vector<std::string> Verdict::Lines() const {
  constexpr size_t kShown = 20;
  std::vector<std::string> lines;
  for (size_t i = 0; i < Items.size() && i < kShown; ++i) lines.push_back(Items[i].Line());
  if (Items.size() > kShown) {
    lines.push_back("and " + std::to_string(Items.size() - kShown) + " more");
  }
  return lines;
}

// The text ends in a colon, so a list must follow it, as Warning arranges.
std::string Verdict::Intro(const std::string& action) const {
  std::string first =
      First ? "This repository's git configuration or hooks make git run a program, and "
              "Quillmoor has not asked you about them before. "
            : "This repository's git configuration or hooks were changed to run a program since "
              "you last accepted them. ";
  return first + "Quillmoor is about to run git " + action +
         ". If you or your tools set these up, continue. If you did not, an agent may have "
         "written them: look at the files named before you go on. It would run:";
}

std::string Verdict::Warning(const std::string& action) const {
  std::string text = Intro(action);
  for (const std::string& l : Lines()) text += "\n- " + l;
  return text;
}

}  // namespace quillmoor::gitx

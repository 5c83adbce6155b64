// The "Commands and tests run" section and its strict form.
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "baton/build.h"
#include "record/redact.h"

namespace quillmoor::baton {

namespace {

// Subcommand words the strict form keeps after a program's name.
bool subcommandWord(std::string_view w) {
  // The std::less<> comparator lets count look up a string_view without first building a
  // std::string.
  static const std::set<std::string, std::less<>> words = {
      "add",      "build", "check",   "checkout", "commit", "diff",   "fetch", "fmt",
      "generate", "get",   "install", "lint",     "list",   "log",    "merge", "mod",
      "pull",     "push",  "rebase",  "run",      "show",   "status", "test",  "vet"};
  return words.count(w) > 0;
}

// The marks of secrets whose kind the strict form does not even name.
const re2::RE2& strictMarkRe() {
  // Built on the first call and never deleted, so that no destructor runs on it at program exit.
  static const re2::RE2* re = [] {
    std::vector<std::string> kinds = {"private-key", "bearer-token", "url-credential",
                                      "secret-value"};
    for (const auto& k : record::Kinds()) {
      // A kind that record::Kinds() repeats from the list above is added once only.
      if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
    }
    std::string pattern = "\\[REDACTED: (?:";
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (i) pattern += "|";
      pattern += re2::RE2::QuoteMeta(kinds[i]);
    }
    pattern += ")\\]";
    return new re2::RE2(pattern);
  }();
  return *re;
}

const re2::RE2& assignmentRe() {
  static const re2::RE2 re("^[A-Za-z_][A-Za-z0-9_]*=");
  return re;
}

// The name must open the word, so "FOO=1" counts, while "--x=y" and the quoted "'A=1'" do not.
bool isAssignment(const std::string& w) { return re2::RE2::PartialMatch(w, assignmentRe()); }

std::string commandBaseName(std::string_view w) {
  // Both separators count, so "C:\tools\deploy.exe" gives "deploy.exe".
  size_t p = w.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? w : w.substr(p + 1));
}

// A backquote inside a command would close the code span of its list line early, and the pattern
// in Harden reads up to the first closing one.
std::string replaceBackquotes(std::string s) {
  std::replace(s.begin(), s.end(), '`', '\'');
  return s;
}

// The commands that share one shown line. cmd is the newest of them, with Text replaced by that
// line, and latest is its position in the input.
struct row {
  Command cmd;
  int count = 0;
  size_t latest = 0;
};

}  // namespace

// Quotes and backslashes stay in the words, so callers apply unquote themselves. Operators split
// words but leave no trace: "a|b;c" gives a, b, c. A newline does not split.
std::vector<std::string> shellWords(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(std::move(cur));
    cur.clear();
  };
  char quote = 0;  // '"', '\'' or 'A' for $'...'
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const char c = s[i];
    if (quote == 0) {
      if (c == ' ' || c == '\t') {
        flush();
      } else if (c == '(' || c == ')' || c == ';' || c == '|' || c == '&' || c == '{' || c == '}' ||
                 c == '`') {
        flush();
      } else if (c == '$' && i + 1 < n && s[i + 1] == '(') {
        // Both characters are skipped, or "$" would be left behind as a word: "echo $(date) x"
        // gives echo, date, x.
        flush();
        i += 2;
        continue;
      } else if (c == '$' && i + 1 < n && s[i + 1] == '\'') {
        cur += "$'";
        quote = 'A';
        i += 2;
        continue;
      } else if (c == '"' || c == '\'') {
        cur.push_back(c);
        quote = c;
      } else if (c == '\\' && i + 1 < n) {
        cur.push_back(c);
        cur.push_back(s[i + 1]);
        i += 2;
        continue;
      } else {
        cur.push_back(c);
      }
      ++i;
      continue;
    }
    // Here a backslash hides the next character, so an escaped quote does not close the word.
    // Plain single quotes fall through, since a backslash means nothing in them.
    if ((quote == '"' || quote == 'A') && c == '\\' && i + 1 < n) {
      cur.push_back(c);
      cur.push_back(s[i + 1]);
      i += 2;
      continue;
    }
    cur.push_back(c);
    if (c == (quote == 'A' ? '\'' : quote)) quote = 0;
    ++i;
  }
  // An unclosed quote runs to the end of the text and its rest becomes one last word.
  flush();
  return words;
}

// Drops every quote character, not just an outer pair, and leaves backslashes in place.
std::string unquote(std::string_view w) {
  std::string out;
  for (char c : w) {
    if (c != '"' && c != '\'') out.push_back(c);
  }
  return out;
}

std::vector<std::string> dropAssignments(std::vector<std::string> words) {
  size_t i = 0;
  while (i < words.size() && isAssignment(words[i])) ++i;
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
  return words;
}

// Takes the words after "env" and returns the command that env would run, skipping its options and
// leading assignments. An option whose value is missing gives an empty list.
std::vector<std::string> envArguments(std::vector<std::string> words) {
  // The callers do not advance i afterwards, so the inserted words are read as arguments of env in
  // their turn: -S 'A=1 make' still has its assignment skipped.
  auto splice = [&](size_t at, size_t count, std::vector<std::string> with) {
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(at),
                words.begin() + static_cast<std::ptrdiff_t>(at + count));
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), with.begin(), with.end());
  };
  size_t i = 0;
  while (i < words.size()) {
    const std::string& w = words[i];
    // A copy, since splice moves the elements that w refers to.
    const std::string u = unquote(w);
    if (isAssignment(w)) {
      ++i;
    } else if (u == "-S" || u == "--split-string") {
      if (i + 1 >= words.size()) return {};
      splice(i, 2, shellWords(unquote(words[i + 1])));
    } else if (u.starts_with("--split-string=")) {
      splice(i, 1, shellWords(std::string_view(u).substr(15)));
    } else if (u.starts_with("-S") && u.size() > 2) {
      splice(i, 1, shellWords(std::string_view(u).substr(2)));
    } else if (u == "-u" || u == "--unset" || u == "-C" || u == "--chdir" || u == "-a" ||
               u == "--argv0") {
      if (i + 1 >= words.size()) return {};
      i += 2;
    } else if (u == "--") {
      // Assignments may still follow "--"; the next round in Strictly drops them.
      return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                      words.end());
    } else if (u.starts_with("-")) {
      ++i;
    } else {
      break;
    }
  }
  return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
}

std::string Strictly(std::string_view line) {
  std::string text(line);
  // This comes before the split because a mark contains a space and would fall into two words. A
  // kind outside the pattern does just that: "[REDACTED: known-secret] run" ends as "[REDACTED:
  // ...".
  re2::RE2::GlobalReplace(&text, strictMarkRe(), "[redacted]");
  std::vector<std::string> words = shellWords(text);
  // An env may start another env, so unwrapping repeats, at most eight times. "FOO=1 env -u HOME
  // make all" loses FOO=1, then the env part, and leaves make, all.
  for (int round = 0; round < 8; ++round) {
    words = dropAssignments(std::move(words));
    if (words.empty() || commandBaseName(unquote(words[0])) != "env") break;
    words = envArguments(std::vector<std::string>(words.begin() + 1, words.end()));
  }
  if (words.empty()) return "";
  std::string out = commandBaseName(unquote(words[0]));
  size_t kept = 1;
  if (words.size() > 1) {
    std::string sub = unquote(words[1]);
    // Only the word right after the program is looked at, so "git -C x status" becomes "git ...".
    if (subcommandWord(sub)) {
      out += " " + sub;
      kept = 2;
    }
  }
  if (words.size() > kept) out += " ...";
  return out;
}

std::string commandLine(std::string_view text, bool strict, const ScrubFn& scrub) {
  if (strict) {
    const std::string t = base::TrimSpace(text);
    return scrub(Strictly(base::TrimSpace(std::string_view(t).substr(0, t.find('\n')))));
  }
  // Scrubbing sees the whole text before it is cut to a line and clipped, as a secret split by the
  // cut might no longer be recognised.
  const std::string t = base::TrimSpace(scrub(text));
  const size_t nl = t.find('\n');
  std::string out = record::Clip(base::TrimSpace(std::string_view(t).substr(0, nl)), 200);
  if (nl != std::string::npos) out += " ...";
  return out;
}

// Rows are folded by the line shown, not by the raw text: in strict form "go test ./a" and "go
// test ./b" are one row that ran twice.
std::string commandsSection(const std::vector<Command>& cmds, bool strict, const ScrubFn& scrub) {
  if (cmds.empty()) return "No commands recorded.";
  std::vector<row> rows;
  std::map<std::string, size_t> byLine;
  for (size_t i = 0; i < cmds.size(); ++i) {
    std::string line = commandLine(cmds[i].Text, strict, scrub);
    // The index is stored only for a new line, and the push_back that follows makes it valid.
    auto [it, added] = byLine.emplace(line, rows.size());
    if (added) rows.push_back(row{});
    row& r = rows[it->second];
    // The newest run overwrites the earlier ones, so a command that failed and then passed counts
    // as "ok".
    r.cmd = cmds[i];
    r.cmd.Text = std::move(line);
    ++r.count;
    r.latest = i;
  }
  // Orders rows by their last run instead of their first. The indexes in byLine no longer hold
  // after this.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const row& a, const row& b) { return a.latest < b.latest; });

  std::vector<bool> chosen(rows.size(), false);
  size_t shown = 0;
  for (size_t k = rows.size(); k > 0 && shown < 15; --k, ++shown) chosen[k - 1] = true;
  int failures = 0;
  // Looks through the rows not yet chosen, newest first. With 30 rows of which the oldest 12
  // failed, rows 15 to 29 are chosen above and 11 down to 2 here, leaving 5 hidden.
  for (size_t k = rows.size(); k > 0 && failures < 10; --k) {
    if (chosen[k - 1] || rows[k - 1].cmd.Outcome != "failed") continue;
    chosen[k - 1] = true;
    ++failures;
    ++shown;
  }

  std::string out;
  for (size_t k = 0; k < rows.size(); ++k) {
    if (!chosen[k]) continue;
    const row& r = rows[k];
    out += "- `" + replaceBackquotes(r.cmd.Text) + "`";
    std::vector<std::string> notes;
    if (r.count > 1) notes.push_back("run " + std::to_string(r.count) + " times, last:");
    if (r.cmd.Outcome == "failed") {
      notes.push_back("FAILED");
    } else if (r.cmd.Outcome == "interrupted") {
      notes.push_back("interrupted by the user");
    } else if (r.cmd.Outcome == "ok" && r.count > 1) {
      notes.push_back("ok");
    }
    if (!notes.empty()) out += " - " + base::Join(notes, " ");
    if (r.cmd.Outcome == "failed" && !r.cmd.Detail.empty() && !strict) {
      out += ": " + record::Clip(scrub(r.cmd.Detail), 120);
    }
    out += "\n";
  }
  // Counts folded rows, not single runs.
  const size_t hidden = rows.size() - shown;
  if (hidden > 0) {
    out += "- ... and " + std::to_string(hidden) + " older " +
           (hidden == 1 ? "command" : "commands") + "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Baton Harden(const Baton& b) {
  const std::string body = b.section(kCommandsRun);
  if (body.empty()) return b;
  static const re2::RE2 lineRe("- `([^`]*)`(.*)");
  std::vector<std::string> kept;
  for (const std::string& line : base::Split(body, "\n")) {
    std::string cmd, notes;
    // Lines of another shape, such as "- ... and 4 older commands", are dropped.
    if (!re2::RE2::FullMatch(line, lineRe, &cmd, &notes)) continue;
    // The search for ": " starts at FAILED, so "run 2 times, last:" before it survives and the
    // failure output after it goes.
    if (size_t failed = notes.find("FAILED"); failed != std::string::npos) {
      if (size_t cut = notes.find(": ", failed); cut != std::string::npos) notes.resize(cut);
    }
    kept.push_back("- `" + Strictly(cmd) + "`" + notes);
  }
  if (kept.empty()) return b.Set(kCommandsRun, "No commands recorded.");
  return b.Set(kCommandsRun, base::Join(kept, "\n"));
}

}  // namespace quillmoor::baton

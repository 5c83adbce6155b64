/*
 * Builds a baton from what is known about a pane: its details, the agent's activity and the state
 * of its git checkout. Activity is gathered either event by event through ActivityBuilder or in
 * one go from transcript entries, and ReadGit collects the repository facts. Build then clips and
 * scrubs the free text, fills each section, and passes the finished baton through the same scrub
 * document once more. Missing data does not fail the build: it becomes a placeholder, an
 * explanatory note or an absent section.
 */
#include "baton/build.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "gitx/queries.h"
#include "gitx/status.h"
#include "gitx/worktree.h"
#include "record/redact.h"

namespace quillmoor::baton {

namespace {

using session::transcript::ExportEvent;
using session::transcript::ExportKind;

constexpr size_t kPromptLimit = 5;
// Raw text is cut to these byte limits before scrubbing, while the shorter cuts of 1500 for the
// goal and 3000 for the reply come after it. A secret lying across one of those later cuts is thus
// still whole when the scrubber sees it.
constexpr size_t kPromptBytes = 2524;
constexpr size_t kRefLimit = 50;
constexpr size_t kReplyBytes = 4024;
constexpr size_t kCommandBytes = 32768;
// When 4000 commands are held, the oldest go until 2000 remain. The index is therefore rewritten
// once in 2000 additions, not on each one.
constexpr size_t kCommandsHeld = 4000;
constexpr size_t kCommandsKept = 2000;
constexpr size_t kListedBytes = 4096;
constexpr size_t kFilesShown = 60;

// Build looks for this mark in the scrubbed goal, so the text must stay the same as what the
// scrubber writes.
const std::string kTooLarge = "[REDACTED: too-large-to-scrub]";

// The opening of a baton fence at the start of a prompt, and the id it names.
bool batonReference(std::string_view prompt, std::string* id) {
  // Anchored to the start, so a fence quoted further into a prompt is not a reference. The id may
  // be any run of lower-case letters, digits and hyphens, which is looser than ValidID.
  static const re2::RE2 re("^\\s*<baton id=\"([0-9a-z-]+)\"");
  return re2::RE2::PartialMatch(re2::StringPiece(prompt.data(), prompt.size()), re, id);
}

bool shellTool(std::string_view name) {
  const std::string n = base::ToLowerASCII(name);
  return n == "bash" || n == "powershell" || n == "shell" || n == "run_command";
}

bool containsText(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string plural(int64_t n, const std::string& word) { return n == 1 ? word : word + "s"; }

// "1a2b3c4 (feature, 2 commits ahead of origin/main)"
std::string baseLine(const GitFacts& g) {
  // Without a head commit there is nothing to describe, and the empty result makes standing leave
  // out its sentence about the checkout.
  if (g.Head.empty()) return "";
  std::vector<std::string> parts;
  if (!g.Branch.empty()) parts.push_back(g.Branch);
  if (!g.Base.empty() && g.Ahead > 0) {
    parts.push_back(std::to_string(g.Ahead) + " " + plural(g.Ahead, "commit") + " ahead of " +
                    g.Base);
  }
  if (parts.empty()) return g.Head;
  return g.Head + " (" + base::Join(parts, ", ") + ")";
}

std::string titleOf(const std::string& goal, const std::string& paneName) {
  if (goal == kNotFilled || firstLine(goal).empty()) {
    return paneName.empty() ? "Untitled handoff" : paneName;
  }
  std::string line = firstLine(goal);
  // Counts and cuts in runes, not bytes, so a multi-byte character is not split. The three dots
  // come on top of the 60.
  if (base::utf8::RuneCount(line) > 60) return std::string(base::utf8::CutRunes(line, 60)) + "...";
  return line;
}

std::string standing(const std::string& reply, const GitFacts& g) {
  std::string out;
  const std::string line = baseLine(g);
  if (!line.empty()) {
    out += "The checkout was at " + line;
    if (!g.Uncommitted.empty()) {
      const auto n = static_cast<int64_t>(g.Uncommitted.size());
      out += ", with " + std::to_string(n) + " " + plural(n, "file") + " uncommitted";
    }
    out += ".\n\n";
  }
  const std::string trimmed = base::TrimSpace(reply);
  if (trimmed.empty()) return out + "The conversation had no reply from the agent to quote.";
  std::vector<std::string> quoted;
  for (const std::string& l : base::Split(record::Clip(trimmed, 3000), "\n")) {
    // A blank line becomes a bare ">", which keeps the reply one Markdown quote. The prefix also
    // means that no line of the reply can read as a section heading.
    std::string q = "> " + l;
    while (!q.empty() && q.back() == ' ') q.pop_back();
    quoted.push_back(std::move(q));
  }
  return out + "The last thing the agent said:\n\n" + base::Join(quoted, "\n");
}

std::string fileLine(const std::string& label, const gitx::FileChange& f) {
  std::string path = f.Path;
  // A backtick in the name would end the code span early. Only the displayed copy is changed; the
  // secret-file test below still gets the real path.
  std::replace(path.begin(), path.end(), '`', '\'');
  std::vector<std::string> parts;
  if (!label.empty()) parts.push_back(label);
  if (f.Added > 0 || f.Removed > 0) {
    parts.push_back("+" + std::to_string(f.Added) + " -" + std::to_string(f.Removed));
  }
  if (secretFile(f.Path)) parts.push_back("secret file, contents not carried");
  std::string out = "`" + path + "`";
  if (!parts.empty()) out += " (" + base::Join(parts, ", ") + ")";
  return out;
}

void fileGroup(std::string& out, const std::string& title,
               const std::vector<gitx::FileChange>& files, bool labels) {
  if (files.empty()) return;
  if (!out.empty()) out += "\n";
  out += title + "\n\n";
  for (size_t i = 0; i < files.size() && i < kFilesShown; ++i) {
    out += "- " + fileLine(labels ? files[i].Label : "", files[i]) + "\n";
  }
  // With 75 files, 60 are listed and the last line says 15 more.
  if (files.size() > kFilesShown) {
    out += "- ... and " + std::to_string(files.size() - kFilesShown) + " more\n";
  }
}

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string filesSection(const GitFacts& g) {
  std::string out;
  if (!g.Base.empty())
    fileGroup(out, "Committed on this branch since " + g.Base + ":", g.Committed, false);
  fileGroup(out, "Uncommitted:", g.Uncommitted, true);
  // Nothing was listed, either because git could not be read, in which case the note says why, or
  // because nothing differs.
  if (out.empty()) {
    return g.Note.empty() ? "No files differ from the base." : "Not available: " + g.Note + ".";
  }
  return trimTrailingNewlines(out);
}

std::string notInCheckout(const GitFacts& g) {
  // The empty result tells Build to leave this section out altogether.
  if (g.Uncommitted.empty()) return "";
  std::string out =
      "These changes were uncommitted in the source checkout when this was made. An agent "
      "working in another checkout or a new worktree does not have them:\n\n";
  for (size_t i = 0; i < g.Uncommitted.size() && i < kFilesShown; ++i) {
    std::string path = g.Uncommitted[i].Path;
    std::replace(path.begin(), path.end(), '`', '\'');
    out += "- `" + path + "`\n";
  }
  if (g.Uncommitted.size() > kFilesShown) {
    out += "- ... and " + std::to_string(g.Uncommitted.size() - kFilesShown) + " more\n";
  }
  return trimTrailingNewlines(out);
}

}  // namespace

std::string clipRaw(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return std::string(s.substr(0, i));
}

std::string firstLine(std::string_view s) {
  for (const std::string& line : base::Split(s, "\n")) {
    std::string t = base::TrimSpace(line);
    if (!t.empty()) return record::Clip(t, 4096);
  }
  return "";
}

bool secretFile(std::string_view path) {
  static const re2::RE2 re(
      "(?i)(?:[A-Za-z]:)?[~./\\\\\\w\\-]*(?:\\bid_(?:rsa|dsa|ecdsa|ed25519)\\b|\\.(?:pem|key|p12|"
      "pfx|jks)\\b)");
  // Only the last path component counts, so a folder called ".env" does not mark the files in it.
  // The prefix test also covers names such as ".env.local", and the pattern may match in mid-name,
  // as in "server.key.bak".
  const std::string name = base::ToLowerASCII(base::BaseName(path));
  if (name.starts_with(".env")) return true;
  return re2::RE2::PartialMatch(name, re);
}

// ---- Activity ----

void ActivityBuilder::dropOldest() {
  // Needs more than kCommandsKept commands, since the unsigned subtraction would wrap with fewer.
  // Add calls it only at kCommandsHeld.
  const size_t drop = a_.Commands.size() - kCommandsKept;
  a_.Commands.erase(a_.Commands.begin(), a_.Commands.begin() + static_cast<std::ptrdiff_t>(drop));
  for (auto it = index_.begin(); it != index_.end();) {
    // Positions shift down with the erased front: with 2000 dropped, 2500 becomes 500. Entries for
    // dropped commands are removed, so a late result for one is ignored and cannot land on another
    // command.
    if (it->second < drop) {
      it = index_.erase(it);
    } else {
      it->second -= drop;
      ++it;
    }
  }
}

void ActivityBuilder::Add(const ExportEvent& e) {
  switch (e.Kind) {
    case ExportKind::ExportPrompt: {
      std::string text = base::TrimSpace(e.Text);
      if (text.empty()) return;
      std::string id;
      if (batonReference(text, &id)) {
        // A prompt that opens with a fence is a handoff from another baton, so its id is kept as a
        // parent and its text is never taken as a prompt, even when the list is full.
        if (!containsText(a_.Refs, id) && a_.Refs.size() < kRefLimit) a_.Refs.push_back(id);
        return;
      }
      if (a_.Prompts.size() < kPromptLimit) a_.Prompts.push_back(clipRaw(text, kPromptBytes));
      return;
    }
    case ExportKind::ExportAssistant: {
      std::string text = base::TrimSpace(e.Text);
      // Overwritten by each non-empty reply, so the latest one remains.
      if (!text.empty()) a_.LastReply = clipRaw(text, kReplyBytes);
      return;
    }
    case ExportKind::ExportToolCall: {
      if (!shellTool(e.Tool)) return;
      auto input = base::Parse(e.Input);
      if (!input || !input->is_object()) return;
      const base::Json* cmd = base::Find(*input, "command");
      if (!cmd || !cmd->is_string()) return;
      const std::string text = cmd->get<std::string>();
      if (base::TrimSpace(text).empty()) return;
      // Must come before the position is taken on the next line, because trimming changes the
      // size. The position is then the slot that push_back fills.
      if (a_.Commands.size() >= kCommandsHeld) dropOldest();
      index_[e.ToolUseID] = a_.Commands.size();
      a_.Commands.push_back(Command{clipRaw(text, kCommandBytes), "", ""});
      return;
    }
    case ExportKind::ExportToolResult: {
      auto it = index_.find(e.ToolUseID);
      // Results of tools that are not shells end here, as their calls were never indexed.
      if (it == index_.end()) return;
      Command& c = a_.Commands[it->second];
      // Tested first, so a command that is both interrupted and marked as an error counts as
      // interrupted.
      if (e.Interrupted) {
        c.Outcome = "interrupted";
      } else if (e.IsError) {
        c.Outcome = "failed";
        c.Detail = firstLine(e.Output);
      } else {
        c.Outcome = "ok";
      }
      return;
    }
    default:
      return;
  }
}

// Does the builder's job for a transcript that is already parsed into entries. It neither clips
// the text nor pulls out fence references, so Build does both.
Activity ActivityFromEntries(const std::vector<session::transcript::Entry>& entries) {
  Activity a;
  for (const auto& e : entries) {
    if (e.Kind == "prompt") {
      std::string t = base::TrimSpace(e.Text);
      if (!t.empty()) a.Prompts.push_back(std::move(t));
    } else if (e.Kind == "reply") {
      std::string t = base::TrimSpace(e.Markdown);
      if (!t.empty()) a.LastReply = std::move(t);
    } else if (e.Kind == "tool" && shellTool(e.Name)) {
      std::string label = e.Label;
      // Takes the display prefix off to leave the command itself: "Ran go test" becomes "go test".
      if (label.size() > 3 && label.starts_with("Ran ")) label.erase(0, 4);
      label = base::TrimSpace(label);
      if (label.empty()) continue;
      Command c{std::move(label), "", ""};
      // Any other status leaves the outcome empty, as for a command whose result has not been
      // seen.
      if (e.Status == "ok") {
        c.Outcome = "ok";
      } else if (e.Status == "error") {
        c.Outcome = "failed";
        c.Detail = firstLine(e.Summary);
      }
      a.Commands.push_back(std::move(c));
    }
  }
  return a;
}

// ---- Git ----

GitFacts ReadGit(const std::string& folder) {
  GitFacts g;
  if (!gitx::Available()) {
    g.Note = "git is not installed, so no files or commits are listed";
    return g;
  }
  if (!gitx::Root(folder)) {
    g.Note = "the working directory is not a git repository, so no files or commits are listed";
    return g;
  }
  // If the status cannot be read, branch and head stay empty, and the text built from them is left
  // out.
  if (auto st = gitx::statusWithin(folder, std::chrono::seconds(20), {})) {
    g.Branch = st->Branch;
    g.Head = st->Head;
  }
  if (auto changes = gitx::Changes({}, folder, 1000)) g.Uncommitted = std::move(*changes);
  std::string baseRef = gitx::UpstreamOf(folder);
  if (baseRef.empty()) {
    for (const char* candidate : {"main", "master"}) {
      // A branch compared with itself shows no commits, so on main the search moves on to master.
      if (g.Branch == candidate) continue;
      if (gitx::BranchExists(folder, candidate)) {
        baseRef = candidate;
        break;
      }
    }
  }
  if (!baseRef.empty()) {
    gitx::SinceResult since = gitx::Since(folder, baseRef);
    // The base is recorded only when the comparison worked, so the baton never names a base it has
    // no figures for.
    if (!since.err) {
      g.Base = baseRef;
      g.Ahead = since.commits;
      g.Committed = std::move(since.files);
    }
  }
  return g;
}

// ---- Build ----

Baton Build(const BuildInput& in) {
  base::Clock& clock = in.Clock ? *in.Clock : base::RealClock();
  const base::Time t = in.Now.IsZero() ? base::Time::FromSys(clock.Now()) : in.Now;

  Baton b;
  b.ID = NewID(t);
  b.Created = t;
  b.FromPane = in.Pane.ID;
  b.FromAgent = in.Pane.Agent;
  b.FromModel = in.Pane.Model;
  b.Cwd = in.Pane.Cwd;
  b.Branch = !in.Git.Branch.empty() ? in.Git.Branch : in.Pane.Branch;
  b.Derived = in.Derived;
  b.BaseCommit = baseLine(in.Git);

  // The five seconds run from the clock's present time, not from in.Now, which the caller can set
  // to another moment.
  const scrub::Scrubber s = (in.Scrubber ? *in.Scrubber : scrub::Scrubber())
                                .WithDeadline(clock.Now() + std::chrono::seconds(5));
  // One document: a value masked in one part (a password on a command
  // line) is masked in every other (the reply that quotes it).
  scrub::Document doc(s);
  // Clipping first bounds the work, and cleaning comes before scrubbing so that the scrubber sees
  // the text as the baton will hold it.
  auto scrubbed = [&doc](std::string_view text, size_t limit) {
    return doc.Scrub(scrub::CleanText(clipRaw(text, limit))).Text;
  };

  for (const std::string& id : in.Activity.Refs) {
    if (!containsText(b.Derived, id)) b.Derived.push_back(id);
  }
  std::string firstPlain;
  bool havePlain = false;
  for (const std::string& p : in.Activity.Prompts) {
    std::string id;
    // Prompts taken from entries can still open with a fence. Such a prompt adds a parent, and the
    // first one without a fence becomes the fallback goal.
    if (batonReference(p, &id)) {
      if (!containsText(b.Derived, id)) b.Derived.push_back(id);
    } else if (!havePlain) {
      firstPlain = p;
      havePlain = true;
    }
  }

  std::string goal = base::TrimSpace(in.Pane.Task);
  // The pane's own task takes precedence, and the first plain prompt is used only when that is
  // blank.
  if (goal.empty()) goal = firstPlain;
  goal = scrubbed(goal, kPromptBytes);
  if (goal.empty()) goal = std::string(kNotFilled);
  b.Sections[Section(kGoal)] = record::Clip(goal, 1500);
  // If the goal was too large to scrub, its first line could be the mark itself, so the title is
  // made from the pane's name instead.
  if (goal.find(kTooLarge) != std::string::npos) {
    b.Title = "Baton from " + (in.Pane.Name.empty() ? std::string("a pane") : in.Pane.Name);
  } else {
    b.Title = titleOf(goal, in.Pane.Name);
  }

  b.Sections[Section(kWhereThingsStand)] =
      standing(scrubbed(in.Activity.LastReply, kReplyBytes), in.Git);
  b.Sections[Section(kFilesTouched)] = filesSection(in.Git);
  // The commands go through the same document as the goal and reply, so a value masked in one is
  // known to the others.
  b.Sections[Section(kCommandsRun)] =
      commandsSection(in.Activity.Commands, in.Strict,
                      [&](std::string_view text) { return scrubbed(text, kListedBytes); });
  if (std::string missing = notInCheckout(in.Git); !missing.empty()) {
    b.Sections[Section(kNotInCheckout)] = std::move(missing);
  }
  // Nothing gathered here can answer these three, so they get the placeholder.
  for (std::string_view name : {kDecisions, kOpenQuestions, kConstraints}) {
    b.Sections[Section(name)] = std::string(kNotFilled);
  }
  // Runs last, once the goal, reply and commands have all passed through the document: a value
  // first found in a command can then also be masked in the goal, which was written earlier.
  return doc.ScrubBaton(b);
}

}  // namespace quillmoor::baton

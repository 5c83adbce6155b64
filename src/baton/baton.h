// The baton: the handoff document that carries one agent's work to another.
// It names who made it and where, the git base it started from, and eight
// fixed sections of Markdown. Render writes its text form (the stored file,
// the text the user edits, the overflow copy, what `baton show` prints);
// Parse reads it back.
//
// The text form escapes section bodies so that nothing in them reads as one of
// the document's own headings, or opens or closes the <baton> fence an agent's
// first prompt wraps around it.
//
//   Baton b = Parse(text).value_or(Baton{});
//   Baton edited = b.Fork(base::Time::FromSysUTC(now)).Set(kGoal, "new goal");
//   std::string out = Render(edited);
//
// Batons are plain values: Set and Fork return new ones, so a baton handed to
// another thread or kept elsewhere never changes under its holder.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "scrub/scrub.h"

namespace quillmoor::baton {

// The name of one section.
using Section = std::string;

inline constexpr std::string_view kGoal = "Goal";
inline constexpr std::string_view kWhereThingsStand = "Where things stand";
inline constexpr std::string_view kDecisions = "Decisions and why";
inline constexpr std::string_view kFilesTouched = "Files touched";
inline constexpr std::string_view kCommandsRun = "Commands and tests run";
inline constexpr std::string_view kOpenQuestions = "Open questions";
inline constexpr std::string_view kConstraints = "Constraints";
inline constexpr std::string_view kNotInCheckout = "Not in your checkout";

// The eight sections in the order they are written, framed and recognised.
const std::vector<Section>& SectionOrder();

// How many secret marks of one kind a baton holds (the scrubber's own record).
using Redaction = scrub::Redaction;

struct Baton {
  std::string ID;
  std::string Title;
  std::string FromPane;
  std::string FromAgent;
  std::string FromModel;
  std::string Cwd;
  std::string Branch;
  // Short head commit, with branch and commits ahead of the base ref.
  std::string BaseCommit;
  base::Time Created;                // the zero time: unknown
  std::vector<std::string> Derived;  // parent batons, oldest first
  std::map<Section, std::string> Sections;
  std::vector<Redaction> Redactions;  // sorted by kind

  // A section's body without surrounding white space; "" when absent.
  std::string section(std::string_view name) const;
  // A copy with the section set to text as given (not trimmed).
  Baton Set(std::string_view name, std::string text) const;
  // A copy that is a new baton made at t and derived from this one.
  Baton Fork(const base::Time& t) const;
};

// A new id for a baton made at t: date and time in UTC and six random hex
// digits, e.g. 20260102-030405-a1b2c3.
std::string NewID(const base::Time& t);
// Whether id has exactly the form NewID gives.
bool ValidID(std::string_view id);

std::string Render(const Baton& b);
// Fails only when the text has no front matter ("not a baton: no front
// matter"); everything else is tolerated.
base::Result<Baton> Parse(std::string_view text);

// Orders redactions by kind, in byte order.
void SortRedactions(std::vector<Redaction>& r);

// The text form's own pieces, shared with framing.
// CleanText, then every run of white space made one space, ends trimmed.
std::string oneLine(std::string_view s);
// CleanText, then every baton tag or look-alike of one loses its bracket to "&lt;".
std::string escapeTags(std::string_view s);
// escapeTags, then a backslash before every line that reads as a section heading.
std::string escapeBody(std::string_view s);
// The way back from escapeBody.
std::string unescapeBody(std::string_view s);
// The section a line heads ("## " and its name, trailing blanks ignored).
bool knownHeading(std::string_view line, Section* name = nullptr);

}  // namespace quillmoor::baton

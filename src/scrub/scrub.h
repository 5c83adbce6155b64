// The secret scrubber: turns a text into one whose secrets read as marks that
// name their kind, "[REDACTED: " + kind + "]". It finds known values (a
// pane's keys and environment), provider key shapes, credentials on command
// lines and in configuration, high-entropy runs and keys wrapped over lines.
// Batons are scrubbed with it before they are stored, framed into an agent's
// first prompt or sent to another company's agent.
//
//   auto values = scrub::EnvValues(paneEnv);
//   auto more = scrub::EnvFileValues(paneDir, gitRoot);
//   values.insert(values.end(), more.begin(), more.end());
//   scrub::Scrubber s = scrub::NewScrubber(values).WithDeadline(now + 5s);
//   auto [text, redactions] = s.Scrub(scrub::CleanText(raw));
//
// Nothing here fails: every input gives a text, and invalid UTF-8 is taken
// byte by byte. A Scrubber never changes once made, so one may serve several
// threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmoor::scrub {

// Removes what a person does not see but a text may carry: terminal escape
// sequences, control characters (CR included; tab and LF stay), zero-width
// and direction characters, fillers, tag characters and stray joiners and
// variation selectors (those inside emoji and scripts that need them stay).
// Line and paragraph separators become LF; invalid bytes become U+FFFD.
// What it returns is what is stored and shown. Every text is passed through
// it before it is scrubbed.
std::string CleanText(std::string_view text);

// One kind of mark and how often it occurs. Lists of them hold each kind once,
// sorted by kind in byte order.
struct Redaction {
  std::string Kind;
  int Count = 0;
  bool operator==(const Redaction&) const = default;
};

struct Scrubbed {
  std::string Text;
  std::vector<Redaction> Redactions;
};

class Scrubber {
 public:
  using Time = std::chrono::system_clock::time_point;

  // A scrubber that knows no values and only runs the detectors.
  Scrubber() = default;

  // A copy that gives up on texts begun after t (the zero time: never).
  Scrubber WithDeadline(Time t) const;

  // The scrubbed text and how many marks of each kind the scrubbing wrote.
  // A text begun after the deadline becomes the single mark of kind
  // "too-large-to-scrub"; a text over 1 MiB loses its middle, marked
  // "\n[clipped]\n".
  Scrubbed Scrub(std::string_view text) const;

  // A scrubbed copy of a baton: its header fields (cut to 4,096 bytes on a
  // code-point boundary, and never given up on), each entry of Derived and
  // each section, every one passed through CleanText first; Redactions
  // recounted from every mark the scrubbed baton holds. B is the baton
  // record: texts ID, Title, FromPane, FromAgent, FromModel, Cwd, Branch,
  // BaseCommit; a list Derived; a map Sections; a list Redactions of
  // {Kind, Count}.
  template <class B>
  B ScrubBaton(const B& b) const;

  // The known values, trimmed, each at least 8 bytes, longest first.
  const std::vector<std::string>& exact() const { return exact_; }

 private:
  friend Scrubber NewScrubber(const std::vector<std::string>& values);
  friend class Document;

  // Scrub, adding to masked (when given) the bytes of the text that each
  // mark it wrote took the place of.
  Scrubbed scrubNoting(std::string_view text, std::vector<std::string>* masked) const;

  std::vector<std::string> exact_;
  bool oddValues_ = false;  // a known value holds an odd space
  Time deadline_{};
};

// A scrubber that also marks every occurrence of the given secret values as
// "known-secret" (as written, broken over lines, or spelled with look-alike
// spaces and hidden characters). Values shorter than 8 bytes once trimmed
// are ignored.
Scrubber NewScrubber(const std::vector<std::string>& values);

// The scrubbing of one document made of several texts (a baton's fields and
// sections and the task sent with it, or the lines of one recording): a
// value that any detector masks in one text is a known value for the rest
// of the document, so a password that a command line gives away is masked
// too where an agent's reply quotes it bare.
//
//   scrub::Document doc(scrubber);
//   std::string task = doc.Scrub(scrub::CleanText(raw)).Text;
//   Baton clean = doc.ScrubBaton(b);  // also masks what the task gave away
//   task = doc.Mask(task);            // and the task what the baton did
//
// Texts scrubbed before a value was learned get it masked by Mask. One
// document is used by one thread at a time.
class Document {
 public:
  explicit Document(Scrubber s) : s_(std::move(s)) {}

  // Scrub of the text, then Mask of what it gives; learns the values its
  // marks took the place of.
  Scrubbed Scrub(std::string_view text);
  // The text with every value learned so far masked as "known-secret"
  // (marks already in it kept whole); the count of marks written, when
  // given, grows by those it wrote.
  std::string Mask(std::string_view text, int* written = nullptr) const;

  // Scrubber::ScrubBaton with the values masked anywhere in the baton, or
  // learned earlier, masked everywhere in it.
  template <class B>
  B ScrubBaton(const B& b);

  // The values learned, in the order they were first masked.
  const std::vector<std::string>& learned() const { return learned_; }

 private:
  std::string scrubHeader(std::string_view field);
  std::string scrubSection(std::string_view text);
  void learn(const std::vector<std::string>& masked);

  Scrubber s_;
  std::vector<std::string> learned_;
};

// The texts of one document scrubbed one after another (Document::Scrub),
// as a function that keeps its document between calls: for layers below this
// one, such as recordings, that take a text filter. Copies share the
// document; calls must not overlap.
std::function<std::string(std::string_view)> DocumentFilter(Scrubber s);

// Every kind of mark the scrubber writes, so that a reader can count marks:
// "private-key", "bearer-token", "url-credential", "secret-value", the token
// shapes' kinds not already listed, then the scrubber's own kinds.
std::vector<std::string> MarkKinds();

// Every recognised mark in the texts, counted per kind.
std::vector<Redaction> CountKinds(const std::vector<std::string_view>& texts);

// The values of the secret-named variables of an environment ("NAME=value"
// entries), untrimmed, in order.
std::vector<std::string> EnvValues(const std::vector<std::string>& environ);
// EnvValues of this process's own environment.
std::vector<std::string> ProcessEnvValues();

// The top folder of the git working tree that holds a folder; nothing when
// there is none or git cannot tell.
using RootFinder = std::function<std::optional<std::string>(const std::string&)>;

// The values assigned in the .env files ("..env*", regular files of at most
// 1 MiB, not followed through links) of a folder and, when it differs, of its
// working tree's top folder. Values of digits only, short lower-case words
// and values under 8 bytes are left out.
std::vector<std::string> EnvFileValues(const std::string& dir, const RootFinder& root);
// The same for the given folders, folder by folder.
std::vector<std::string> EnvFileValuesIn(const std::vector<std::string>& dirs);

template <class B>
B Scrubber::ScrubBaton(const B& b) const {
  return Document(*this).ScrubBaton(b);
}

template <class B>
B Document::ScrubBaton(const B& b) {
  B out = b;
  out.ID = scrubHeader(b.ID);
  out.Title = scrubHeader(b.Title);
  out.FromPane = scrubHeader(b.FromPane);
  out.FromAgent = scrubHeader(b.FromAgent);
  out.FromModel = scrubHeader(b.FromModel);
  out.Cwd = scrubHeader(b.Cwd);
  out.Branch = scrubHeader(b.Branch);
  out.BaseCommit = scrubHeader(b.BaseCommit);
  for (auto& d : out.Derived) d = scrubHeader(d);
  out.Sections.clear();
  for (const auto& [name, text] : b.Sections) out.Sections[name] = scrubSection(text);
  // What a later text gave away is masked in those scrubbed before it.
  if (!learned_.empty()) {
    for (std::string* f : {&out.ID, &out.Title, &out.FromPane, &out.FromAgent, &out.FromModel,
                           &out.Cwd, &out.Branch, &out.BaseCommit})
      *f = Mask(*f);
    for (auto& d : out.Derived) d = Mask(d);
    for (auto& [name, text] : out.Sections) text = Mask(text);
  }

  std::vector<std::string_view> texts = {out.ID,        out.Title, out.FromPane, out.FromAgent,
                                         out.FromModel, out.Cwd,   out.Branch,   out.BaseCommit};
  for (const auto& d : out.Derived) texts.emplace_back(d);
  for (const auto& [name, text] : out.Sections) texts.emplace_back(text);
  out.Redactions.clear();
  for (auto& r : CountKinds(texts)) {
    out.Redactions.push_back(typename decltype(out.Redactions)::value_type{r.Kind, r.Count});
  }
  return out;
}

}  // namespace quillmoor::scrub

// Which Agent Client Protocol adapters this program can start, and the version
// rules used to judge them.
//
// The adapter list is a JSON text compiled into the program (kManifest). It is
// read strictly by Parse, so a mistake in it (a misspelt key, a version range
// where an exact version belongs, an adapter for a vendor we must not drive)
// fails with a sentence naming the entry and the rule broken. Callers parse it
// when they need an entry and look adapters up by id:
//
//   auto m = manifest::Parse(manifest::kManifest);
//   if (m) if (auto a = m->Lookup("gemini")) Start(a->Command, a->Args);
//
// The version rules (ParseVersion, Compare, Adapter::Accepts) follow Semantic
// Versioning 2.0.0 precedence and read a version out of any text, such as a
// line of a program's --version output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmoor::acp::manifest {

// The only manifest format this build reads.
inline constexpr int kFormat = 1;

// The adapter manifest built into the program.
extern const std::string_view kManifest;

// A version: three numbers and a pre-release text (empty for a release).
// Build metadata is dropped when a version is read.
struct SemVer {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::string Pre;

  // "1.2.3", or "1.2.3-beta.1" with a pre-release.
  std::string String() const;
};

// The first version found anywhere in text (a leading "v" is allowed), or
// "no version in %q".
base::Result<SemVer> ParseVersion(std::string_view text);

// -1, 0 or 1 by Semantic Versioning precedence.
int Compare(const SemVer& a, const SemVer& b);

// One adapter the program knows how to start.
struct Adapter {
  std::string ID;       // what agents name in their acp.adapter setting
  std::string Name;     // shown to the user
  std::string Command;  // looked up on PATH
  // Absent (or null) in the JSON is an error, while [] is fine, so the two are
  // told apart here.
  std::optional<std::vector<std::string>> Args;
  std::string Package;     // the npm package the command comes from
  std::string Pin;         // the one version accepted, when set
  std::string MinVersion;  // the oldest version accepted, when there is no pin
  bool NeedsNode = false;
  std::string MinNode;  // the oldest Node.js accepted
  std::string TestedWith;
  std::string TestedOn;  // YYYY-MM-DD
  std::string Install;   // a one-line hint on installing it
  std::string Note;
  // The agent runs commands and edits files without asking for permission.
  bool RunsWithoutAsking = false;

  // The arguments, empty when none were given.
  const std::vector<std::string>& ArgList() const;

  // Pin when set, else MinVersion.
  const std::string& Want() const;

  // Whether the adapter version found in text is acceptable: equal to the pin,
  // or at or above MinVersion. An error when text holds no version.
  base::Result<bool> Accepts(std::string_view text) const;
};

struct Manifest {
  int64_t Format = 0;  // the "manifest" member
  std::vector<Adapter> Adapters;

  // The adapter whose id is exactly id.
  std::optional<Adapter> Lookup(std::string_view id) const;
  // The adapters' ids in byte order.
  std::vector<std::string> IDs() const;
  // The manifest as a Markdown table, one line per adapter in manifest order.
  std::string Table() const;
};

// Reads a manifest text, refusing unknown members, trailing text, another
// format, an empty list, an adapter that breaks an entry rule and an id given
// twice. There is no partial result.
base::Result<Manifest> Parse(std::string_view text);

}  // namespace quillmoor::acp::manifest

// The shared redaction layer: masks secret-looking values in any text with the
// marker "[redacted]", reports where such values lie as spans for callers that
// write marks of their own, decides whether a field, key, flag or variable name
// names a secret, and cuts long text with a visible note of how much was cut.
//
// Two modes. Loose mode (Redact, RedactSpans, KeyIsSecret) serves text people
// read later and also takes command-line flags, pass-phrases, "...pass" names,
// Authorization schemes and curl, mysql and sshpass passwords. Strict mode
// (Find, SecretName) serves the secret scrubber: only ":" and "=" assignments
// among name-and-value forms, and no command-line passwords.
//
// Every function is pure and never fails; all may run at once from any thread.
// Invisible characters are looked through (see invisible.h).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

namespace quillmoor::record {

// Every masked stretch becomes exactly this text.
inline constexpr std::string_view kMarker = "[redacted]";

// A found secret: byte offsets into the text, End exclusive.
struct Span {
  size_t Start = 0;
  size_t End = 0;
  std::string Kind;
  bool operator==(const Span&) const = default;
};

// Masks secrets in loose mode, repeating until nothing changes (at most 4
// passes). A text over 1 MiB comes back cut at a separator just before 1 MiB
// and ends in the marker. A text with nothing to mask comes back unchanged.
std::string Redact(std::string_view text);

// A new value with every string redacted; a map key that names a secret gets
// the marker as its value, whatever the value was.
base::Json RedactValue(const base::Json& v);

// Cuts text longer than n bytes on a character boundary and appends the note
// "…[clipped N bytes]" (N the bytes removed).
std::string Clip(std::string_view text, size_t n);
// Clip on every string inside v; keys and other values are kept.
base::Json ClipValue(const base::Json& v, size_t n);

// Loose-mode spans in the text's own offsets, merged.
std::vector<Span> RedactSpans(std::string_view text);
// Strict-mode spans in the text's own offsets, merged.
std::vector<Span> Find(std::string_view text);
// Spans of token shapes only (provider keys, JWTs), merged.
std::vector<Span> FindTokens(std::string_view text);
// Whether a token shape's prefix starts at an offset of at most limit. When
// not, no span of FindTokens(text) starts before limit, so a caller that
// wants only such spans may skip the search. A text with bytes outside ASCII
// always answers true, since hidden characters are read past there.
bool TokenPrefixUpTo(std::string_view text, size_t limit);
// Whether a token shape's match may open in text: its prefix stands in text
// whole or begins in it and runs on past its end, or text ends in a letter
// or digit, which a match may open with a byte before its prefix (a Stripe
// key's "rk" before "k_live_"). Always true for a text with bytes outside
// ASCII, since hidden characters are read past there. When false, no span
// of FindTokens(text + more), whatever more is, starts within text.
bool TokenPrefixMayOpenIn(std::string_view text);
// Whether two bytes that open a token shape's prefix stand side by side in
// text, or a byte outside ASCII does. An ASCII text without such a pair in
// its bytes up to limit + 1 has no TokenPrefixUpTo(text, limit).
bool TokenPrefixPairIn(std::string_view text);

// The strict and the loose secret-name tests.
bool SecretName(std::string_view name);
bool KeyIsSecret(std::string_view name);

// The 18 kind names the finders give.
const std::vector<std::string>& Kinds();

// --- Inner operations, exposed for the scrubber and for tests.

using Finder = std::function<std::vector<Span>(std::string_view)>;

// Runs finder on text and, when text holds invisible characters, also on the
// stripped text with the spans mapped back; the merged union.
std::vector<Span> spansIn(std::string_view text, const Finder& finder);
// Token-shape spans of text as it is (no looking through invisible characters).
std::vector<Span> findTokens(std::string_view text);
// The other finders (keys, credentials, assignments, command lines).
std::vector<Span> findOthers(std::string_view text, bool loose);
// Sorted by Start (longer first at equal Start), overlapping spans joined.
std::vector<Span> merge(std::vector<Span> spans);
// The secret-name test in either mode; nameIsSecretUnseen applies the loose
// test to the name with its invisible characters removed (false when none).
bool nameIsSecret(std::string_view name, bool loose);
bool nameIsSecretUnseen(std::string_view name);
// Where a text over the 1 MiB cap is cut.
size_t capCut(std::string_view text);
// Ends a cut head in exactly one marker.
std::string endHead(std::string head);
// The PEM private-key blocks of text, in order; a block without its closing
// marker runs to the end of the text.
std::vector<Span> findPEMBlocks(std::string_view text);
// Reads the label after a BEGIN or END word starting at from; the offset just
// after its closing hyphens when the label is a private key's, else nullopt.
std::optional<size_t> pemLabelEnd(std::string_view text, size_t from);

}  // namespace quillmoor::record

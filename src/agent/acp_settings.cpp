/*
 * Checks and applies the settings of agents that run through an ACP adapter. checkACP rewrites a
 * Spec in place into its normal form and collects a line for the user about what it refused or
 * changed; only an unknown adapter makes the spec unaccepted. ACPAdapter and RunsWithoutAsking
 * then answer from the built-in manifest, and ACPPassEnv picks the environment entries the spec
 * allows. Reserved names are filtered both in the check and when the environment is built.
 */
#include "agent/acp_settings.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::agent {
namespace {

namespace utf8 = base::utf8;
using base::Quote;

// Passed to every adapter from the program's own environment anyway.
constexpr std::string_view kMinimalEnv[] = {"PATH",    "SYSTEMROOT", "SystemRoot", "SYSTEMDRIVE",
                                            "COMSPEC", "PATHEXT",    "TEMP",       "TMP",
                                            "TMPDIR",  "LANG",       "LC_ALL"};

// The compiled-in manifest, parsed once. It is part of the program, so a
// failure is a broken build: stop rather than run without adapters.
const acp::manifest::Manifest& builtinManifest() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // returned reference stays valid after the call.
  static const acp::manifest::Manifest m = [] {
    auto r = acp::manifest::Parse(acp::manifest::kManifest);
    if (!r) {
      fmt::print(stderr, "{}\n", r.error().Text());
      std::abort();
    }
    return *std::move(r);
  }();
  return m;
}

bool isMinimalEnv(std::string_view name) {
  // The match is case-sensitive, so SYSTEMROOT and SystemRoot need separate entries.
  return std::find(std::begin(kMinimalEnv), std::end(kMinimalEnv), name) != std::end(kMinimalEnv);
}

bool isVarName(std::string_view name) {
  static const RE2 re("[A-Za-z_][A-Za-z0-9_]*");
  return RE2::FullMatch(name, re);
}

}  // namespace

bool reservedEnv(std::string_view name) {
  // Upper-casing first makes the prefixes match in any case: quillmoor_x is reserved too.
  std::string up = utf8::ToUpper(name);
  return base::HasPrefix(up, "QUILLMOOR_") || base::HasPrefix(up, "VESKO_");
}

// The limit n counts the characters kept, not bytes or dropped ones, and trimming comes last. With
// n = 3, "a\tb c" keeps a, b and the blank, then trims to "ab".
std::string cleanLine(std::string_view text, size_t n) {
  std::string out;
  size_t runes = 0;
  while (!text.empty() && runes < n) {
    size_t size = 0;
    char32_t r = utf8::Decode(text, &size);
    std::string_view bytes = text.substr(0, size);
    text.remove_prefix(size);
    // A real U+FFFD in the text decodes to the same value but takes three bytes, so the size test
    // keeps it.
    if (r == utf8::kRuneError && size == 1) continue;  // not valid UTF-8
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f) || utf8::IsFormat(r)) continue;
    out.append(bytes);
    ++runes;
  }
  return base::TrimSpace(out);
}

std::optional<acp::manifest::Adapter> ACPAdapter(const Spec& spec) {
  if (spec.Runner != kRunnerACP) return std::nullopt;
  return builtinManifest().Lookup(spec.ACP.Adapter);
}

bool RunsWithoutAsking(const Spec& spec) {
  auto a = ACPAdapter(spec);
  // Without an adapter the answer is false.
  return a && a->RunsWithoutAsking;
}

std::vector<std::string> ACPPassEnv(const Spec& spec, const std::vector<std::string>& env) {
  std::vector<std::string_view> allowed;
  // The limit applies to positions in the list, so a reserved name among the first kPassEnvMax
  // still uses one up.
  for (size_t i = 0; i < spec.ACP.PassEnv.size() && i < kPassEnvMax; ++i) {
    if (!reservedEnv(spec.ACP.PassEnv[i])) allowed.push_back(spec.ACP.PassEnv[i]);
  }
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    // The name ends at the first equals sign, so A=b=c is the variable A with the value b=c.
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(entry.data(), eq);
    // Names from the minimal set are left out even when listed, since the adapter gets them
    // anyway.
    if (reservedEnv(name) || isMinimalEnv(name)) continue;
    if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) out.push_back(entry);
  }
  return out;
}

ACPCheck checkACP(Spec& spec) {
  ACPCheck out;
  if (spec.Runner != kRunnerACP) return out;
  const std::string id = Quote(spec.ID);

  const acp::manifest::Manifest& m = builtinManifest();
  if (!m.Lookup(spec.ACP.Adapter)) {
    out.Accepted = false;
    if (spec.ACP.Adapter.empty()) {
      out.Lines.push_back(fmt::format(
          "agent {}: a structured agent needs \"acp\": {{\"adapter\": ...}}, naming an entry of "
          "the adapter manifest",
          id));
    } else {
      out.Lines.push_back(
          fmt::format("agent {}: {} is not an adapter this build knows (it knows {})", id,
                      Quote(spec.ACP.Adapter), base::Join(m.IDs(), ", ")));
    }
    // Returning here leaves the remaining ACP settings as they were written.
    return out;
  }

  std::string auth = utf8::ToLower(base::TrimSpace(spec.ACP.Auth));
  if (auth.empty() || auth == kAuthExternal) {
    spec.ACP.Auth = kAuthExternal;
  } else if (auth == kAuthNone) {
    spec.ACP.Auth = kAuthNone;
  } else {
    // The line quotes the user's own spelling, so it has to be built before Auth is overwritten.
    out.Lines.push_back(fmt::format("agent {}: acp auth {} is neither {} nor {}; {} is used", id,
                                    Quote(spec.ACP.Auth), Quote(kAuthNone), Quote(kAuthExternal),
                                    Quote(kAuthExternal)));
    spec.ACP.Auth = kAuthExternal;
  }

  std::string login = cleanLine(spec.ACP.Login, kLoginMax);
  if (login != spec.ACP.Login) {
    spec.ACP.Login = std::move(login);
    out.Lines.push_back(
        fmt::format("agent {}: acp login was cleaned of control characters or cut at {} characters",
                    id, kLoginMax));
  }

  // Only kept names count towards the limit, so a rejected one takes no slot; the order of the
  // list is preserved.
  std::vector<std::string> kept;
  for (const std::string& name : spec.ACP.PassEnv) {
    if (!isVarName(name)) {
      // A name that failed the pattern may hold anything, so it is cleaned and cut to 40
      // characters before being shown. Names in the later branches are plain ASCII letters, digits
      // and underscores.
      out.Lines.push_back(fmt::format("agent {}: {} is not a variable name; it is not passed", id,
                                      Quote(cleanLine(name, 40))));
    } else if (reservedEnv(name)) {
      out.Lines.push_back(fmt::format(
          "agent {}: variables starting QUILLMOOR_ or VESKO_ are never passed to an agent; {} is "
          "dropped",
          id, Quote(name)));
    } else if (kept.size() >= kPassEnvMax) {
      out.Lines.push_back(fmt::format("agent {}: passEnv takes at most {} names; {} is dropped", id,
                                      kPassEnvMax, Quote(name)));
    } else {
      kept.push_back(name);
    }
  }
  spec.ACP.PassEnv = std::move(kept);
  return out;
}

}  // namespace quillmoor::agent

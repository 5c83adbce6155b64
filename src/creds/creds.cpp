// Which key an agent gets, and how its key status reads.

#include "creds/creds.h"

#include <fmt/format.h>

#include "agent/availability.h"
#include "base/fs.h"
#include "base/text.h"

namespace quillmoor::creds {

namespace {

// The first variable of names holding a non-blank value. The environment is
// read afresh every time, so a key exported or unset later is seen.
Resolved fromEnv(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // Trimming comes before the test, so " v " is returned as "v", while a variable holding only
    // blanks counts as unset and the next name is tried.
    std::string value = base::TrimSpace(base::Getenv(name.c_str()));
    if (!value.empty()) return {std::move(value), std::string(kSourceEnv), name};
  }
  return {};
}

}  // namespace

Resolved Resolve(const agent::Spec& spec) {
  const agent::KeyNameLists names = agent::KeyNames(spec);
  if (Resolved r = fromEnv(names.Primary); !r.Key.empty()) return r;
  // stored gives an empty string for a reserved id or an unreadable file, so a damaged store sends
  // the lookup on to the fallback names instead of failing it.
  if (std::string key = stored(spec.ID); !key.empty()) {
    return {std::move(key), std::string(kSourceStore), ""};
  }
  return fromEnv(names.Fallback);
}

std::vector<std::string> Env(const agent::Spec& spec) {
  const Resolved r = Resolve(spec);
  if (r.Source != kSourceStore) return {};
  const std::vector<std::string> vars =
      agent::OwnKeyEnv(spec.API.Wire, spec.API.BaseURL, spec.API.KeyEnv);
  // Without an own variable there is no name to pass the key under, so a stored key gives no entry
  // here although Resolve found it.
  if (vars.empty()) return {};
  return {vars.front() + "=" + r.Key};
}

Status StatusOf(const agent::Spec& spec) {
  const Resolved r = Resolve(spec);
  Status s;
  s.Agent = spec.ID;
  s.Name = spec.Name;
  s.Set = !r.Key.empty();
  s.Source = r.Source;
  s.Env = r.Var;
  // A primary variable ends Resolve before it reaches the store, so a second lookup is needed to
  // report a stored key that is not in use.
  s.Stored = r.Source == kSourceStore || !stored(spec.ID).empty();
  s.Vars = agent::OwnKeyEnv(spec.API.Wire, spec.API.BaseURL, spec.API.KeyEnv);
  s.NotNeeded = agent::NeedsNoKey(spec);
  return s;
}

std::vector<Status> StatusAll(const std::vector<agent::Spec>& specs) {
  std::vector<Status> out;
  for (const agent::Spec& spec : specs) {
    if (spec.Runner == agent::kRunnerAPI) out.push_back(StatusOf(spec));
  }
  return out;
}

std::string Describe(const Status& status) {
  if (!status.Set) {
    // Asked only when no key was found: a local-model agent that does have one is described by its
    // source.
    if (status.NotNeeded) return "not needed, it talks to a model on this machine";
    if (!status.Vars.empty()) {
      return fmt::format("not set: export {}, or run `quillmoor keys set {}`",
                         base::Join(status.Vars, " or "), status.Agent);
    }
    return fmt::format("not set: run `quillmoor keys set {}`", status.Agent);
  }
  if (status.Source == kSourceEnv) return "set (from " + status.Env + ")";
  return "set (stored by quillmoor)";
}

}  // namespace quillmoor::creds

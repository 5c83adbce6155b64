/*
 * Decides whether an agent can start here by looking for its program, its adapter's command or its
 * key, and remembers each answer by agent id. The free functions go through one process-wide
 * instance. Probing uses only the replaceable functions in Reach, apart from the local-address and
 * adapter lookups, so a test can swap the clock, program search and key file.
 */
#include "agent/availability.h"

#include "agent/acp_settings.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/lookpath.h"
#include "base/text.h"
#include "store/store.h"

namespace quillmoor::agent {
namespace {

bool anyVarSet(const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    std::string v;
    if (base::LookupEnv(n.c_str(), &v) && !base::TrimSpace(v).empty()) return true;
  }
  return false;
}

}  // namespace

std::string defaultKeysFile() {
  auto dir = store::Dir();
  if (!dir) return "";
  return base::JoinPath(*dir, "keys.json");
}

bool keyIsSet(const Spec& spec, const std::string& keys_file) {
  KeyNameLists names = KeyNames(spec);
  if (anyVarSet(names.Primary) || anyVarSet(names.Fallback)) return true;
  if (keys_file.empty()) return false;
  auto data = store::ReadState(keys_file);
  if (!data) return false;
  std::string_view text = *data;
  // The parser gets the text without a byte-order mark, which some editors put in front.
  if (base::HasPrefix(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  auto doc = base::Parse(text);
  if (!doc || !doc->is_object()) return false;
  for (const auto& [k, v] : doc->items()) {
    if (!v.is_string()) return false;  // the file is one object of strings or nothing
  }
  // Trimmed first, so an id with leading white space before the "@" is refused too.
  if (base::HasPrefix(base::TrimSpace(spec.ID), "@")) return false;
  auto it = doc->find(spec.ID);
  if (it == doc->end()) return false;
  return !base::TrimSpace(it->get<std::string>()).empty();
}

Availability::Availability(Reach reach) : reach_(std::move(reach)) {
  if (reach_.Clock == nullptr) reach_.Clock = &base::RealClock();
  if (!reach_.FindProgram) {
    reach_.FindProgram = [](const std::string& name) { return base::LookPath(name).has_value(); };
  }
  // Must be filled in before the key check below, which copies it.
  if (!reach_.KeysFile) reach_.KeysFile = defaultKeysFile;
  if (!reach_.KeyIsSet) {
    reach_.KeyIsSet = [keys = reach_.KeysFile](const Spec& s) { return keyIsSet(s, keys()); };
  }
}

bool Availability::Available(const Spec& spec) {
  const base::Clock::MonoTime now = reach_.Clock->Mono();
  {
    std::lock_guard lk(mu_);
    auto it = cache_.find(spec.ID);
    // Strictly less: an answer exactly 5 s old is probed again.
    if (it != cache_.end() && now - it->second.at < kAvailabilityTTL) return it->second.ok;
  }
  // Runs unlocked so a slow search does not hold up other callers; two threads may probe one id,
  // and the later store wins.
  bool ok = probe(spec);
  std::lock_guard lk(mu_);
  cache_[spec.ID] = ProbeResult{ok, now};
  return ok;
}

void Availability::Refresh() {
  std::map<std::string, ProbeResult> fresh;
  // Declared after fresh, so the lock is released before the old entries are destroyed.
  std::lock_guard lk(mu_);
  cache_.swap(fresh);
}

bool Availability::probe(const Spec& spec) {
  if (spec.Runner == kRunnerAPI) return NeedsNoKey(spec) || reach_.KeyIsSet(spec);
  if (spec.Runner == kRunnerACP) {
    auto adapter = ACPAdapter(spec);
    return adapter && !adapter->Command.empty() && reach_.FindProgram(adapter->Command);
  }
  return !spec.Exe.empty() && reach_.FindProgram(spec.Exe);
}

Availability& DefaultAvailability() {
  static Availability a;
  return a;
}

std::string_view NotInThisBuild(const Spec& spec) {
  // Every kind of agent runs in this build: command-line agents in a
  // terminal, API agents in the chat client, structured agents in structured
  // panes.
  (void)spec;
  return {};
}

bool Available(const Spec& spec) {
  return NotInThisBuild(spec).empty() && DefaultAvailability().Available(spec);
}
void Refresh() { DefaultAvailability().Refresh(); }

}  // namespace quillmoor::agent

/*
 * Finds the API key for a session and words the answer when there is none. lookupKey tries the
 * variables the endpoint may read, then the stored key, then the fallback variable, and last
 * accepts a loopback address without a key. resolveKey turns a wholly empty result into an error
 * built on noKey. The installed lookups live in process-wide slots that every session shares.
 */
#include "chat/keys.h"

#include <algorithm>

#include "agent/availability.h"
#include "agent/url.h"
#include "base/fs.h"
#include "base/text.h"
#include "chat/wire_impl.h"

namespace quillmoor::chat {

namespace {

Lookup& storedSlot() {
  static Lookup fn;
  return fn;
}
Lookup& endpointSlot() {
  static Lookup fn;
  return fn;
}

// Unlisted names, the empty one included, count as Anthropic; " Google " is trimmed and
// lower-cased to "google".
std::string vendorName(std::string_view wire) {
  const std::string w = base::ToLowerASCII(base::TrimSpace(wire));
  if (w == "gemini" || w == "google") return "google";
  if (w == "openai" || w == "openai-compatible") return "openai";
  return "anthropic";
}

FoundKey fromVars(const std::vector<std::string>& names, const Getenv& env) {
  for (const auto& name : names) {
    // A value of blanks alone counts as unset, so the search goes on to the next name.
    std::string v = base::TrimSpace(env ? env(name) : base::Getenv(name.c_str()));
    if (!v.empty()) return {std::move(v), "from " + name};
  }
  return {};
}

}  // namespace

void SetStoredKeyLookup(Lookup fn) { storedSlot() = std::move(fn); }
void SetEndpointLookup(Lookup fn) { endpointSlot() = std::move(fn); }
const Lookup& storedKeyLookup() { return storedSlot(); }
const Lookup& endpointLookup() { return endpointSlot(); }

KeyNames keyNames(const Options& opts) {
  KeyNames out;
  auto add = [&out](const std::string& name) {
    if (std::find(out.first.begin(), out.first.end(), name) == out.first.end()) {
      out.first.push_back(name);
    }
  };
  for (const auto& n : agent::OwnKeyEnv(opts.Wire, opts.BaseURL, opts.KeyEnv)) add(n);
  if (agent::VendorsOwn(opts.Wire, opts.BaseURL, opts.KeyEnv)) {
    for (const auto& n : agent::wireKeyEnv(opts.Wire)) add(n);
  }
  // An agent that lists this variable itself keeps it in first, where it is tried before the
  // stored key instead of after it.
  if (std::find(out.first.begin(), out.first.end(), "QUILLMOOR_API_KEY") == out.first.end()) {
    out.fallback.push_back("QUILLMOOR_API_KEY");
  }
  return out;
}

std::string keyAgent(const Options& opts) {
  if (!opts.Agent.empty()) return opts.Agent;
  if (agent::VendorsOwn(opts.Wire, opts.BaseURL, opts.KeyEnv)) return vendorName(opts.Wire);
  return "";
}

FoundKey lookupKey(const Options& opts, const Getenv& env) {
  const KeyNames names = keyNames(opts);
  if (auto k = fromVars(names.first, env); !k.key.empty()) return k;
  const std::string who = keyAgent(opts);
  // Calling an empty std::function throws, so an unset lookup is skipped, as is a session with no
  // name to look up.
  if (storedKeyLookup() && !who.empty()) {
    std::string k = base::TrimSpace(storedKeyLookup()(who));
    if (!k.empty()) return {std::move(k), "stored with `quillmoor keys set " + who + "`"};
  }
  if (auto k = fromVars(names.fallback, env); !k.key.empty()) return k;
  // An empty key with from filled in means that no key is needed; resolveKey fails only when both
  // are empty.
  if (isLoopback(opts.BaseURL)) return {"", "none, which a local endpoint does not need"};
  return {};
}

base::Result<FoundKey> resolveKey(const Options& opts, const Getenv& env) {
  FoundKey k = lookupKey(opts, env);
  if (!k.key.empty() || !k.from.empty()) return k;
  return base::Unexpected(base::Errorf(
      "{}; {}", noKey(opts),
      opts.API.empty() ? "then run this again"
                       : "then restart this pane (Restart pane, in the command palette)"));
}

std::string noKey(const Options& opts) {
  const std::string who = !opts.Agent.empty()  ? opts.Agent
                          : !opts.Wire.empty() ? opts.Wire
                                               : std::string("this agent");
  const KeyNames names = keyNames(opts);
  std::vector<std::string> all = names.first;
  all.insert(all.end(), names.fallback.begin(), names.fallback.end());
  const std::string agent = keyAgent(opts);
  std::string how = "run `quillmoor keys set " + (agent.empty() ? "<agent>" : agent) + "`";
  // For the openai wire at another server, who is "openai" but agent is empty, since no stored key
  // applies there until an agent is named.
  if (agent.empty()) how += " and start this with -agent <agent>";
  return fmt::format("no API key for {}: set {}, or {}", who, base::Join(all, " or "), how);
}

std::string endpointOf(const Options& opts) {
  if (!opts.BaseURL.empty()) return opts.BaseURL;
  return vendorBase(opts.Wire) + " (the vendor's own)";
}

bool isLoopback(std::string_view address) {
  if (address.empty()) return false;
  auto u = agent::parseURL(address);
  // Both a scheme and a host are required, so "localhost:8080" is not taken as local.
  if (!u || u->Scheme.empty() || u->Host.empty()) return false;
  return agent::isLoopbackHost(u->Host);
}

}  // namespace quillmoor::chat

// Where a chat session's API key comes from, and which variables it may read
// for which endpoint: a vendor's own key variable is read only when the
// endpoint is that vendor's, so its key is never sent to another server. The
// key itself is never printed, logged or written; only where it came from is.
//
//   chat::SetStoredKeyLookup([](const std::string& id) { return StoredKeyOf(id); });
//   auto found = chat::lookupKey(opts);  // {key, "from ANTHROPIC_API_KEY"}
//   auto key = chat::resolveKey(opts);   // or the sentence that says how to set one
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "chat/options.h"

namespace quillmoor::chat {

// The two lookups the chat command installs before a session starts: an
// agent id to the key stored for it, and to its catalog address as the
// catalog reads now. Either may be left unset.
using Lookup = std::function<std::string(const std::string& agent)>;
void SetStoredKeyLookup(Lookup fn);
void SetEndpointLookup(Lookup fn);
const Lookup& storedKeyLookup();
const Lookup& endpointLookup();

struct KeyNames {
  std::vector<std::string> first;     // the agent's, then the vendor's own where allowed
  std::vector<std::string> fallback;  // QUILLMOOR_API_KEY
};
KeyNames keyNames(const Options& opts);

// The name a key is stored under with `quillmoor keys set`: the agent, else
// the vendor's name at the vendor's own endpoint, else empty.
std::string keyAgent(const Options& opts);

struct FoundKey {
  std::string key;
  std::string from;  // "from NAME", "stored with `quillmoor keys set x`", or the local case
};
// An environment lookup, replaceable in tests.
using Getenv = std::function<std::string(const std::string& name)>;
FoundKey lookupKey(const Options& opts, const Getenv& env = {});
base::Result<FoundKey> resolveKey(const Options& opts, const Getenv& env = {});
std::string noKey(const Options& opts);
std::string endpointOf(const Options& opts);
bool isLoopback(std::string_view address);

}  // namespace quillmoor::chat

// Whether an agent can start on this machine, and which environment variables
// an API agent's key may come from.
//
// A command-line agent is available when its program is on the PATH, a
// structured agent when its adapter's command is, an API agent when it talks
// to a model server on this machine or has a key. Answers are cached per agent
// id for 5 s, because the picker and the window state ask for every agent at
// once; the catalog drops the cache on every load (Refresh).
//
// The key-variable rules keep a key exported in a vendor's own variable away
// from any agent that talks to a host other than that vendor's official API
// host: an agent pointed at a gateway reads only its own variables, the key
// store and QUILLMOOR_API_KEY. Key values are only ever tested for emptiness
// here, never copied out, printed or logged.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/spec.h"
#include "base/clock.h"

namespace quillmoor::agent {

// The variable any API agent may read its key from, last.
inline constexpr std::string_view kSharedKeyEnv = "QUILLMOOR_API_KEY";

// How long one availability answer is reused.
inline constexpr std::chrono::seconds kAvailabilityTTL{5};

// Whether the agent can be started here: in this build, and installed or set
// up on this machine. Never fails.
bool Available(const Spec& spec);
// Why the agent cannot start in this build whatever is installed or set up
// here ("runs in ...", to follow its name), or empty when this build runs it.
// Every kind runs in this build now; the question stays for a kind a build
// leaves out.
std::string_view NotInThisBuild(const Spec& spec);
// Forgets every cached answer.
void Refresh();

// True when the agent's base address is on this machine (localhost or a
// loopback address literal).
bool NeedsNoKey(const Spec& spec);

// The variables to try for an agent's key, in order: Primary before the key
// store, Fallback after it.
struct KeyNameLists {
  std::vector<std::string> Primary;
  std::vector<std::string> Fallback;

  bool operator==(const KeyNameLists&) const = default;
};
KeyNameLists KeyNames(const Spec& spec);

// The names of keyEnv the agent may read: all of them when it talks to its
// vendor's own host, else those that are not the vendor's variables.
std::vector<std::string> OwnKeyEnv(std::string_view wire, std::string_view base_url,
                                   const std::vector<std::string>& key_env);
// Whether the agent talks to its wire's vendor's official API host (no base
// address, or an https address on that host). key_env is not consulted.
bool VendorsOwn(std::string_view wire, std::string_view base_url,
                const std::vector<std::string>& key_env);

// The vendor's official API host and its conventional key variables.
std::string_view vendorHost(std::string_view wire);
std::vector<std::string> wireKeyEnv(std::string_view wire);

// The path of keys.json in the state directory, or empty when there is none.
std::string defaultKeysFile();
// Whether the agent has a key: a non-blank primary or fallback variable, or a
// non-blank entry of the key file under its id (ids beginning "@" never).
bool keyIsSet(const Spec& spec, const std::string& keys_file);

// The probe behind Available and its cache: whether the agent is installed
// or set up here, this build aside. The process has one (used by the free
// functions above); tests build their own with replaced reaches.
class Availability {
 public:
  struct Reach {
    base::Clock* Clock = nullptr;                         // the current time
    std::function<bool(const std::string&)> FindProgram;  // an executable on the PATH
    std::function<bool(const Spec&)> KeyIsSet;            // the key check
    std::function<std::string()> KeysFile;                // where keys.json is
  };

  // Empty members of reach get the real clock, PATH search, key check and file.
  Availability() : Availability(Reach{}) {}
  explicit Availability(Reach reach);

  bool Available(const Spec& spec);
  void Refresh();

 private:
  struct ProbeResult {
    bool ok = false;
    base::Clock::MonoTime at;
  };
  bool probe(const Spec& spec);

  Reach reach_;
  std::mutex mu_;  // guards cache_ only; probes run outside it
  std::map<std::string, ProbeResult> cache_;
};

// The process-wide instance.
Availability& DefaultAvailability();

}  // namespace quillmoor::agent

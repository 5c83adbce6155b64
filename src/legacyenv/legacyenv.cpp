/*
 * Looks a variable up in the environment under its new name, then its former one, treating unset
 * and empty alike.
 */
#include "legacyenv/legacyenv.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <set>

namespace quillmoor::legacyenv {

namespace {

std::string env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

std::string GetWarn(std::FILE* warn, std::string_view name) {
  std::string value = env(fmt::format("QUILLMOOR_{}", name));
  if (!value.empty()) return value;
  value = env(fmt::format("VESKO_{}", name));
  // Returning here on a null warn leaves the name unrecorded, so a later read with a stream still
  // reports it.
  if (value.empty() || warn == nullptr) return value;
  static std::mutex mu;
  static std::set<std::string, std::less<>> warned;
  {
    std::lock_guard lock(mu);
    // insert yields false for a name already in the set, which keeps repeats silent.
    if (!warned.insert(std::string(name)).second) return value;
  }
  fmt::print(
      warn,
      "quillmoor: VESKO_{} is deprecated and will be removed after {}; set QUILLMOOR_{} instead\n",
      name, kRemovedAfter, name);
  std::fflush(warn);
  return value;
}

}  // namespace quillmoor::legacyenv

#include "legacyenv/legacyenv.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <set>

namespace quillmoor::legacyenv {

namespace {

constexpr std::string_view kRemovalDate = "17 April 2027";

std::string getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

std::string GetWarn(const Writer& w, std::string_view name) {
  if (std::string v = getenv("QUILLMOOR_" + std::string(name)); !v.empty()) return v;
  std::string old = getenv("VESKO_" + std::string(name));
  if (old.empty() || !w) return old;
  static std::mutex mu;
  static std::set<std::string, std::less<>> warned;
  {
    std::lock_guard lock(mu);
    if (!warned.insert(std::string(name)).second) return old;
  }
  w(fmt::format(
      "quillmoor: VESKO_{} is deprecated and will be removed after {}; set QUILLMOOR_{} "
      "instead\n",
      name, kRemovalDate, name));
  return old;
}

}  // namespace quillmoor::legacyenv

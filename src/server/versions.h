// The version commands of a desk window: list recent releases and stage one
// to be installed at the next start, through callbacks the program's start-up
// gives (none: the listing is empty and installing says it is not available).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillmoor::server {

class ControlHub;

// One release as the window lists it; empty fields are left out.
struct VersionView {
  std::string version, notes, url, published, relation;
};

struct VersionDeps {
  // Lists recent releases within the deadline; empty: no listing.
  std::function<base::Result<std::vector<VersionView>>(std::stop_token,
                                                       std::chrono::steady_clock::time_point)>
      list;
  // Stages a version; gives the text for the window and whether it failed.
  std::function<std::pair<std::string, bool>(const std::string& version, std::stop_token,
                                             std::chrono::steady_clock::time_point)>
      install;
};

// Registers listVersions and installVersion with the hub.
void InstallVersionCommands(ControlHub& hub, VersionDeps deps);

}  // namespace quillmoor::server

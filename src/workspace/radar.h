// The conflict radar over the workspace's panes.
//
// After every git refresh of the panes' checkouts the workspace groups the
// checkouts it read by repository, keeps one radar engine per repository,
// snapshots the comparable checkouts into a scratch folder, feeds the engine
// and places its conflicts on the panes (Pane::Conflicts). The radar is on
// when the preference conflictRadar is set and git can merge in memory.
//
// The outside operations it uses are reached through RadarHooks, so tests can
// replace one (a slow snapshot, a missing folder) and keep the rest real.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "gitx/bases.h"
#include "gitx/run.h"
#include "gitx/snapshot.h"

namespace quillmoor::radar {
class Engine;
}

namespace quillmoor::workspace {

struct RadarHooks {
  // The preference is on and git's version has been read and can merge.
  std::function<bool()> available;
  std::function<bool(const gitx::Bases&, const gitx::Ctx&)> basesFresh;
  // Asking the file system about the folder fails because it does not exist.
  std::function<bool(const std::string& folder)> checkoutGone;
  std::function<std::shared_ptr<radar::Engine>()> newEngine;
  std::function<void()> sweepScratch;
  std::function<base::Result<std::string>(const std::string&)> commonDir;
  std::function<base::Result<std::string>(const std::string&)> root;
  std::function<base::Result<std::shared_ptr<const gitx::Bases>>(const gitx::Ctx&,
                                                                 const std::string&)>
      resolveBases;
  std::function<base::Result<std::string>(const gitx::Ctx&, const std::string&,
                                          const std::string&, const gitx::Bases&)>
      chooseBase;
  std::function<gitx::LazyAnswer(const gitx::Ctx&, const std::string&)> lazyFetch;
  std::function<base::Result<std::shared_ptr<gitx::Scratch>>(const std::string&)> newScratch;
  std::function<base::Result<gitx::Snap>(const gitx::Ctx&, const std::string&,
                                         const gitx::Scratch&, const std::string&, bool)>
      snapshot;
  // The diagnostic log: standard error, each line led by the date and time.
  std::function<void(const std::string&)> log;
};

// The real operations, and the given hooks with every empty member filled
// from them.
RadarHooks DefaultRadarHooks();
RadarHooks WithRadarDefaults(RadarHooks h);

}  // namespace quillmoor::workspace

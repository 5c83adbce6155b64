// The command-line and instance side of self-update: the `update`
// subcommand, the running instance's background watcher (tells the windows
// of a recall, downloads newer releases and offers them in the top bar), the
// three operations a window asks for (check now, list recent versions,
// install a chosen one), and putting a staged update in place at exit.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "selfupdate/stage.h"
#include "server/server.h"

namespace quillmoor::cmd {

int RunUpdate(const std::vector<std::string>& args);

// Where the watcher and the window operations show what they find: the
// window server's update and recall views.
struct UpdateViews {
  std::function<void(std::optional<server::UpdateView>)> set_update;
  std::function<void(std::optional<server::RecallView>)> set_recall;
  std::function<std::optional<server::RecallView>()> recall;
};
UpdateViews ViewsOf(server::Server& srv);

// Whether this build was made from a release (its version parses).
bool MadeFromRelease();
// QUILLMOOR_UPDATE is "off" in any case, else the preference updatesOff.
bool UpdatesOff();
bool UpdatesOffInEnvironment();
// The staged update when it is in force: chosen, or newer than this build.
std::optional<selfupdate::Pending> StagedUpdate(const std::string& updates);

// One check round: recall, latest, discard or download. The text for the
// window and whether it is an error.
std::pair<std::string, bool> CheckRound(const selfupdate::Ctx& ctx, const std::string& updates,
                                        const UpdateViews& views);

// The background watcher: a round at once, then every 6 hours, until stop.
class UpdateWatcher {
 public:
  explicit UpdateWatcher(UpdateViews views);
  ~UpdateWatcher();  // stops and joins
  void Stop();

 private:
  std::jthread thread_;
};

std::pair<std::string, bool> CheckForUpdatesNow(const UpdateViews& views);
base::Result<std::vector<server::VersionView>> ListVersionsNow(
    std::stop_token stop, std::chrono::steady_clock::time_point deadline);
std::pair<std::string, bool> InstallVersionNow(const std::string& version, std::stop_token stop,
                                               std::chrono::steady_clock::time_point deadline,
                                               const UpdateViews& views);

// At the end of a normal shutdown: puts a staged update in force in place
// over the program, unless updates are off.
void ApplyStagedUpdate();

// Test builds: reads the tests' release source from the state directory.
void UseTestReleaseSource();

}  // namespace quillmoor::cmd

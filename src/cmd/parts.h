// What an instance is made of, as the start-up and the shutdown see it. Each
// operation is one step of their fixed order; the start-up calls them in that
// order and the shutdown takes them down in reverse. Subsystems this build
// does not have answer false from Has(...) and their steps are skipped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/window_step.h"
#include "store/projects.h"

namespace quillmoor::cmd {

// Subsystems an instance may be built without.
enum class Optional {
  kLayouts,  // saved layouts and the list of open projects
  kHelpers,
  kRemote,
  kUpdates,
};

class InstanceParts {
 public:
  virtual ~InstanceParts() = default;

  virtual bool Has(Optional part) const = 0;

  // --- start-up, in order ---
  virtual void SweepUpdateLeftovers(const std::string& program) = 0;
  // The workspace on root, with the local agent API it needs before any pane.
  virtual base::Status NewWorkspace(const std::string& root) = 0;
  virtual void UseAgent(const std::string& id) = 0;
  // Restores the start project's saved layout; whether a tab came back. The
  // failure is told, and the start goes on.
  virtual bool Restore(base::Error* failure) = 0;
  // Whether the project's default agent can start here.
  virtual bool DefaultAgentStartable() = 0;
  virtual void FirstTab(bool shell) = 0;
  virtual base::Status NewServer() = 0;
  virtual void InstallCallbacks() = 0;
  virtual void StartHelpers() = 0;
  // Posts the reopening of the other saved projects onto the command loop.
  virtual void ReopenOtherProjects(std::function<void(const base::Error&)> tell) = 0;
  virtual void StartRemote(std::function<void(const base::Error&)> tell) = 0;
  // The server's quit and restart operations.
  virtual void InstallQuit(std::function<void()> quit, std::function<void()> restart) = 0;
  virtual std::string BaseURL() = 0;
  virtual std::string Token() = 0;
  virtual std::function<std::string()> WindowLinks() = 0;
  virtual void Detach() = 0;
  virtual bool Detached() = 0;
  virtual ServingView View() = 0;
  // Opens the local channel; answers what closes it.
  virtual std::function<void()> StartChannel(std::chrono::system_clock::time_point started) = 0;
  virtual void StartUpdateWatcher() = 0;

  // --- shutdown, in order ---
  virtual void StopHelpers() = 0;
  virtual void CloseRemote() = 0;
  // Closes the window server and waits until its command loop has ended or
  // the deadline passed. True when the loop has ended: the workspace is then
  // the calling thread's alone, and only then may it be saved or read.
  virtual bool CloseServer(std::chrono::steady_clock::time_point loop_deadline) = 0;
  virtual base::Status SaveAll() = 0;
  virtual store::Session CurrentSession() = 0;
  virtual std::vector<std::string> ClosedRoots() = 0;
  virtual std::string ActiveRoot() = 0;
  virtual void WaitHelpers() = 0;
  virtual void StopUpdateWatcher() = 0;
  // Ends every pane and closes the local agent API.
  virtual void CloseWorkspace() = 0;
  virtual void ApplyStagedUpdate() = 0;
  // Starts the program again with args (RelaunchArgs) and lets it go.
  virtual base::Status Relaunch(const std::vector<std::string>& args) = 0;
};

// The parts of this build, wired to the real subsystems.
std::unique_ptr<InstanceParts> NewInstanceParts();

}  // namespace quillmoor::cmd

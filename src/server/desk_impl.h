// Internal to the desk views (agents.cpp, catalog.cpp, teamui.cpp,
// teamgraph.cpp): the server's record of them. Fields marked "loop" are
// touched on the command loop only and need no lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "net/http.h"
#include "server/control.h"
#include "server/desk.h"
#include "server/loop.h"
#include "workspace/workspace.h"

namespace quillmoor::server {

struct GraphCache;

struct DeskViews::Impl {
  ControlHub& hub;
  Loop& loop;
  workspace::Workspace& ws;
  DeskOptions opts;
  base::Clock& clock;

  Impl(ControlHub& h, Loop& l, workspace::Workspace& w, DeskOptions o);

  // Guards the timers and closed: timer callbacks run on I/O threads.
  std::mutex life_mu;
  bool closed = false;
  std::unique_ptr<net::PoolTimer> team_timer, graph_timer, graph_tick_timer;
  bool Closed();

  // Serialises the writes of agents.json (addresses, defaults).
  std::mutex agents_file_mu;

  // The agents overview (loop).
  std::optional<base::Clock::MonoTime> git_all_at;

  // The catalog cache (loop).
  std::string agents_raw;
  std::string agents_root;
  std::optional<base::Clock::MonoTime> agents_at;
  bool agents_probing = false;
  bool agents_again = false;

  // The Team panel (loop).
  std::optional<base::Clock::MonoTime> team_at;
  bool team_armed = false;
  TeamCache team_cache;

  // The graph (loop).
  std::optional<base::Clock::MonoTime> graph_at;
  bool graph_armed = false;
  bool graph_tick_armed = false;
  std::shared_ptr<GraphCache> graph_cache;

  base::Time Now() const { return base::Time::FromSysUTC(clock.Now()); }

  // Runs fn on the loop after d, unless closed first; the slot keeps the
  // timer so that Close can cancel it.
  void After(std::unique_ptr<net::PoolTimer> Impl::*slot, std::chrono::milliseconds d,
             std::function<void()> fn, const std::shared_ptr<Impl>& self);

  // Catalog (catalog.cpp).
  std::string Catalog();
  void ProbeAgents(const std::string& root, const std::shared_ptr<Impl>& self);
  void ProbeDone(const std::string& root, std::string raw, const std::shared_ptr<Impl>& self);
  void RefreshAgents(const std::shared_ptr<Impl>& self);

  // Team panel (teamui.cpp).
  void PushTeam(const std::shared_ptr<Impl>& self);
  void ArmTeam(const std::shared_ptr<Impl>& self);

  // Graph (teamgraph.cpp).
  void PushGraph(const std::shared_ptr<Impl>& self);
  void ArmGraph(const std::shared_ptr<Impl>& self);
  void ArmGraphTick(const std::shared_ptr<Impl>& self);
  void DropUnwatchedStatics();
};

// The failed answer of a Team panel or graph command.
std::string TeamRefusal(std::string_view req, std::string_view op, std::string_view error,
                        std::string_view code = {});
// The gone message of a watched project.
std::string TeamGoneFrame(const std::string& root, const std::string& error);
// A relay window's answer to a Team panel or graph command: the desk-only
// refusal and the error notice. True when the window is a relay window.
bool RefuseRelay(ControlHub& hub, ControlClient& c, std::string_view req, std::string_view op);

// The per-hub record the commands find their desk by.
std::shared_ptr<DeskViews::Impl> DeskOf(const ControlHub& hub);

// Command installers of each file.
void InstallAgentCommands(ControlHub& hub);
void InstallTeamCommands(ControlHub& hub);
void InstallGraphCommands(ControlHub& hub);

// "starting" ... "exited", "unknown" for any other value.
std::string DeskStatusWord(int status);

}  // namespace quillmoor::server

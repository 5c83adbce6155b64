#include "server/presence.h"

#include "server/commands.h"
#include "server/control.h"
#include "server/per_hub.h"

namespace quillmoor::server {

namespace {

// Cheap and under one short lock, so it runs on the window's reader.
void presenceCmd(CommandContext& ctx, const Command& c) {
  std::shared_ptr<DeskPresence> desk = DeskPresenceOf(ctx.hub);
  if (!desk) return;
  desk->SetUsed(ctx.window, c.kind == "used");
}

}  // namespace

DeskPresence::DeskPresence(base::Clock* clock)
    : clock_(clock != nullptr ? *clock : base::RealClock()) {}

void DeskPresence::SetUsed(const std::shared_ptr<ControlClient>& window, bool used) {
  if (!window || window->remote()) return;
  std::lock_guard lk(mu_);
  // Reports of connections that ended go first, so that a new connection
  // that happens to get the same address starts with none.
  std::erase_if(desk_, [](const auto& kv) {
    auto w = kv.second.window.lock();
    return !w || w->gone();
  });
  if (!used) {
    desk_.erase(window.get());
    return;
  }
  desk_[window.get()] = Report{window, clock_.Mono()};
}

bool DeskPresence::WindowUsed() {
  const base::Clock::MonoTime now = clock_.Mono();
  std::lock_guard lk(mu_);
  for (const auto& [key, report] : desk_) {
    auto w = report.window.lock();
    if (!w || w->gone()) continue;
    if (now - report.at < kRecent) return true;
  }
  return false;
}

std::shared_ptr<DeskPresence> InstallPresenceCommand(ControlHub& hub, base::Clock* clock) {
  auto desk = std::make_shared<DeskPresence>(clock);
  hub.parts().Set<DeskPresence>(desk);
  hub.AddCommands({{.name = "presence",
                    .runs = Runs::kReader,
                    .relay = relay::kFullDevices,
                    .handler = presenceCmd}});
  return desk;
}

std::shared_ptr<DeskPresence> DeskPresenceOf(const ControlHub& hub) {
  return hub.parts().Of<DeskPresence>();
}

void UninstallPresenceCommand(ControlHub& hub) { hub.parts().Erase<DeskPresence>(); }

}  // namespace quillmoor::server

#include "server/reveal_pane.h"

#include <map>
#include <memory>
#include <mutex>

#include "server/commands.h"
#include "server/control.h"

namespace quillmoor::server {

namespace {

using RevealFn = std::function<void(const std::string&)>;

std::mutex g_reveal_mu;
std::map<const ControlHub*, std::shared_ptr<const RevealFn>>& revealTable() {
  static auto* t = new std::map<const ControlHub*, std::shared_ptr<const RevealFn>>();
  return *t;
}

std::shared_ptr<const RevealFn> revealOf(const ControlHub& hub) {
  std::lock_guard lk(g_reveal_mu);
  auto it = revealTable().find(&hub);
  return it == revealTable().end() ? nullptr : it->second;
}

// Runs on the loop (the entry says so); the window that asked sees the
// result in the next state, pushed within 5 ms.
void revealPaneCmd(CommandContext& ctx, const Command& c) {
  std::shared_ptr<const RevealFn> reveal = revealOf(ctx.hub);
  if (!reveal || c.id.empty()) return;
  (*reveal)(c.id);
  ctx.hub.MarkAsked();
}

}  // namespace

void InstallRevealPaneCommand(ControlHub& hub, RevealFn reveal) {
  {
    std::lock_guard lk(g_reveal_mu);
    revealTable()[&hub] = std::make_shared<const RevealFn>(std::move(reveal));
  }
  RegisterCommands({{.name = "revealPane", .runs = Runs::kLoop, .handler = revealPaneCmd}});
}

void UninstallRevealPaneCommand(ControlHub& hub) {
  std::lock_guard lk(g_reveal_mu);
  revealTable().erase(&hub);
}

}  // namespace quillmoor::server

#include "server/reveal_pane.h"

#include <map>
#include <memory>
#include <mutex>

#include "server/commands.h"
#include "server/control.h"
#include "server/per_hub.h"

namespace quillmoor::server {

namespace {

using RevealFn = std::function<bool(const std::string&)>;

PerHub<const RevealFn>& revealTable() {
  static auto* t = new PerHub<const RevealFn>();
  return *t;
}

// Runs on the loop (the entry says so); the window that asked sees the
// result in the next state, pushed within 5 ms.
void revealPaneCmd(CommandContext& ctx, const Command& c) {
  std::shared_ptr<const RevealFn> reveal = revealTable().Of(ctx.hub);
  if (!reveal) return;
  if (c.id.empty() || !(*reveal)(c.id)) {
    ctx.hub.Notify(*ctx.window, "That pane is no longer open", true);
    return;
  }
  ctx.hub.MarkAsked();
}

}  // namespace

void InstallRevealPaneCommand(ControlHub& hub, RevealFn reveal) {
  revealTable().Set(hub, std::make_shared<const RevealFn>(std::move(reveal)));
  RegisterCommands(hub, {{.name = "revealPane", .runs = Runs::kLoop, .handler = revealPaneCmd}});
}

void UninstallRevealPaneCommand(ControlHub& hub) { revealTable().Erase(hub); }

}  // namespace quillmoor::server

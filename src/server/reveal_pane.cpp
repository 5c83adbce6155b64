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

// Runs on the loop (the entry says so); the window that asked sees the
// result in the next state, pushed within 5 ms.
void revealPaneCmd(CommandContext& ctx, const Command& c) {
  std::shared_ptr<const RevealFn> reveal = ctx.hub.parts().Of<const RevealFn>();
  if (!reveal) return;
  if (c.id.empty() || !(*reveal)(c.id)) {
    ctx.hub.Notify(*ctx.window, "That pane is no longer open", true);
    return;
  }
  ctx.hub.MarkAsked();
}

}  // namespace

void InstallRevealPaneCommand(ControlHub& hub, RevealFn reveal) {
  hub.parts().Set<const RevealFn>(std::make_shared<const RevealFn>(std::move(reveal)));
  hub.AddCommands({{.name = "revealPane",
                    .runs = Runs::kLoop,
                    .relay = relay::kFullDevices,
                    .handler = revealPaneCmd}});
}

void UninstallRevealPaneCommand(ControlHub& hub) { hub.parts().Erase<const RevealFn>(); }

}  // namespace quillmoor::server

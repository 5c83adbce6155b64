// The TypeSafe key command (dudKey): set, clear or ask about the key the
// status assist sends with its questions. The key goes to the key store and
// nowhere else; the window only ever hears whether a key is stored and
// whether the environment has one.
#include <string>

#include "server/commands.h"
#include "server/control.h"
#include "server/jevkey/jevkey.h"
#include "server/settings.h"

namespace quillmoor::server {

namespace {

void dudKey(CommandContext& ctx, const Command& c) {
  ControlHub& hub = ctx.hub;
  if (ctx.window->remote()) {
    // Only the refusal: a key typed there has already passed the relay.
    jevkey::DudKeyOutcome out = jevkey::HandleDudKey(c.kind, c.text, true, keysMu());
    for (const jevkey::Notice& n : out.notices) hub.Notify(*ctx.window, n.text, n.error);
    return;
  }
  // The key store is a file: its work stays off the window's reader.
  hub.SpawnFor(ctx.window.get(), [&hub, w = ctx.window, kind = c.kind,
                                  key = c.text](std::stop_token) {
    hub.GuardFor(w.get(), "the TypeSafe key", [&] {
      jevkey::DudKeyOutcome out = jevkey::HandleDudKey(kind, key, false, keysMu());
      for (const jevkey::Notice& n : out.notices) hub.Notify(*w, n.text, n.error);
      if (out.reply) hub.Send(*w, jevkey::DudKeyMessage(*out.reply));
    });
  });
}

}  // namespace

std::vector<CommandEntry> dudKeyCommand() {
  return {
      {.name = "dudKey", .relay = relay::kFullDevices, .handler = dudKey},
  };
}

}  // namespace quillmoor::server

/*
 * Takes a request to make a paired device full or a viewer and turns it down with a notice when
 * the window is remote, the role is unknown or the id is malformed. A viewer role is first checked
 * against the relay's roster. The change then passes through two callbacks: one edits the
 * preferences or declines, the other cuts the device and informs the asking window if it is still
 * there.
 */
#include "server/device_roles.h"

#include <memory>

#include "remote/manager.h"
#include "server/control.h"
#include "server/server.h"
#include "server/settings.h"

namespace quillmoor::server {

namespace {

using namespace std::chrono_literals;

void setDeviceRoleCmd(CommandContext& ctx, const Command& c) {
  ControlHub& hub = ctx.hub;
  std::shared_ptr<ControlClient> w = ctx.window;
  if (w->remote()) {
    hub.Notify(*w,
               "What a paired device may do is set on the machine Quillmoor runs on, not from a "
               "window reached through the relay",
               true);
    return;
  }
  if (c.kind != "full" && c.kind != "viewer") {
    hub.Notify(*w, "A device is either full or a viewer", true);
    return;
  }
  if (!ValidDeviceID(c.id)) {
    hub.Notify(*w, "No device was named", true);
    return;
  }
  const std::string id = c.id;
  // Watching counts only for a viewer: a request for full with watch set still gives watchPanes
  // false.
  const store::DeviceAccess want{.role = c.kind, .watchPanes = c.kind == "viewer" && c.watch};
  if (c.kind == "viewer") {
    // Limiting a device the relay does not know would keep a setting for
    // nothing; ask the relay first.
    auto access = ctx.server ? ctx.server->Remote() : nullptr;
    // No remote access and a client that cannot be had both end as an error in roster, so the one
    // check below covers them and a failed query alike. Going back to full skips this block and
    // needs no answer from the relay.
    base::Result<remote::Client> client =
        access ? access->Client() : base::Unexpected(base::Error::New(remote::kNotEnabled));
    base::Result<remote::Roster> roster =
        client ? client->Devices(remote::Context{.deadline = std::chrono::steady_clock::now() + 15s})
               : base::Unexpected(client.error());
    if (!roster) {
      hub.Notify(*w,
                 "Could not check that device with the relay, so it was not limited: " +
                     roster.error().Text(),
                 true);
      return;
    }
    bool paired = false;
    for (const remote::Device& d : roster->devices) paired = paired || d.id == id;
    if (!paired) {
      hub.Notify(*w, "That device is not paired any more", true);
      return;
    }
  }
  auto settings = SettingsOf(hub);
  if (!settings) return;
  std::weak_ptr<ControlClient> weak = w;
  settings->UpdateAccess(
      [&hub, weak, id, want](store::Prefs& p) {
        // The edit is made in next, so both refusals below leave p as it was.
        auto [next, ok] = p.WithAccess(id, want);
        if (!ok) {
          if (auto win = weak.lock()) {
            hub.Notify(*win,
                       "Too many devices have their own setting; make some of them full again "
                       "first",
                       true);
          }
          return false;
        }
        // The same setting again: nothing changes and nothing is said.
        if (next.devices == p.devices) return false;
        p = std::move(next);
        return true;
      },
      [&hub, weak, id, want](const base::Error& err) {
        // The cut comes before the window and err are looked at, so it happens even when the
        // asking window is gone or the save failed.
        hub.CutDevice(id);
        std::string text = want.role == "full" ? "That device is a full device again"
                           : want.watchPanes   ? "That device can now only view, and may watch panes"
                                               : "That device can now only view artifacts";
        auto win = weak.lock();
        if (!win) return;
        if (err) {
          hub.Notify(*win,
                     text + ". This is applied now, but could not be saved, so it will be lost "
                            "when Quillmoor restarts: " +
                         err.Text(),
                     true);
        } else {
          hub.Notify(*win, text, false);
        }
      });
}

}  // namespace

bool ValidDeviceID(std::string_view id) {
  // An id of 128 bytes passes and one of 129 does not. An accented letter fails below, since its
  // UTF-8 bytes lie outside the ASCII ranges.
  if (id.empty() || id.size() > 128) return false;
  for (char ch : id) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '-' || ch == '_' || ch == '.' || ch == ':';
    if (!ok) return false;
  }
  return true;
}

void InstallDeviceRoleCommands(ControlHub& hub) {
  hub.AddCommands({
      {.name = "setDeviceRole",
       .runs = Runs::kTask,
       .relay = relay::kFullDevices,
       .handler = setDeviceRoleCmd},
  });
}

}  // namespace quillmoor::server

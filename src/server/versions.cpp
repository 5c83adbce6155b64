// listVersions and installVersion: the window hears of recent releases and
// of a version staged for the next start, on a task of its own each.

#include "server/versions.h"

#include "base/json.h"
#include "base/text.h"
#include "server/commands.h"
#include "server/control.h"

namespace quillmoor::server {

namespace {

constexpr std::string_view kVersionsFromRelay =
    "A specific version is installed on the machine Quillmoor runs on, not from a window reached "
    "through the relay";
// Both limits become steady_clock deadlines inside the spawned task, so time spent waiting for the
// task to start does not count.
constexpr auto kListLimit = std::chrono::seconds(30);
constexpr auto kInstallLimit = std::chrono::minutes(10);

base::Json versionItem(const VersionView& v) {
  base::Json o = base::Json::object();
  auto put = [&o](const char* key, const std::string& value) {
    if (!value.empty()) o[key] = value;
  };
  put("version", v.version);
  put("notes", v.notes);
  put("url", v.url);
  put("published", v.published);
  put("relation", v.relation);
  return o;
}

}  // namespace

void InstallVersionCommands(ControlHub& hub, VersionDeps deps) {
  // Shared by both handlers and by the tasks they spawn, so the callbacks outlive this call and
  // any one request.
  auto d = std::make_shared<const VersionDeps>(std::move(deps));
  hub.AddCommands(
      {{.name = "listVersions",
        .runs = Runs::kReader,
        .relay = relay::kFullDevices,
        .handler =
            [d](CommandContext& ctx, const Command&) {
              // Comes before the callback check, so a remote window gets the notice whether or not
              // listing is available.
              if (ctx.window->remote()) {
                ctx.hub.Notify(*ctx.window, kVersionsFromRelay, true);
                return;
              }
              base::Json msg = base::Json::object();
              msg["type"] = "versions";
              // Without a list callback the reply has neither items nor error, while a listing
              // that found nothing carries an empty items array.
              if (!d->list) {
                ctx.hub.Send(*ctx.window, base::MarshalCompact(msg));
                return;
              }
              // The task may run after the handler has returned, so it takes the hub's address and
              // its own handle on the window instead of ctx.
              ControlHub* hub = &ctx.hub;
              auto window = ctx.window;
              hub->SpawnFor(window.get(), [hub, window, d](std::stop_token stop) {
                // The inner lambda borrows the task's variables by reference, so GuardFor has to
                // run it before it returns.
                hub->GuardFor(window.get(), "listing recent versions", [&] {
                  auto items = d->list(stop, std::chrono::steady_clock::now() + kListLimit);
                  base::Json msg = base::Json::object();
                  msg["type"] = "versions";
                  // The reply carries error or items, never both.
                  if (!items) {
                    msg["error"] = items.error().Text();
                  } else {
                    base::Json list = base::Json::array();
                    for (const auto& v : *items) list.push_back(versionItem(v));
                    msg["items"] = std::move(list);
                  }
                  hub->Send(*window, base::MarshalCompact(msg));
                });
              });
            }},
       {.name = "installVersion",
        .runs = Runs::kReader,
        .relay = relay::kFullDevices,
        .handler = [d](CommandContext& ctx, const Command& c) {
          if (ctx.window->remote()) {
            ctx.hub.Notify(*ctx.window, kVersionsFromRelay, true);
            return;
          }
          std::string version = base::TrimSpace(c.text);
          // Text that is blank after trimming ends the command without a notice.
          if (version.empty()) return;
          if (!d->install) {
            ctx.hub.Notify(*ctx.window, "Installing a specific version is not available in this build",
                           true);
            return;
          }
          ControlHub* hub = &ctx.hub;
          auto window = ctx.window;
          hub->SpawnFor(window.get(), [hub, window, d, version](std::stop_token stop) {
            hub->GuardFor(window.get(), "installing " + version, [&] {
              // One call gives the text for success and failure alike; failed only sets the flag
              // that Notify takes.
              auto [text, failed] =
                  d->install(version, stop, std::chrono::steady_clock::now() + kInstallLimit);
              hub->Notify(*window, text, failed);
            });
          });
        }}});
}

}  // namespace quillmoor::server

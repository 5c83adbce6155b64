// The API key commands (keys, keySet, keyClear) and the key binding commands
// (setKeybinding, resetKeybinding, resetKeybindings). A key typed in a window
// goes to the key store and nowhere else: no answer, notice or log line of
// these commands carries a key's value.
#include <fmt/format.h>

#include <mutex>

#include "base/json.h"
#include "base/text.h"
#include "creds/creds.h"
#include "creds/status_json.h"
#include "keybindings/keybindings.h"
#include "server/commands.h"
#include "server/control.h"
#include "server/loop.h"
#include "server/settings.h"

namespace quillmoor::server {

namespace {

// Shared by keySet and keyClear, which both refuse a remote window.
constexpr std::string_view kKeysRelay =
    "API keys are set on the machine Quillmoor runs on. A key typed in a window reached through "
    "the relay passes through the relay, which can read it";

// Where the key an agent of the workspace's catalog uses comes from the
// environment: that variable; else empty.
std::string envVarOf(const Settings& s, const std::string& id) {
  // The callback is optional. Without it, or for an id it does not know, the result is empty,
  // which the notices below take to mean that no variable is in play.
  if (!s.options().workspace_agent) return {};
  std::optional<agent::Spec> spec = s.options().workspace_agent(id);
  if (!spec) return {};
  creds::Status st = creds::StatusOf(*spec);
  // Both conditions count: a key that comes from the store gives an empty string even if the
  // status names a variable.
  return st.Set && st.Source == creds::kSourceEnv ? st.Env : std::string();
}

// A variable in the environment takes precedence over the stored key, so a bare "Saved" would
// mislead. With a variable FOO_KEY set for agent foo, the text goes on ", but FOO_KEY in
// Quillmoor's environment is what is used while it is set".
std::string savedKeyNotice(const Settings& s, const std::string& id) {
  std::string text = "Saved the key for " + id;
  if (std::string var = envVarOf(s, id); !var.empty()) {
    text += ", but " + var + " in Quillmoor's environment is what is used while it is set";
  }
  return text;
}

std::string noStoredKeyNotice(const Settings& s, const std::string& id) {
  std::string text = "There was no stored key for " + id + " to clear";
  if (std::string var = envVarOf(s, id); !var.empty()) {
    text += "; the key it uses is " + var + " in Quillmoor's environment";
  }
  return text;
}

// Sends the window the key status of every API agent offered, and of keys
// stored for agents the catalog no longer has.
void listKeys(const std::shared_ptr<Settings>& s, Loop& loop, ControlHub& hub,
              const std::shared_ptr<ControlClient>& w) {
  std::optional<std::vector<agent::Spec>> agents;
  if (s->options().agents) {
    // The catalog is read through the loop, and this call waits for the answer. No answer, as when
    // the loop closes meanwhile, ends the listing with nothing sent.
    agents = loop.Ask<std::vector<agent::Spec>>(s->options().agents);
    if (!agents) return;
  } else {
    // With no catalog callback the list of agents is empty, not absent, so stored keys are still
    // listed.
    agents.emplace();
  }
  // The key store is read in a job of its own. It holds the window and settings by shared pointer,
  // so both last until it ends; the hub is held by reference and must outlive it.
  hub.SpawnFor(w.get(), [s, &hub, w, agents = std::move(*agents)](std::stop_token) {
    hub.GuardFor(w.get(), "reading the API keys", [&] {
      std::vector<agent::Spec> shown;
      for (const agent::Spec& a : agents) {
        // Hidden agents get no status here, but one with a stored key can still come in through
        // the loop over stored names below.
        if (!a.Hidden) shown.push_back(a);
      }
      std::vector<creds::Status> items = creds::StatusAll(shown);
      std::vector<std::string> names;
      if (auto n = creds::Names()) {
        names = std::move(*n);
      } else {
        // A failed read of the names is reported but does not stop the list: the statuses already
        // gathered are still sent.
        hub.Notify(*w, "Could not read the stored keys: " + n.error().Text(), true);
      }
      for (const std::string& name : names) {
        bool listed = false;
        // The search covers entries added by this loop too, so a repeated name is added once. With
        // items a and b and stored names b and c, only c is added.
        for (const creds::Status& st : items) listed = listed || st.Agent == name;
        if (listed) continue;
        creds::Status extra;
        extra.Agent = name;
        extra.Set = true;
        extra.Source = std::string(creds::kSourceStore);
        items.push_back(std::move(extra));
      }
      base::Json list = base::Json::array();
      for (const creds::Status& st : items) list.push_back(creds::ToJson(st));
      base::Json m = base::Json::object();
      m["type"] = "keys";
      m["items"] = std::move(list);
      hub.Send(*w, base::MarshalCompact(m));
    });
  });
}

// After a save or clear: a fresh list for the window, and the agents read
// again so that their availability follows the key.
void keysChanged(const std::shared_ptr<Settings>& s, Loop& loop, ControlHub& hub,
                 const std::shared_ptr<ControlClient>& w) {
  // Runs in the job of keySet or keyClear, after keysMu is released. The callback that follows is
  // optional and is posted, not called here.
  listKeys(s, loop, hub, w);
  if (s->options().agents_changed) hub.Post(s->options().agents_changed);
}

void keys(CommandContext& ctx, const Command&) {
  // Without settings there is no answer at all.
  if (auto s = SettingsOf(ctx.hub)) listKeys(s, ctx.loop, ctx.hub, ctx.window);
}

void keySet(CommandContext& ctx, const Command& c) {
  // Checked before the key is copied into a job or reaches the store; the notice is the only
  // answer a remote window gets.
  if (ctx.window->remote()) return ctx.hub.Notify(*ctx.window, kKeysRelay, true);
  auto s = SettingsOf(ctx.hub);
  if (!s) return;
  ControlHub& hub = ctx.hub;
  Loop& loop = ctx.loop;
  // The id and key are copied because the command is only a reference here and the job may run
  // after this handler has returned.
  hub.SpawnFor(ctx.window.get(), [s, &hub, &loop, w = ctx.window, id = c.id,
                                  key = c.text](std::stop_token) {
    hub.GuardFor(w.get(), "saving a key", [&] {
      base::Status st;
      {
        // Held for the store call alone, so notices and the new list do not hold up a save from
        // another window.
        std::lock_guard lk(keysMu());
        st = creds::Set(id, key);
      }
      if (!st) {
        hub.Notify(*w, "Could not save the key: " + st.error().Text(), true);
      } else {
        // The store gets the id as typed, while the notice and its lookup of the agent use the
        // trimmed one: " foo " is reported as foo.
        hub.Notify(*w, savedKeyNotice(*s, base::TrimSpace(id)), false);
      }
      // Also runs after a failed save, so the window's list shows what is really stored.
      keysChanged(s, loop, hub, w);
    });
  });
}

void keyClear(CommandContext& ctx, const Command& c) {
  if (ctx.window->remote()) return ctx.hub.Notify(*ctx.window, kKeysRelay, true);
  auto s = SettingsOf(ctx.hub);
  if (!s) return;
  ControlHub& hub = ctx.hub;
  Loop& loop = ctx.loop;
  hub.SpawnFor(ctx.window.get(), [s, &hub, &loop, w = ctx.window, id = c.id](std::stop_token) {
    hub.GuardFor(w.get(), "clearing a key", [&] {
      // Three results are told apart: an error, true for a key removed, and false for no key to
      // remove, which is not reported as an error.
      base::Result<bool> removed;
      {
        std::lock_guard lk(keysMu());
        removed = creds::Clear(id);
      }
      if (!removed) {
        hub.Notify(*w, "Could not clear the key: " + removed.error().Text(), true);
      } else if (*removed) {
        hub.Notify(*w, "Cleared the key for " + id, false);
      } else {
        hub.Notify(*w, noStoredKeyNotice(*s, id), false);
      }
      keysChanged(s, loop, hub, w);
    });
  });
}

void setKeybinding(CommandContext& ctx, const Command& c) {
  // A command without an id is dropped with no notice.
  if (c.id.empty()) return;
  // Tells the two kinds of failure apart: if it is filled, the notice names the binding that
  // already has these keys; otherwise the error's own text is shown.
  std::optional<keybindings::ConflictError> clash;
  auto f = keybindings::SetBinding(c.id, c.text, &clash);
  if (!f) {
    if (clash) {
      ctx.hub.Notify(*ctx.window, c.text + " is already " + clash->with.Name(), true);
    } else {
      ctx.hub.Notify(*ctx.window, "Could not save the binding: " + f.error().Text(), true);
    }
    return;
  }
  // Reached only when the binding was saved; a failure returns above and broadcasts nothing.
  if (auto s = SettingsOf(ctx.hub)) s->BroadcastKeys();
}

void resetKeybinding(CommandContext& ctx, const Command& c) {
  if (c.id.empty()) return;
  if (auto f = keybindings::ResetBinding(c.id); !f) {
    ctx.hub.Notify(*ctx.window, "Could not reset the binding: " + f.error().Text(), true);
    return;
  }
  if (auto s = SettingsOf(ctx.hub)) s->BroadcastKeys();
}

void resetKeybindings(CommandContext& ctx, const Command&) {
  if (auto f = keybindings::ResetAll(); !f) {
    ctx.hub.Notify(*ctx.window, "Could not reset the bindings: " + f.error().Text(), true);
    return;
  }
  if (auto s = SettingsOf(ctx.hub)) s->BroadcastKeys();
}

}  // namespace

// Saves and clears from several windows take effect one after the other.
std::mutex& keysMu() {
  // Created on first use, which the language makes thread-safe, and never deleted, so a job still
  // running while the process exits does not find a destroyed mutex.
  static auto* m = new std::mutex();
  return *m;
}

// The handlers have internal linkage, so this table is how the rest of the server reaches them.
std::vector<CommandEntry> keyCommands() {
  return {
      {.name = "keys", .relay = relay::kFullDevices, .handler = keys},
      {.name = "keySet", .relay = relay::kFullDevices, .handler = keySet},
      {.name = "keyClear", .relay = relay::kFullDevices, .handler = keyClear},
      {.name = "setKeybinding", .relay = relay::kFullDevices, .handler = setKeybinding},
      {.name = "resetKeybinding", .relay = relay::kFullDevices, .handler = resetKeybinding},
      {.name = "resetKeybindings", .relay = relay::kFullDevices, .handler = resetKeybindings},
  };
}

}  // namespace quillmoor::server

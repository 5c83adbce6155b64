// The setting commands: each checks its value, and an accepted one goes
// through the one update step (Settings::UpdatePrefsThen). A value outside
// what a command accepts is dropped without a word: the window checks values
// before it sends them.
#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "base/text.h"
#include "server/commands.h"
#include "server/control.h"
#include "server/settings.h"
#include "store/prefs.h"

namespace quillmoor::server {

namespace {

constexpr std::string_view kUpdatesRelay =
    "Whether Quillmoor checks for updates is set on the machine it runs on, not from a window "
    "reached through the relay";
// Speaks only of turning on, because dudStatus lets a relayed window turn the setting off.
constexpr std::string_view kDudRelay =
    "Sending terminal output to TypeSafe can only be turned on on the machine Quillmoor runs on, "
    "not from a window reached through the relay";
constexpr std::string_view kCheckRelay =
    "Checking for updates is done on the machine Quillmoor runs on, not from a window reached "
    "through the relay";
constexpr std::string_view kCheckMissing = "Checking for updates is not available in this build";
constexpr std::string_view kWakeRelay =
    "Typed wake can only be changed on the machine Quillmoor runs on, not from a window reached "
    "through the relay";
constexpr std::string_view kWakeStillOff =
    "Wake is still held off everywhere, because the preferences file was damaged. Set the global "
    "switch to say whether you want it on";

// Counted in bytes, after the surrounding space is trimmed.
constexpr size_t kMaxFontFamily = 200;

// The result says whether the field changed, and the change functions below hand it on to the
// update step. T is deduced from both arguments, so callers convert to the field's exact type
// first.
template <class T>
bool setField(T& field, const T& value) {
  if (field == value) return false;
  field = value;
  return true;
}

// Posts one change for the window that asked.
void apply(CommandContext& ctx, Settings::Change change) {
  // Without installed settings the change is dropped silently.
  if (auto s = SettingsOf(ctx.hub)) s->UpdatePrefsThen(ctx.window, std::move(change));
}

// The window's switch goes back to the kept value.
void resendPrefs(CommandContext& ctx) {
  auto s = SettingsOf(ctx.hub);
  if (!s) return;
  // Captures the settings and the window by value, so the posted function holds no reference to
  // ctx.
  ctx.hub.Post([s, w = ctx.window] { s->SendPrefs(*w); });
}

// Makes the handler for a whole-number setting; the pointer to member says which field it writes.
// Both bounds are accepted: with 8 and 28, sizes 7 and 29 are dropped.
CommandHandler sizeSetting(int lo, int hi, int store::Prefs::*field) {
  return [lo, hi, field](CommandContext& ctx, const Command& c) {
    if (c.size < lo || c.size > hi) return;
    // The range test has run on the value as it came, so this conversion cannot cut anything off.
    int v = static_cast<int>(c.size);
    apply(ctx, [field, v](store::Prefs& p) { return setField(p.*field, v); });
  };
}

// A word from a fixed set; the first word (and the empty text) stores empty.
CommandHandler wordSetting(std::initializer_list<std::string_view> words,
                           std::string store::Prefs::*field) {
  // The words are copied because the handler outlives the initializer list it was made from.
  std::vector<std::string> accepted(words.begin(), words.end());
  return [accepted, field](CommandContext& ctx, const Command& c) {
    std::string v = c.text;
    // For theme, "dark" is stored as empty and "light" as itself. "Light" is dropped, since the
    // comparison is exact.
    if (v == accepted.front()) v.clear();
    if (!v.empty() && std::find(accepted.begin(), accepted.end(), v) == accepted.end()) return;
    apply(ctx, [field, v](store::Prefs& p) { return setField(p.*field, v); });
  };
}

// A switch read from kind: on exactly when kind equals word.
CommandHandler switchSetting(std::string_view word, bool store::Prefs::*field) {
  // No value is refused here: any kind other than word, the empty one included, turns the switch
  // off.
  return [word = std::string(word), field](CommandContext& ctx, const Command& c) {
    bool v = c.kind == word;
    apply(ctx, [field, v](store::Prefs& p) { return setField(p.*field, v); });
  };
}

void fontFamily(CommandContext& ctx, const Command& c) {
  // A blank name passes and is stored as empty; only an overlong one is dropped.
  std::string v = base::TrimSpace(c.text);
  if (v.size() > kMaxFontFamily) return;
  apply(ctx, [v](store::Prefs& p) { return setField(p.fontFamily, v); });
}

void statusLine(CommandContext& ctx, const Command& c) {
  // "auto" and the empty text are both stored as empty, so the stored value is empty, "on" or
  // "off".
  std::string v = c.text == "auto" ? std::string() : c.text;
  if (!v.empty() && v != "on" && v != "off") return;
  apply(ctx, [v](store::Prefs& p) { return setField(p.spend.statusLine, v); });
}

void updates(CommandContext& ctx, const Command& c) {
  // Refused in both directions from a relayed window, which is then sent the kept settings so that
  // its switch does not show a change that was not made.
  if (ctx.window->remote()) {
    ctx.hub.Notify(*ctx.window, kUpdatesRelay, true);
    return resendPrefs(ctx);
  }
  // The field holds the opposite of the switch, and only the exact word "off" sets it.
  bool off = c.kind == "off";
  apply(ctx, [off](store::Prefs& p) { return setField(p.updatesOff, off); });
}

void dudStatus(CommandContext& ctx, const Command& c) {
  bool on = c.kind == "on";
  // Only turning on is tied to the local machine; a relayed window may still turn it off.
  if (on && ctx.window->remote()) {
    ctx.hub.Notify(*ctx.window, kDudRelay, true);
    return resendPrefs(ctx);
  }
  apply(ctx, [on](store::Prefs& p) { return setField(p.dudStatus, on); });
}

void conflictRadar(CommandContext& ctx, const Command& c) {
  bool on = c.kind == "on";
  apply(ctx, [on](store::Prefs& p) { return setField(p.conflictRadar, on); });
  // Called whether or not the value changed, and skipped when the option is not set.
  if (auto s = SettingsOf(ctx.hub); s && s->options().git_now) s->options().git_now();
}

void pushNotify(CommandContext& ctx, const Command& c) {
  // Stored as off, so a word other than "off" leaves notifications on, whereas pushAnonymous needs
  // the exact word "on".
  bool off = c.kind == "off";
  apply(ctx, [off](store::Prefs& p) { return setField(p.push.off, off); });
}

void pushAnonymous(CommandContext& ctx, const Command& c) {
  bool on = c.kind == "on";
  apply(ctx, [on](store::Prefs& p) { return setField(p.push.anonymous, on); });
}

void pushDelay(CommandContext& ctx, const Command& c) {
  // Both ends are accepted. Since nothing under 5 passes, a stored 0 from this command can only
  // stand for the default.
  if (c.size < 5 || c.size > 3600) return;
  // The default of 30 seconds is kept as no value at all.
  int v = c.size == 30 ? 0 : static_cast<int>(c.size);
  apply(ctx, [v](store::Prefs& p) { return setField(p.push.delaySeconds, v); });
}

// Goes one way: no command here sets it back, and resetTips leaves it alone.
void helpSeen(CommandContext& ctx, const Command&) {
  apply(ctx, [](store::Prefs& p) { return setField(p.helpSeen, true); });
}

void resetTips(CommandContext& ctx, const Command&) {
  apply(ctx, [](store::Prefs& p) {
    // Reports no change when there is nothing to clear, in keeping with what setField returns.
    if (p.dismissedTips.empty()) return false;
    p.dismissedTips.clear();
    return true;
  });
}

void dismissTip(CommandContext& ctx, const Command& c) {
  if (c.id.empty()) return;
  apply(ctx, [id = c.id](store::Prefs& p) { return p.Dismiss(id); });
}

// Here text carries on or off, because kind says which sort of wake switch is meant and id which
// one. A relayed window is refused before the word is looked at, so it gets the notice even for a
// word that would be dropped.
void wakeSwitch(CommandContext& ctx, const Command& c) {
  auto s = SettingsOf(ctx.hub);
  if (!s) return;
  if (ctx.window->remote()) {
    ctx.hub.Notify(*ctx.window, kWakeRelay, true);
    return resendPrefs(ctx);
  }
  if (c.text != "on" && c.text != "off") return;
  bool on = c.text == "on";
  // Only turning typed text on needs an agent that offers it; turning it off goes through for any
  // id.
  if (c.kind == "text" && on) {
    std::optional<agent::Spec> spec;
    // Without a fresh_agent function spec stays empty, and the request is refused like one for an
    // unknown agent.
    if (s->options().fresh_agent) spec = s->options().fresh_agent(c.id);
    if (!spec || !spec->OffersWakeText()) {
      ctx.hub.Notify(*ctx.window,
                     fmt::format("Typed message text is only offered for agents that cannot run "
                                 "commands, and {} is not one",
                                 c.id),
                     true);
      return;
    }
  }
  // Calls the update step directly instead of through apply, because work has to follow once the
  // outcome is known.
  s->UpdatePrefsThen(
      ctx.window,
      [kind = c.kind, id = c.id, on](store::Prefs& p) { return p.SetWake(kind, id, on); },
      [s, w = ctx.window, kind = c.kind](Settings::Outcome o) {
        // After a failed update the damage mark stays and wake is not reloaded.
        if (o == Settings::kFailed) return;
        // Only the global switch lifts the hold left by a damaged file. Any other wake change is
        // kept, but the window is told when wake still cannot take effect.
        if (kind == "global") {
          store::ClearWakeDamaged();
        } else if (!store::ReadWake()) {
          s->hub().Notify(*w, kWakeStillOff, true);
        }
        // Comes last, so that a reload happens after the damage mark has been cleared.
        if (s->options().reload_wake) s->options().reload_wake();
      });
}

// A refusal needs no resendPrefs, as this command changes no setting. A hub without settings and
// one without a check function get the same answer.
void checkForUpdate(CommandContext& ctx, const Command&) {
  if (ctx.window->remote()) {
    ctx.hub.Notify(*ctx.window, kCheckRelay, true);
    return;
  }
  auto s = SettingsOf(ctx.hub);
  auto check = s ? s->CheckForUpdates() : nullptr;
  if (!check) {
    ctx.hub.Notify(*ctx.window, kCheckMissing, true);
    return;
  }
  // The check runs inside the handler, which waits for its text; its entry in the table below is
  // the only one that sets .runs.
  auto [text, error] = check();
  ctx.hub.Notify(*ctx.window, text, error);
}

}  // namespace

// Lists each command with its relay level and handler. The level is the same throughout, so
// stricter rules for relayed windows live in the handlers that test remote(): updates, dudStatus,
// wakeSwitch and checkForUpdate. Designated initializers must follow the order in which
// CommandEntry declares its members.
std::vector<CommandEntry> prefsCommands() {
  using P = store::Prefs;
  return {
      {.name = "fontSize",
       .relay = relay::kFullDevices,
       .handler = sizeSetting(8, 28, &P::fontSize)},
      {.name = "scrollback",
       .relay = relay::kFullDevices,
       .handler = sizeSetting(1'000, 200'000, &P::scrollback)},
      {.name = "railWidth",
       .relay = relay::kFullDevices,
       .handler = sizeSetting(180, 480, &P::railWidth)},
      {.name = "fontFamily", .relay = relay::kFullDevices, .handler = fontFamily},
      {.name = "cursorStyle",
       .relay = relay::kFullDevices,
       .handler = wordSetting({"block", "bar", "underline"}, &P::cursorStyle)},
      {.name = "theme",
       .relay = relay::kFullDevices,
       .handler = wordSetting({"dark", "light", "system"}, &P::theme)},
      {.name = "accentColor",
       .relay = relay::kFullDevices,
       .handler =
           wordSetting({"teal", "blue", "pink", "green", "orange", "purple"}, &P::accentColor)},
      {.name = "statusLine", .relay = relay::kFullDevices, .handler = statusLine},
      {.name = "notifications",
       .relay = relay::kFullDevices,
       .handler =
           [](CommandContext& ctx, const Command& c) {
             bool off = c.kind == "off";
             apply(ctx, [off](P& p) { return setField(p.notificationsOff, off); });
           }},
      {.name = "cursorBlink",
       .relay = relay::kFullDevices,
       .handler =
           [](CommandContext& ctx, const Command& c) {
             // The field says steady, the opposite of blinking, so "off" stores true.
             bool steady = c.kind == "off";
             apply(ctx, [steady](P& p) { return setField(p.cursorSteady, steady); });
           }},
      {.name = "updates", .relay = relay::kFullDevices, .handler = updates},
      {.name = "screenReader",
       .relay = relay::kFullDevices,
       .handler = switchSetting("on", &P::screenReader)},
      {.name = "railExpanded",
       .relay = relay::kFullDevices,
       .handler = switchSetting("on", &P::railExpanded)},
      {.name = "autoReviewDefault",
       .relay = relay::kFullDevices,
       .handler = switchSetting("on", &P::autoReviewDefault)},
      {.name = "dudStatus", .relay = relay::kFullDevices, .handler = dudStatus},
      {.name = "conflictRadar", .relay = relay::kFullDevices, .handler = conflictRadar},
      {.name = "pushNotify", .relay = relay::kFullDevices, .handler = pushNotify},
      {.name = "pushAnonymous", .relay = relay::kFullDevices, .handler = pushAnonymous},
      {.name = "pushDelay", .relay = relay::kFullDevices, .handler = pushDelay},
      {.name = "helpSeen", .relay = relay::kFullDevices, .handler = helpSeen},
      {.name = "resetTips", .relay = relay::kFullDevices, .handler = resetTips},
      {.name = "dismissTip", .relay = relay::kFullDevices, .handler = dismissTip},
      {.name = "wakeSwitch", .relay = relay::kFullDevices, .handler = wakeSwitch},
      {.name = "checkForUpdate",
       .runs = Runs::kTask,
       .relay = relay::kFullDevices,
       .handler = checkForUpdate},
  };
}

}  // namespace quillmoor::server

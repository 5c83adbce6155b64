/*
 * Carries out the wake command: status prints the stored switches and recent wake events, the
 * other actions change a switch in the preferences. runWake fills a WakeDeps with the real
 * surroundings and hands it to runWakeWith, which parses the words, refuses what is not allowed
 * and then calls wakeStatus or wakeText or sets the switch itself. Reads go through WakeDeps, but
 * writes go straight to the store, so even a caller with replaced surroundings changes the
 * preferences file of its state directory. After setting a switch, the command reads the
 * preferences again to tell the user if wake is still held off.
 */
#include "cmd/wake_cmd.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "agent/catalog.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/text.h"
#include "cmd/action_args.h"
#include "cmd/entry.h"
#include "cmd/failure.h"
#include "legacyenv/legacyenv.h"
#include "team/files.h"

namespace quillmoor::cmd {

namespace {

// The tests compare the first and last lines of this text, so a change to either has to be made
// there too.
constexpr std::string_view kWakeUsage =
    "Usage: quillmoor wake [status] [-n count]\n"
    "       quillmoor wake on|off [-agent id | -pane id]\n"
    "       quillmoor wake text on|off -agent id\n"
    "\n"
    "Typed wake types one fixed line into an idle agent's input when it has unread\n"
    "mail. status shows the switches and the last wake events (no message text).\n"
    "on and off set the global switch, or with -agent or -pane the switch for an\n"
    "agent type or one pane. A wake needs every switch on. A switch takes effect\n"
    "within a second, and a wake already on its way stops before the line or its\n"
    "Enter if the switch is off by then. text on types the text of the message (one\n"
    "line, cleaned, at most 300 characters) instead of the fixed line, for an agent\n"
    "that cannot run commands; it is off for every agent and only offered where the\n"
    "agent's catalog entry says so (aider). on, off and text must be run outside a\n"
    "Quillmoor pane, and on and text on from a terminal you are typing in.\n";

// Damage is recognised by this exact text in the store's error. If the two drift apart, status
// treats damage as an ordinary read failure and stops instead of showing what could be read.
constexpr std::string_view kPrefsDamaged = "the preferences file is damaged";

std::string listOrNone(const std::vector<std::string>& v) {
  return v.empty() ? "none" : base::Join(v, ", ");
}

// Gives local time to the second, such as "2024-05-01 09:30:00". That is 19 characters, well
// within the buffer.
std::string localStamp(const base::Time& t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t.ToSys());
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool isDamage(const base::Error& e) { return e.Text() == kPrefsDamaged; }

// Damage is the one read failure status survives: p then holds the switches that could still be
// read, and the command can end in success. On another failure it returns before printing
// anything.
base::Status wakeStatus(const WakeDeps& d, int64_t n, std::FILE* out) {
  store::Prefs p;
  auto prefs = d.readWake(&p);
  if (!prefs) {
    if (!isDamage(prefs.error())) {
      return base::Unexpected(base::Error::Wrap(
          "the preferences could not be read, so wake is off: " + prefs.error().Text(),
          prefs.error()));
    }
    WriteNow(out, "preferences damaged, wake is off for every pane until you set a switch again\n");
    WriteNow(out,
        "(the file may have been moved aside; switches below are what could be read from it)\n");
  } else {
    p = std::move(*prefs);
  }
  // The store keeps what is switched off, so an empty list of agents or panes means none is held
  // back. The text list is the other way round and names the agents for which text is on.
  WriteNow(out, fmt::format("global: {}\n", p.wake.off ? "off" : "on"));
  WriteNow(out, fmt::format("agent types off: {}\n", listOrNone(p.wake.agents)));
  WriteNow(out, fmt::format("panes off: {}\n", listOrNone(p.wake.panes)));
  WriteNow(out, fmt::format("message text typed for: {}\n", listOrNone(p.wake.textAgents)));
  WriteNow(out, "A wake is typed only when every switch is on and the agent's wake rule is tested.\n");
  WriteNow(out,
      "A structured pane has no screen and no rule: it is woken with a prompt when it is "
      "idle.\n");
  // The switches are already printed here, so a failure to read the log still leaves them on the
  // screen.
  auto events = d.readEvents();
  if (!events) {
    return base::Unexpected(base::Error::Wrap(
        "the event log could not be read: " + events.error().Text(), events.error()));
  }
  std::vector<team::Event> wakes;
  for (const auto& e : *events) {
    if (e.Kind == "wake") wakes.push_back(e);
  }
  // Stable, so events with the same time keep their order in the log.
  std::stable_sort(wakes.begin(), wakes.end(),
                   [](const team::Event& a, const team::Event& b) { return a.Time < b.Time; });
  // A negative count is raised to 0 first. Cast directly, -2 would become a huge size and keep
  // every event.
  size_t keep = static_cast<size_t>(std::max<int64_t>(n, 0));
  // Drops from the front, where the oldest are: with 12 wakes and a count of 10, the first two go.
  if (wakes.size() > keep) wakes.erase(wakes.begin(), wakes.end() - static_cast<long>(keep));
  // Reached both when the log holds no wake and when the count is 0.
  if (wakes.empty()) {
    WriteNow(out, "no wake events\n");
    return base::Ok();
  }
  WriteNow(out, "last wake events:\n");
  for (const auto& e : wakes) {
    WriteNow(out, fmt::format("  {}  pane {}  {}  message {}  rule {} {}{}\n", localStamp(e.Time),
                         e.Pane, e.Agent, e.ID, e.RuleSource, e.Rule,
                         e.Unsubmitted ? " (typed, Enter not sent)" : ""));
  }
  return base::Ok();
}

// Sets whether message text is typed for one agent type. The caller has already checked the place
// it is run from; the word and the agent are checked here.
base::Status wakeText(const WakeDeps& d, const std::string& word, const std::string& agent,
                      std::FILE* out, std::FILE* err) {
  // The word is empty when none stood before the flags, so "text -agent aider" ends here as well.
  if ((word != "on" && word != "off") || agent.empty()) {
    WriteNow(err, kWakeUsage);
    return base::Unexpected(base::Error::New("text takes on or off and -agent"));
  }
  bool on = word == "on";
  // Only turning on asks the catalog. Off goes through for an agent that does not offer text, so a
  // setting left from before can still be removed.
  if (on && !d.offersText(agent)) {
    return base::Unexpected(base::Errorf(
        "{} is not offered text mode: it is for an agent that cannot run commands, and the "
        "catalog entry for {} does not say it is one",
        agent, agent));
  }
  if (auto st = store::UpdatePrefs([&](store::Prefs& p) { return p.SetWake("text", agent, on); });
      !st) {
    return base::Unexpected(
        base::Error::Wrap("could not save the setting: " + st.error().Text(), st.error()));
  }
  WriteNow(out, fmt::format("Typed wake text for {}: {}\n", agent, word));
  return base::Ok();
}

}  // namespace

// Checks go from what was typed to where it was typed: flags, action, conflicting flags, then
// pane, terminal and pane API. The tests rely on this order, since a call that breaks several
// rules reports only the first.
base::Status runWakeWith(const WakeDeps& d, const std::vector<std::string>& args,
                         std::FILE* out, std::FILE* err) {
  // Without an action word the command is status, so a bare "wake" changes nothing.
  const ActionWord word = TakeAction(args, "status");
  const std::string& action = word.action;
  // text takes its on or off before the flags.
  ActionWord flags = word;
  std::string state;
  // In "text on -agent aider" this takes "on" and moves the start of the flags to -agent. It
  // accepts any word without a leading dash; wakeText turns away what is neither on nor off.
  if (action == "text" && flags.next < args.size() && !args[flags.next].starts_with("-")) {
    state = args[flags.next++];
  }
  std::string agent, pane;
  int64_t n = 10;
  base::FlagSet fs("wake");
  fs.String(&agent, "agent", "", "agent type");
  fs.String(&pane, "pane", "", "pane id");
  fs.Int(&n, "n", 10, "events to show");
  // A value here means the command is finished, by help or by misuse, and its status is passed on
  // as it is.
  if (auto done = ParseActionFlags(fs, flags, args, kWakeUsage, out, err)) return *done;
  // Handled before the checks on the place, so status also works inside a pane and without a
  // terminal.
  if (action == "status") {
    if (!agent.empty() || !pane.empty()) {
      WriteNow(err, kWakeUsage);
      return base::Unexpected(base::Error::New("status takes no -agent or -pane"));
    }
    return wakeStatus(d, n, out);
  }
  if (action != "on" && action != "off" && action != "text") {
    WriteNow(err, kWakeUsage);
    return base::Unexpected(base::Errorf("unknown action {}", base::Quote(action)));
  }
  if (!agent.empty() && !pane.empty()) {
    return base::Unexpected(base::Error::New("give -agent or -pane, not both"));
  }
  // Holds for off as well as on, unlike the two checks below.
  if (d.inPane()) {
    return base::Unexpected(base::Error::New(
        "this changes what is typed into panes, so it is not run from inside a pane; run it in "
        "a terminal outside Quillmoor"));
  }
  // Turning something off needs no terminal, so a script outside a pane can do it.
  if (action == "on" || (action == "text" && state == "on")) {
    if (!d.isTerminal()) {
      return base::Unexpected(base::Error::New(
          "on is run from a terminal you are typing in, and stdin here is not one"));
    }
    if (d.hasPaneAPI()) {
      return base::Unexpected(base::Error::New(
          "this environment has a pane's API address or token, so on is refused; run it in a "
          "terminal outside Quillmoor"));
    }
  }
  if (action == "text") return wakeText(d, state, agent, out, err);

  // With neither flag the scope is global and the id stays empty; "-agent codex" gives "agent" and
  // "codex". At most one flag is set by now.
  std::string scope = !agent.empty() ? "agent" : !pane.empty() ? "pane" : "global";
  std::string id = !agent.empty() ? agent : pane;
  bool on = action == "on";
  if (auto st = store::UpdatePrefs([&](store::Prefs& p) { return p.SetWake(scope, id, on); });
      !st) {
    return base::Unexpected(
        base::Error::Wrap("could not save the setting: " + st.error().Text(), st.error()));
  }
  // Only a global choice clears the damage mark, and only once it is saved. After a switch for one
  // agent or pane the mark stays, and the read below reports it.
  if (scope == "global") store::ClearWakeDamaged();
  WriteNow(out, fmt::format("Typed wake for {}: {}\n", scope == "global" ? "everything" : scope + " " + id,
                       action));
  // The switch is saved by now, so a read failure other than damage is passed over and does not
  // turn the result into an error.
  auto now = d.readWake(nullptr);
  if (!now && isDamage(now.error())) {
    WriteNow(out,
        "Wake is still off everywhere: the preferences file was damaged. Run quillmoor wake on "
        "or quillmoor wake off to say what you want.\n");
  } else if (now && on && !now->WakeEnabled(agent, pane)) {
    WriteNow(out, "Still held off by another switch; wake status shows which.\n");
  }
  return base::Ok();
}

// A missing log counts as an empty one, so status works before any event was written. Other
// failures go back to the caller.
base::Result<std::vector<team::Event>> readWakeEvents() {
  auto path = team::EventsPath();
  if (!path) return base::Unexpected(path.error());
  auto bytes = base::ReadFile(*path);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return std::vector<team::Event>{};
    return base::Unexpected(bytes.error());
  }
  team::EventLog log;
  log.Load(*bytes);
  return log.Events();
}

base::Status runWake(const std::vector<std::string>& args, std::FILE* out) {
  WakeDeps d;
  d.inPane = [] { return !legacyenv::GetWarn(nullptr, "PANE").empty(); };
  d.readEvents = readWakeEvents;
  d.isTerminal = [] { return ::isatty(STDIN_FILENO) == 1; };
  // Either variable alone is enough to refuse on.
  d.hasPaneAPI = [] {
    return !legacyenv::GetWarn(nullptr, "API").empty() ||
           !legacyenv::GetWarn(nullptr, "TOKEN").empty();
  };
  d.readWake = store::ReadWake;
  // An id the catalog does not know is treated as not offering text.
  d.offersText = [](const std::string& id) {
    agent::Catalog cat = agent::Load();
    const agent::Spec* spec = cat.Find(id);
    return spec != nullptr && spec->OffersWakeText();
  };
  return runWakeWith(d, args, out, stderr);
}

int RunWake(const std::vector<std::string>& args) { return Finish("wake", runWake(args, stdout)); }

}  // namespace quillmoor::cmd

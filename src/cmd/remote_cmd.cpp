/*
 * Carries out `quillmoor remote` and its subcommands, which enrol this machine with a relay, pair
 * and manage devices, and undo both. RunRemote fills the hooks from the real process and calls
 * remoteCmd, which bundles them with the writer in a Ctx and picks a handler by the first word. A
 * handler parses its own flag set, loads the stored enrolment afresh, talks to the relay, prints
 * to the writer and returns a status. The enrolment is the state the commands share, so those that
 * change it also tell a running quillmoor through reportReload. The helpers towards the end turn
 * times, names and errors into text that fits 80 columns.
 */
#include "cmd/remote_cmd.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <thread>

#include "appwindow/window.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/text.h"
#include "cmd/entry.h"
#include "cmd/failure.h"
#include "cmd/join.h"
#include "cmd/pane_cmds.h"
#include "remote/config.h"
#include "remote/enrol.h"
#include "remote/plain.h"
#include "remote/qr.h"
#include "server/instance_api.h"

namespace quillmoor::cmd {

namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// Compared case-sensitively after trimming the ends. The same words are spelled out again in the
// usage texts, the -confirm help and the prompt of remoteDeleteAccountCmd, so a change here has to
// be made there too.
constexpr std::string_view kPhrase = "delete my account";

// What each handler gets: where to print and which hooks to use. It holds references only, so it
// must not outlive the arguments of remoteCmd, and callbacks that capture it must not outlive that
// call.
struct Ctx {
  const Writer& out;
  const RemoteHooks& h;
  void println(std::string_view s) const { out(std::string(s) + "\n"); }
  void err(std::string_view s) const {
    if (h.err) {
      // A caller that sets the err hook receives complaints itself; without one they go to
      // standard error, which keeps them out of the output written through `out`.
      h.err(s);
    } else {
      std::fwrite(s.data(), 1, s.size(), stderr);
    }
  }
};

base::Error fail(std::string text) { return base::Error::New(std::move(text)); }
base::Status failed(std::string text) { return base::Unexpected(fail(std::move(text))); }

// The question before a change that -yes skips: an answer when the change
// must not go on (refused without a terminal to ask on, or declined), none
// when it may.
std::optional<base::Status> declined(const Ctx& c, std::string_view verb,
                                     std::string_view question) {
  // A missing yesNo hook is how a handler learns that there is no terminal. That counts as a
  // failure, whereas an answer of no, below, is a success: the user got what they asked for.
  if (!c.h.yesNo) {
    return failed(fmt::format(
        "nothing has changed; run it again with -yes to {} without being asked, as a script has to",
        verb));
  }
  if (!c.h.yesNo(question)) {
    c.println("nothing has changed");
    return base::Ok();
  }
  return std::nullopt;
}

// The views point at string literals in usages(), so copies of a row stay valid. args starts with
// its own space because commandUsage puts it directly after the word.
struct Usage {
  std::string_view word, args, help;
};

// One row per command, read by usageOf. A new command also needs an entry in commandOf, a branch
// in remoteHelp, a line in mainUsage and a place among the candidates of unknownRemote; nothing
// ties these lists together.
const std::vector<Usage>& usages() {
  static const std::vector<Usage> u = {
      {"enable", " [flags]",
       "Enrol this machine with a relay, so its window can be opened from another\n"
       "device. A relay that checks email prints a confirmation code, which the page\n"
       "opened from the emailed link asks for."},
      {"pair", " [-desktop]",
       "Print a one-time link, and a QR code of it, that pairs a device with this\n"
       "machine."},
      {"status", "",
       "Say whether Quillmoor Remote is on, whether this machine is connected to its\n"
       "relay, the address a paired device opens it at, and which devices are paired."},
      {"devices", "",
       "List the paired devices, with the ids and names revoke takes, and the\n"
       "account's machines."},
      {"revoke", " <device id or name>",
       "Unpair a device, closing any window it has open. `quillmoor remote devices`\n"
       "lists the paired devices with their ids and names."},
      {"rename", " [-device <id or name>] <new name>",
       "Give this machine a new name, which is what every paired device and the\n"
       "account's other machines call it. With -device, rename a paired device\n"
       "instead; `quillmoor remote devices` lists them by id and name."},
      {"disable", "",
       "Turn Quillmoor Remote off on this machine and keep it enrolled. Nothing is\n"
       "deleted: the account and its paired devices stay, this machine shows as\n"
       "offline on them, and `quillmoor remote enable` turns it back on to the same\n"
       "account with no new sign-up. The account is kept while anything on it is in\n"
       "use, and deleted if nothing on it is used for 90 days."},
      {"remove", " [-force] [-yes]",
       "Take this machine off the account. The relay deletes this machine and nothing\n"
       "else: the account, its other machines, paired devices and verified email stay,\n"
       "even when this was its last machine. To erase the account, run\n"
       "`quillmoor remote delete-account`. A join code from\n"
       "`quillmoor remote pair -desktop` on another machine puts a machine back in it."},
      {"move", " [flags] <relay>",
       "Move this machine to another relay: enrol it there first, and take it off\n"
       "the relay it is on only once the new one answers. Every device paired with\n"
       "it has to pair again afterwards, with the new relay, because a device's\n"
       "pairing belongs to the relay it was made on."},
      {"artifacts", " off",
       "Switch off every kind of artifact that paired devices may view, and close the\n"
       "sockets they have open. It works with no window open. What a device may view is\n"
       "switched on again at the desk, in the window, where what it exposes is shown."},
      {"delete-account", " [-yes -confirm TEXT]",
       "Erase this machine's whole account on the relay: every machine in it, every\n"
       "paired device and the verified email's link to it. It shows what goes, then\n"
       "asks you to type `delete my account` exactly."},
  };
  return u;
}

// The pointer leads into the static table, so it stays good for the life of the program. It is
// null for a word with no row, which commandUsage turns into empty arguments and help.
const Usage* usageOf(std::string_view word) {
  for (const auto& u : usages()) {
    if (u.word == word) return &u;
  }
  return nullptr;
}

// Pass a null fs for a command without flags. With one, its flag descriptions follow the help
// after a blank line, and nothing is added when there are none to describe.
std::string commandUsage(std::string_view word, const base::FlagSet* fs) {
  const Usage* u = usageOf(word);
  std::string s = fmt::format("Usage: quillmoor remote {}{}\n\n{}\n", word, u ? u->args : "",
                              u ? u->help : "");
  if (fs) {
    std::string d = fs->Defaults();
    if (!d.empty()) s += "\n" + d;
  }
  return s;
}

std::string mainUsage() {
  return fmt::format(
      "Usage: quillmoor remote <command>\n"
      "\n"
      "Reach this machine's agents from another device, through a relay.\n"
      "\n"
      "Commands:\n"
      "  enable [-relay URL] [-name N] [-join CODE] [-invite CODE]\n"
      "                 enrol this machine with a relay\n"
      "  pair [-desktop]  print a one-time link (and QR code) that pairs a device;\n"
      "                 -desktop prints a code for enrolling another machine instead\n"
      "  status         say whether Quillmoor Remote is on, and connected\n"
      "  devices        list the paired devices and enrolled machines\n"
      "  revoke <id>    unpair a device, named by its id or its name\n"
      "  rename <name>  rename this machine; -device <id or name> renames a device\n"
      "  disable        turn Quillmoor Remote off here and stay enrolled, so enable\n"
      "                 later reconnects to the same account\n"
      "  remove [-force] [-yes]\n"
      "                 take this machine off the account; the account and its\n"
      "                 paired devices stay\n"
      "  move <relay>   enrol with another relay, then leave this one once it answers\n"
      "  delete-account [-yes -confirm TEXT]\n"
      "                 erase the account on the relay: every machine in it and every\n"
      "                 paired device; asks you to type a phrase first\n"
      "  artifacts off  stop paired devices viewing recordings and files from this\n"
      "                 machine, and close what they have open\n"
      "\n"
      "Run quillmoor remote help <command> for more about one of them.\n"
      "The relay is {} unless -relay or {}\n"
      "says otherwise.\n"
      "To move to another relay, run move; every device then has to pair again.\n"
      "In the window, Quillmoor Remote… in the command palette does the same things.\n"
      "Traffic is TLS to and from the relay. A terminal is also end-to-end encrypted\n"
      "between this machine and the paired browser, unless either side has no\n"
      "registered key. The chat view, pane state and dialogs are not, and the relay\n"
      "can read them.\n",
      remote::kDefaultRelay, "QUILLMOOR_RELAY");
}

// --- Flag sets ------------------------------------------------------------

struct remoteEnableFlags {
  std::string relay, name, join, invite;
};
// There is no relay field as in remoteEnableFlags, because the new relay is the command's one
// positional argument.
struct remoteMoveFlags {
  std::string name, join, invite;
  bool yes = false;
};
struct remoteRemoveFlags {
  bool force = false, yes = false;
};
struct remoteDeleteAccountFlags {
  bool yes = false;
  std::string confirm;
};

// A flag set whose complaints and usage go to the hooks' error writer.
void prepare(base::FlagSet& fs, const Ctx& c, std::string_view word) {
  // Both callbacks capture fs or c by reference, so the flag set and the context have to stay
  // where they are until parsing is over. The handlers keep both alive across their whole run.
  fs.SetOutput([&c](std::string_view s) { c.err(s); });
  // The word is copied into a string of the callback's own, since the view passed in need not last
  // as long as the flag set does.
  fs.SetUsage([&fs, &c, w = std::string(word)] { c.err(commandUsage(w, &fs)); });
}

void remoteEnableFlagSet(base::FlagSet& fs, remoteEnableFlags& f) {
  // The default is left empty so that enableAdvice can tell a relay named with -relay from none;
  // the variable and the built-in relay appear in the help text only.
  fs.String(&f.relay, "relay", "",
            fmt::format("the relay's `URL`\n(default: $QUILLMOOR_RELAY if set, else {})",
                        remote::kDefaultRelay));
  // This default and the next two come from the environment when the flag set is built. A
  // non-empty name, join code or invitation therefore doesn't mean that the flag was typed.
  fs.String(&f.name, "name", base::Getenv("QUILLMOOR_REMOTE_NAME"),
            "the `name` this machine goes by on your devices\n"
            "(default: $QUILLMOOR_REMOTE_NAME if set, else its host name)");
  fs.String(&f.join, "join", base::Getenv("QUILLMOOR_REMOTE_JOIN"),
            "a `code` from `quillmoor remote pair -desktop` on another machine,\n"
            "to join its account (default: $QUILLMOOR_REMOTE_JOIN if set)");
  fs.String(&f.invite, "invite", base::Getenv("QUILLMOOR_REMOTE_INVITE"),
            "an invitation `code`, for a relay that asks for one\n"
            "(default: $QUILLMOOR_REMOTE_INVITE if set)");
}
void remotePairFlagSet(base::FlagSet& fs, bool& desktop) {
  fs.Bool(&desktop, "desktop", false,
          "print a code that enrols another machine into this account,\n"
          "rather than pairing a device");
}
void remoteRemoveFlagSet(base::FlagSet& fs, remoteRemoveFlags& f) {
  fs.Bool(&f.force, "force", false, "forget the enrolment here even if the relay cannot be told");
  fs.Bool(&f.yes, "yes", false, "remove without asking first, as a script has to");
}
void remoteDeleteAccountFlagSet(base::FlagSet& fs, remoteDeleteAccountFlags& f) {
  fs.Bool(&f.yes, "yes", false,
          "for a script: delete without being asked to type the phrase;\nneeds -confirm too");
  fs.String(&f.confirm, "confirm", "",
            "the phrase `text`, \"delete my account\", for a script; needs -yes too");
}
void remoteMoveFlagSet(base::FlagSet& fs, remoteMoveFlags& f) {
  // Unlike enable, the defaults here are empty and no environment variable is read, so an
  // invitation or join code set up for one relay is not carried to another by these flags.
  fs.String(&f.invite, "invite", "", "an invitation `code`, for a new relay that asks for one");
  fs.String(&f.join, "join", "",
            "a `code` from `quillmoor remote pair -desktop` on a machine already on\n"
            "the new relay, to join its account");
  fs.String(&f.name, "name", "",
            "the `name` this machine goes by on the new relay (default: the one it has)");
  fs.Bool(&f.yes, "yes", false, "move without asking first, as a script has to");
}
void remoteRenameFlagSet(base::FlagSet& fs, std::string& device) {
  fs.String(&device, "device", "",
            "the paired `device` to rename, by its id or its name,\nrather than this machine");
}

// Folds parser failures into two sentinels. A request for help becomes kErrUsageShown, which
// remoteCmd turns into success; anything else becomes kErrAlreadyReported, because the flag set
// has written its complaint through the output set in prepare.
base::Status parseFlags(base::FlagSet& fs, const std::vector<std::string>& args) {
  auto st = fs.Parse(args);
  if (st) return st;
  if (base::Is(st.error(), base::kErrHelp)) return base::Unexpected(kErrUsageShown);
  return base::Unexpected(kErrAlreadyReported);
}

// For commands that take flags but no positional arguments. Only the first stray word is named:
// `remote status foo bar` complains about foo.
base::Status parseRemote(base::FlagSet& fs, const std::vector<std::string>& args) {
  if (auto st = parseFlags(fs, args); !st) return st;
  if (!fs.Args().empty()) {
    return failed(fmt::format(
        "{} takes no arguments, but was given {}; `quillmoor {} -h` says what it does take",
        fs.name(), base::Quote(fs.Args().front()), fs.name()));
  }
  return base::Ok();
}

// --- Shared refusals --------------------------------------------------------

base::Error loadAdvice(const base::Error& err) {
  return base::Error::Wrap(fmt::format("{} (`quillmoor remote remove -force` removes it)", err),
                           err);
}

// Two layers are unpacked here. A failed Load means the stored enrolment could not be read, and an
// empty value means there is none. A machine that is turned off still counts as enrolled, so
// callers that care must look at Disabled themselves.
base::Result<remote::Config> enrolled() {
  auto c = remote::Load();
  if (!c) return base::Unexpected(loadAdvice(c.error()));
  if (!*c) return base::Unexpected(remote::kErrNotEnabled);
  return **c;
}

// Adds the way back only when the relay has revoked this machine; other errors pass through
// unchanged. The original is wrapped along with the new text so that callers can still examine it.
base::Error relayRefusal(const base::Error& err) {
  if (remote::IsRevoked(err)) {
    return base::Error::Wrap(
        fmt::format("{}; `quillmoor remote enable` enrols this machine again", err), err);
  }
  return err;
}

remote::Client clientOf(const remote::Config& c) {
  return remote::Client{.Relay = c.Relay, .Token = c.Token, .Version = DisplayVersion()};
}

remote::EnrolOptions enrolOptions() { return remote::EnrolOptions{.Version = DisplayVersion()}; }

// Call this after the stored enrolment has changed. The fallback is printed when no quillmoor was
// there to be told; an empty one means that case passes in silence.
void reportReload(const Ctx& c, std::string_view fallback) {
  if (!c.h.reload) return;
  auto [told, err] = c.h.reload();
  // The error is looked at before `told`, since a reload that was sent and then failed comes back
  // with both set, and it must not be reported as picked up.
  if (err) {
    c.println(fitted(fmt::format(
        "the running quillmoor could not be told ({}); restart it to pick this up", err)));
  } else if (told) {
    c.println("the running quillmoor has picked this up");
  } else if (!fallback.empty()) {
    c.println(fallback);
  }
}

// An interrupt (Ctrl+C) stops the enrolment in progress instead of ending
// the process, so that it can say what happened. SIGINT is blocked in every
// thread and taken by a watcher for as long as this lives.
class InterruptWatch {
 public:
  // The mask has to be set before the watcher starts, because a new thread inherits the mask of
  // its creator. A thread that leaves SIGINT unblocked would take the signal by its default action
  // and end the process.
  InterruptWatch() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    watcher_ = std::jthread([this, set](std::stop_token st) {
      while (!st.stop_requested()) {
        // The wait lasts a tenth of a second at a time so that the loop comes back to look at its
        // stop token; without a timeout the destructor's join would hang until somebody pressed
        // Ctrl+C.
        timespec ts{0, 100'000'000};
        if (sigtimedwait(&set, nullptr, &ts) == SIGINT) {
          // The first interrupt is enough, so the watcher finishes here. Further ones stay
          // pending, blocked, until the destructor takes them off.
          source_.request_stop();
          return;
        }
      }
    });
  }
  ~InterruptWatch() {
    // The order matters: the watcher is joined first so that it cannot compete for the signal,
    // then a pending SIGINT is consumed, and only then is the old mask restored. Restoring it
    // earlier would deliver the pending signal and could end the process just after the work was
    // done.
    watcher_.request_stop();
    watcher_.join();
    // An interrupt that came after the watch ended is dropped with it.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGINT)) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      // A zero timeout makes this a poll: it takes the signal if it is there and returns at once
      // if it is not.
      timespec ts{0, 0};
      sigtimedwait(&set, nullptr, &ts);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  sigset_t old_{};
  std::stop_source source_;
  // Declared last so that source_ exists before the thread that uses it and outlives it.
  std::jthread watcher_;
};

// --- Enable and move --------------------------------------------------------

remote::VerifyCallback verifyEventPrinter(const Ctx& c) {
  return [&c](const remote::VerifyEvent& ev) {
    if (!ev.URL.empty()) {
      c.println(fitted("This relay needs a verified email before it will add a machine."));
      if (!ev.MatchCode.empty()) {
        c.println(fitted(fmt::format(
            "Your confirmation code is {}. Enter it on the page that opens from the email link. "
            "It is not in the email, so enter it only if you started this just now.",
            ev.MatchCode)));
      }
      // The link is printed below whether or not the browser opened, because a success here
      // doesn't show that a page appeared, and the user may want another device. The open hook,
      // when set, takes the place of the default browser.
      auto opened = c.h.open ? c.h.open(ev.URL) : appwindow::OpenDefault(ev.URL);
      if (!opened) {
        c.println("Open this link in a browser -- on this machine, your phone, or anywhere else:");
      } else {
        c.println(
            "Opened in your default browser. If nothing opened, or you'd rather use\n"
            "another device, open this link there instead:");
      }
      // Written directly and not through fitted, which would fold the blank lines and the indent
      // around the link into single spaces.
      c.out(fmt::format("\n  {}\n\n", ev.URL));
      c.println("Waiting for it to be verified... (Ctrl+C cancels; nothing is created until then)");
    } else if (ev.Done) {
      c.println("Verified.");
    } else if (!ev.Line.empty()) {
      c.println(ev.Line);
    }
  };
}

void printJoined(const Ctx& c, const remote::Registration& r) {
  std::string s = "That email already had a Quillmoor Remote account, so this machine joined it";
  if (r.desktops > 0) s += ": " + fmt::format("{} desktops", r.desktops);
  s += ".";
  c.println(fitted(s));
  c.println(fitted("Devices already paired with the account reach this machine too."));
}

// True only when there is a readable enrolment whose name differs from the trimmed one. A blank
// name, no enrolment or a failed load all give false, so the callers simply leave out the advice
// about names.
bool renaming(std::string_view name) {
  std::string t = base::TrimSpace(name);
  if (t.empty()) return false;
  auto c = remote::Load();
  return c && *c && t != (*c)->Name;
}

// The marker is a piece of the advice. If the error text already has it, the relay or the library
// has said as much, and the error goes back untouched so the user doesn't read the same thing
// twice.
base::Error withAdvice(const base::Error& err, std::string_view marker, std::string_view advice) {
  if (err.Text().find(marker) != std::string::npos) return err;
  return base::Error::Wrap(fmt::format("{}; {}", err, advice), err);
}

bool isVerifyRefusal(const base::Error& err) {
  // The email-verification refusals are worded by the verification itself,
  // and say what to do; they keep their status without more advice.
  return err.Text().find("email") != std::string::npos;
}

// Turns a failed enrolment into an error that names the next command to run. It is shared by
// enable and move; move passes an empty relay, which skips the branch that would suggest moving.
// The tests run from the most specific to the most general, so a new case has to be placed with
// the ones above it in mind.
base::Error enableAdvice(std::string_view relay, std::string_view name, std::string_view join,
                         std::string_view invite, const base::Error& err) {
  auto already = remote::AsAlreadyEnabled(err);
  auto wrap = [&err](std::string text) { return base::Error::Wrap(std::move(text), err); };
  // Reached when the machine is enrolled already and another relay was named. A relay that does
  // not parse, or that is the same one, falls through to the general advice for an enrolled
  // machine.
  if (already && !relay.empty()) {
    auto addr = remote::RelayURL(relay);
    if (addr && !remote::SameRelay(*addr, already->Relay)) {
      // Asks the other relay for a sign of life before recommending it, so this error path can
      // take a network round trip. Otherwise the advice could lead somebody off a working relay
      // towards a mistyped address.
      if (auto p = remote::Probe({}, *addr); !p) {
        return wrap(fmt::format(
            "{}; {} could not be reached ({}), so check that address before moving this "
            "machine there",
            err, *addr, p.error()));
      }
      // A join code or a new name has to be repeated in the suggested command. For example, with
      // -name "Front Desk" the advice ends in `enable -relay <address> -name "Front Desk"`, while
      // a name equal to the present one is left out.
      bool ren = renaming(name);
      if (!join.empty() || ren) {
        std::string flags = "-relay " + *addr;
        if (ren) flags += " -name " + cliWord(base::TrimSpace(name));
        if (!join.empty()) flags += " -join " + cliWord(join);
        return wrap(fmt::format(
            "{}; to join that account on {} instead, run `quillmoor remote remove` first, which "
            "takes this machine off its account and leaves the account, then "
            "`quillmoor remote enable {}`",
            err, *addr, flags));
      }
      return wrap(fmt::format(
          "{}; to move this machine to {}, run `quillmoor remote move {}`, after which every "
          "paired device has to pair again",
          err, *addr, *addr));
    }
  }
  if (already) {
    // An empty Err is read as the relay having answered for this enrolment. Only then does the
    // advice say to remove or rename; without an answer a plain remove could not tell the relay,
    // so the last return offers a retry or -force.
    bool answered = already->Err.ok();
    if (answered && !join.empty()) {
      return wrap(fmt::format(
          "{}; to join that account instead, run `quillmoor remote remove` first, which takes "
          "this machine off its account and leaves the account, then run this again",
          err));
    }
    if (answered && renaming(name)) {
      return wrap(fmt::format(
          "{}; to give this machine a new name, run `quillmoor remote rename {}`, which keeps "
          "this machine enrolled, with what is paired; enrolling it again takes "
          "`quillmoor remote remove` first, which leaves the account",
          err, cliWord(base::TrimSpace(name))));
    }
    if (answered) {
      return wrap(fmt::format(
          "{}, so there is nothing to do; to enrol this machine again, run "
          "`quillmoor remote remove` first, which takes it off its account and leaves the "
          "account",
          err));
    }
    return wrap(fmt::format(
        "{}; try again once the relay can be reached, or, if it is gone for good, run "
        "`quillmoor remote remove -force` to start again, which leaves this machine listed on it",
        err));
  }
  // From here on the machine was not enrolled before, and the relay's wording is matched by
  // substring. If that wording changes the advice disappears, but the error itself still gets
  // through.
  const std::string& text = err.Text();
  if (invite.empty() && text.find("needs an invite") != std::string::npos) {
    return withAdvice(err, "-invite", "pass it with -invite CODE");
  }
  if (!invite.empty() && text.find("invite code is not valid") != std::string::npos) {
    return withAdvice(err, "whoever runs the relay",
                      "whoever runs the relay makes invitations, and can make another");
  }
  if (text.find("not accepting new accounts") != std::string::npos) {
    return withAdvice(err, "remote pair -desktop",
                      "a machine already on it can take this one into its account: "
                      "`quillmoor remote pair -desktop` there prints the command to run here");
  }
  auto api = remote::AsAPIError(err);
  // A refusal with status 400 is put down to the join code only if one was given.
  if (!join.empty() && api && api->Status == 400) {
    return withAdvice(err, "remote pair -desktop",
                      "`quillmoor remote pair -desktop` on the other machine makes a new one");
  }
  if (api && api->Status == 409 && !isVerifyRefusal(err)) {
    return withAdvice(err, "remote remove",
                      "running `quillmoor remote remove` on one of that account's machines does "
                      "that");
  }
  // Advice is added only when the relay sent no message of its own; one that explains its limit is
  // shown as it stands.
  if (api && api->Status == 429 && api->Message.empty() && !isVerifyRefusal(err)) {
    return wrap(fmt::format(
        "{}; the relay is limiting how fast machines can be added to an account, so try again "
        "later",
        err));
  }
  return err;
}

// A stop token from the hooks wins over the watcher's, which lets a caller of remoteCmd cancel an
// enrolment without a signal. The returned token shares the state of its source, so it follows a
// later request.
std::stop_token stopOf(const RemoteHooks& h, InterruptWatch& w) {
  return h.stop ? *h.stop : w.token();
}

base::Status remoteEnable(const std::vector<std::string>& args, const Ctx& c) {
  base::FlagSet fs("remote enable");
  remoteEnableFlags f;
  remoteEnableFlagSet(fs, f);
  prepare(fs, c, "enable");
  if (auto st = parseRemote(fs, args); !st) return st;
  bool wasOff = false;
  // Read before Enable runs, because that call turns the enrolment back on and the earlier state
  // is needed for the wording below. A failed load leaves it false, and Enable then reports what
  // is wrong.
  if (auto cur = remote::Load(); cur && *cur) wasOff = (*cur)->Disabled;

  // Filled in by OnJoined if the relay adds this machine to an account that already existed. It is
  // declared before req because the callback refers to it.
  std::optional<remote::Registration> joined;
  remote::EnableRequest req{.Relay = f.relay,
                            .Name = f.name,
                            .Join = f.join,
                            .Invite = f.invite,
                            .OnVerify = verifyEventPrinter(c),
                            .OnJoined = [&joined](const remote::Registration& r) { joined = r; }};
  // Lives until the function returns, so Ctrl+C is held back during the closing messages and the
  // reload as well as during the enrolment itself.
  InterruptWatch watch;
  auto e = remote::Enable(remote::Context{.stop = stopOf(c.h, watch)}, enrolOptions(), req);
  if (!e) return base::Unexpected(enableAdvice(f.relay, f.name, f.join, f.invite, e.error()));
  if (e->reenrolled) c.println("the relay no longer knew this machine, so it has been enrolled again");
  const remote::Config& cfg = e->config;
  constexpr std::string_view kFallback = "quillmoor will connect to the relay when it next starts";
  // Turning back on gets the short message, and anything that made a new enrolment gets the full
  // one. A machine that was off but that the relay had forgotten counts as new, since its old
  // pairing can't be taken for granted.
  if (!wasOff || e->reenrolled) {
    c.println(fitted(fmt::format("Quillmoor Remote enabled: this machine is {} on {}",
                                 base::Quote(cfg.Name), cfg.Relay)));
    if (joined) printJoined(c, *joined);
    if (!f.join.empty()) {
      c.println("Joined the other machine's account: a device paired with either reaches both.");
    }
    reportReload(c, kFallback);
    c.println("Pair a device with `quillmoor remote pair`, or Quillmoor Remote… in the window.");
  } else {
    c.println(fitted(fmt::format(
        "Quillmoor Remote turned back on: this machine is {} on {}, on the same account as before",
        base::Quote(cfg.Name), cfg.Relay)));
    reportReload(c, kFallback);
  }
  return base::Ok();
}

// Checks what it can without the network first, then probes the new relay, explains, asks, and
// only then calls Move. Up to that call each return leaves this machine as it was.
base::Status remoteMoveCmd(const std::vector<std::string>& args, const Ctx& c) {
  base::FlagSet fs("remote move");
  remoteMoveFlags f;
  remoteMoveFlagSet(fs, f);
  prepare(fs, c, "move");
  if (auto st = parseFlags(fs, orderSpawnArgs(fs, args)); !st) return st;
  // Exactly one positional argument, the relay, is allowed. The flag set has not complained about
  // a wrong count, so the usage is written here before returning the sentinel that says it was.
  if (fs.Args().size() != 1) {
    c.err(commandUsage("move", &fs));
    return base::Unexpected(kErrAlreadyReported);
  }
  const std::string word = fs.Args().front();
  // This is a copy of the enrolment, so cur->Relay goes on naming the old relay in the messages
  // printed after Move has replaced the stored one.
  auto cur = enrolled();
  if (!cur) {
    if (base::Is(cur.error(), remote::kErrNotEnabled)) {
      return failed(fmt::format(
          "Quillmoor Remote is not enabled here, so there is nothing to move; "
          "`quillmoor remote enable -relay {}` enrols this machine there",
          word));
    }
    return base::Unexpected(cur.error());
  }
  auto to = remote::CheckRelay(word);
  if (!to) return base::Unexpected(to.error());
  if (remote::SameRelay(*to, cur->Relay)) {
    return failed(
        fmt::format("this machine is already on {}, so there is nowhere to move it", cur->Relay));
  }
  // Probed before the question is put, so that nobody is asked to confirm a move to a relay that
  // doesn't answer.
  if (auto p = remote::Probe({}, *to); !p) {
    return failed(fmt::format("{} could not be reached ({}); nothing has changed, and this "
                              "machine is still on {}",
                              *to, p.error(), cur->Relay));
  }
  c.println(fitted(fmt::format(
      "This moves {} from {} to {}: it enrols with the new relay first, and leaves the old one "
      "only once the new one answers.",
      base::Quote(cur->Name), cur->Relay, *to)));
  c.println(fitted(
      "Every device paired with this machine will then have to pair again, with the new relay, "
      "because a device's pairing belongs to the relay it was made on."));
  c.println(fitted(fmt::format(
      "Only this machine leaves {}. Its account there stays, with its other machines and paired "
      "devices.",
      cur->Relay)));
  // The explanation above is printed with -yes too, which leaves a script's log with a record of
  // what was moved and where.
  if (!f.yes) {
    if (auto answer = declined(c, "move", "Move it?")) return *answer;
  }
  std::optional<remote::Registration> joined;
  remote::EnableRequest req{.Relay = *to,
                            .Name = f.name,
                            .Join = f.join,
                            .Invite = f.invite,
                            .OnVerify = verifyEventPrinter(c),
                            .OnJoined = [&joined](const remote::Registration& r) { joined = r; }};
  InterruptWatch watch;
  auto m = remote::Move(
      remote::Context{.stop = stopOf(c.h, watch)}, enrolOptions(),
      [&c] { reportReload(c, "quillmoor will connect to the new relay when it next starts"); },
      req);
  if (!m) {
    // The empty relay keeps enableAdvice from suggesting a move, which is what has just failed.
    // The text is then wrapped with the relay the machine is still on.
    base::Error advised = enableAdvice("", f.name, f.join, f.invite, m.error());
    return base::Unexpected(base::Error::Wrap(
        fitted(fmt::format("{} (this machine is still on {})", advised, cur->Relay)), advised));
  }
  c.println(fitted(fmt::format("moved: this machine is {} on {}", base::Quote(m->config.Name),
                               m->config.Relay)));
  if (joined) printJoined(c, *joined);
  // The move has succeeded even with a warning: the old relay could not be told, so it still lists
  // the machine, and the user has to tidy that up from a paired device.
  if (m->warning) {
    c.println(fitted(fmt::format(
        "{} could not be told ({}), so it will go on listing this machine, offline, until a "
        "device paired there removes it",
        cur->Relay, m->warning)));
  }
  c.println("Pair each device again with `quillmoor remote pair`, or Quillmoor Remote… in the\n"
            "window.");
  return base::Ok();
}

// --- Pair, status and devices -----------------------------------------------

base::Status remotePairCmd(const std::vector<std::string>& args, const Ctx& c) {
  base::FlagSet fs("remote pair");
  bool desktop = false;
  remotePairFlagSet(fs, desktop);
  prepare(fs, c, "pair");
  if (auto st = parseRemote(fs, args); !st) return st;
  auto cfg = enrolled();
  if (!cfg) return base::Unexpected(cfg.error());
  // Being turned off blocks only device pairing. A join code concerns the account and not this
  // machine's connection, so -desktop goes on.
  if (cfg->Disabled && !desktop) {
    return failed(
        "Quillmoor Remote is turned off on this machine, so a device paired now would find it "
        "offline; `quillmoor remote enable` turns it back on, and -desktop still prints a join "
        "code");
  }
  auto p = clientOf(*cfg).Pair({}, desktop ? "host" : "device");
  if (!p) return base::Unexpected(relayRefusal(p.error()));
  std::string expiry = describeExpiry(p->expiresAt, SysClock::now());
  if (desktop) {
    // Prints the default relay in its standard spelling when the stored address is an equivalent
    // form of it, so that the command to copy looks the same everywhere.
    std::string relay =
        remote::SameRelay(cfg->Relay, remote::kDefaultRelay) ? std::string(remote::kDefaultRelay)
                                                             : cfg->Relay;
    // Written without fitted, because that would fold the line breaks and could split the command
    // at a space, and a command broken over two lines can't be pasted.
    c.out(fmt::format("On the other machine, run:\n\n  quillmoor remote enable -relay {} -join "
                      "{}\n\n",
                      relay, p->code));
    c.out("The machines then share an account: a device paired with either reaches both.\n");
    c.out(fmt::format("The code works once, {}.\n", expiry));
    return base::Ok();
  }
  if (p->url.empty()) return failed("the relay sent a pairing code but no link to open it with");
  c.out(fmt::format(
      "Open this link on the device you want to pair, or scan the code below:\n\n  {}\n\n",
      p->url));
  c.out(fmt::format("It works once, {}.\n", expiry));
  c.out("Whoever opens it can drive every agent here, so treat it like a password\nuntil then.\n");
  if (c.h.running && !c.h.running()) {
    c.println("quillmoor is not running here, so this machine is offline until it starts.");
  }
  c.out("If it will not scan, Quillmoor Remote… in the window shows it dark on white.\n");
  // No QR code is not an error: the link above is enough to pair, so the drawing is simply left
  // out.
  if (auto qr = remote::QRTerminal(p->url)) c.out("\n" + *qr);
  return base::Ok();
}

// Reports trouble with the relay as part of the status and still returns success; only an
// enrolment that cannot be read makes it fail. The lines share a nine-column label, either typed
// into the literal or made by labelled.
base::Status remoteStatusCmd(const std::vector<std::string>& args, const Ctx& c) {
  base::FlagSet fs("remote status");
  prepare(fs, c, "status");
  if (auto st = parseRemote(fs, args); !st) return st;
  auto loaded = remote::Load();
  if (!loaded) return base::Unexpected(loadAdvice(loaded.error()));
  if (!*loaded) {
    c.println("Quillmoor Remote is not enabled; `quillmoor remote enable` turns it on");
    auto relay = remote::RelayURL("");
    if (!relay) {
      c.println(labelled("relay:", relay.error().Text()));
    } else if (!base::TrimSpace(base::Getenv("QUILLMOOR_RELAY")).empty()) {
      c.out(fmt::format("relay:   {}, from {}\n", *relay, "QUILLMOOR_RELAY"));
    } else {
      c.out(fmt::format("relay:   {}, unless enable is given -relay\n         or {} is set\n",
                        *relay, "QUILLMOOR_RELAY"));
    }
    return base::Ok();
  }
  const remote::Config& cfg = **loaded;
  c.out(fmt::format("relay:   {}\n", cfg.Relay));
  auto roster = clientOf(cfg).Devices({});
  std::string name = cfg.Name;
  const remote::Host* self = nullptr;
  // The name held by the relay replaces the local one if it isn't blank, since a rename made
  // elsewhere reaches the relay first. The pointer leads into roster, which outlives its use
  // below.
  if (roster) {
    for (const auto& h : roster->hosts) {
      if (!h.self) continue;
      self = &h;
      if (!base::TrimSpace(h.name).empty()) name = h.name;
    }
  }
  c.println(labelled("machine:", fmt::format("{} ({})", name, cfg.HostID)));
  // Needs the roster as well as the local flag. If the relay did not answer, or has revoked this
  // machine, the next branch says so, as that matters more than being turned off here.
  if (cfg.Disabled && roster) {
    c.println(
        "state:   turned off here; the account is kept, so its devices see this\n"
        "         machine as offline. `quillmoor remote enable` turns it back on.");
    return base::Ok();
  }
  if (!roster) {
    if (remote::IsRevoked(roster.error())) {
      c.println(labelled("state:", remote::RevokedReason(roster.error())) +
                ";\n         `quillmoor remote enable` enrols it again");
    } else {
      c.println(labelled("state:", "could not ask the relay: " + roster.error().Text()));
    }
    return base::Ok();
  }
  if (self && self->online) {
    // Connected is the relay's word for it. If the relay disagrees, the running hook separates a
    // quillmoor that is up but cut off from one that isn't running at all.
    c.println("state:   connected");
  } else if (c.h.running && c.h.running()) {
    c.println(
        "state:   not connected, though quillmoor is running;\n"
        "         the Remote chip in its window says why");
  } else {
    c.println("state:   not connected (quillmoor connects while it is running)");
  }
  if (self && !self->url.empty()) c.out(fmt::format("open at: {}\n", self->url));
  if (!roster->devices.empty()) {
    // The summary gets 71 columns because the label before it takes 9 of the 80.
    c.out(fmt::format("devices: {}\n", pairedSummary(roster->devices, 71)));
  } else {
    c.println("devices: none paired; `quillmoor remote pair` pairs one");
  }
  return base::Ok();
}

base::Status remoteDevicesCmd(const std::vector<std::string>& args, const Ctx& c) {
  base::FlagSet fs("remote devices");
  prepare(fs, c, "devices");
  if (auto st = parseRemote(fs, args); !st) return st;
  auto cfg = enrolled();
  if (!cfg) return base::Unexpected(cfg.error());
  auto roster = clientOf(*cfg).Devices({});
  if (!roster) return base::Unexpected(relayRefusal(roster.error()));
  // True only when the hook exists and says no. Without the hook nothing is known, and printRoster
  // then falls back on the last time the machine was seen.
  bool notRunning = c.h.running && !c.h.running();
  printRoster(c.out, *roster, SysClock::now(), notRunning);
  return base::Ok();
}

// --- Revoke, rename, disable, remove, delete-account ------------------------

struct notADeviceError {
  remote::Host host;
};

base::Error notADevice(const remote::Host& h) {
  std::string text =
      h.self ? std::string("that is this machine, not a device; `quillmoor remote remove` takes "
                           "it off the relay")
             : fmt::format("{} is another of the account's machines, not a device; to take it "
                           "off, remove it from the Devices page of a paired device, or run "
                           "`quillmoor remote remove` on it",
                           base::Quote(orUnnamed(base::TrimSpace(h.name))));
  return base::Error::WithDetail(std::move(text), notADeviceError{h});
}

// Looks the roster up for a name, with five seconds to do it. Failure gives an empty result and no
// message, since the caller can still treat what was typed as an id.
std::optional<remote::Roster> rosterBriefly(const remote::Config& cfg) {
  remote::Context ctx{.deadline = std::chrono::steady_clock::now() + 5s};
  auto r = clientOf(cfg).Devices(ctx);
  if (!r) return std::nullopt;
  return *r;
}

// The name is empty both for a device that has none and for words that matched nothing, in which
// case id holds the words as typed.
struct Picked {
  std::string id, name;
};

bool equalFold(std::string_view a, std::string_view b) {
  return base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

// Resolves what the user typed. An id match returns at once and beats names, even names matched
// earlier in the loop. Next comes a single matching name, then an error for several, then an error
// if it names a machine. Anything left is passed on as an id for the relay to judge.
base::Result<Picked> pickDevice(const std::optional<remote::Roster>& roster,
                                const std::string& words) {
  if (!roster) return Picked{words, ""};
  const std::string t = base::TrimSpace(words);
  std::vector<const remote::Device*> named;
  for (const auto& d : roster->devices) {
    if (d.id == words || equalFold(d.id, t)) return Picked{d.id, base::TrimSpace(d.name)};
    // Blank input is kept from matching, as it would otherwise pick out devices without a name.
    if (!t.empty() && equalFold(base::TrimSpace(d.name), t)) named.push_back(&d);
  }
  if (named.size() == 1) return Picked{named[0]->id, base::TrimSpace(named[0]->name)};
  // Names need not be unique. With d1 called Phone and d2 called phone, typing PHONE matches both,
  // and the error lists d1 and d2 so that the user can repeat the command with an id.
  if (named.size() > 1) {
    std::string ids;
    for (const auto* d : named) ids += (ids.empty() ? "" : ", ") + d->id;
    return base::Unexpected(fail(fmt::format("{} devices are called {}; say which by its id: {}",
                                             named.size(), base::Quote(t), ids)));
  }
  if (!t.empty()) {
    // Tried only after the devices, so a device and a machine with the same name resolve to the
    // device.
    for (const auto& h : roster->hosts) {
      if (h.id == words || equalFold(h.id, t) || equalFold(base::TrimSpace(h.name), t)) {
        return base::Unexpected(notADevice(h));
      }
    }
  }
  return Picked{words, ""};
}

std::string deviceLabel(const Picked& p) {
  return p.name.empty() ? p.id : p.name + " (" + p.id + ")";
}

std::string joinWords(const std::vector<std::string>& w) {
  std::string s;
  for (const auto& x : w) s += (s.empty() ? "" : " ") + x;
  return s;
}

// With withMessage set, the answer must also carry the relay's own explanation. The callers use
// that to tell a 404 about the thing asked for from a bare one, which deleteAccountRefusal takes
// to mean that the relay doesn't know the request.
bool apiStatus(const base::Error& err, int status, bool withMessage = false) {
  auto a = remote::AsAPIError(err);
  return a && a->Status == status && (!withMessage || !a->Message.empty());
}

// Accepts a name of several words without quotes by joining the arguments with single spaces, so
// `revoke Old Phone` and `revoke "Old Phone"` look for the same device.
base::Status remoteRevokeCmd(const std::vector<std::string>& args, const Ctx& c) {
  base::FlagSet fs("remote revoke");
  prepare(fs, c, "revoke");
  if (auto st = parseFlags(fs, args); !st) return st;
  if (fs.Args().empty()) {
    c.err(commandUsage("revoke", nullptr));
    return base::Unexpected(kErrAlreadyReported);
  }
  auto cfg = enrolled();
  if (!cfg) return base::Unexpected(cfg.error());
  auto roster = rosterBriefly(*cfg);
  const std::string words = joinWords(fs.Args());
  auto picked = pickDevice(roster, words);
  if (!picked) return base::Unexpected(picked.error());
  // Several words are taken to be a name, so if none matched there is no point in sending them to
  // the relay as an id. One word is sent, since it may be an id that the roster lookup could not
  // confirm. Without a roster the name can't be checked, and the usage is shown.
  if (fs.Args().size() >= 2 && picked->name.empty()) {
    if (roster) {
      return failed(fmt::format(
          "no paired device is called {}; `quillmoor remote devices` lists them by id and name",
          base::Quote(words)));
    }
    c.err(commandUsage("revoke", nullptr));
    return base::Unexpected(kErrAlreadyReported);
  }
  if (auto st = clientOf(*cfg).Revoke({}, picked->id); !st) {
    if (apiStatus(st.error(), 404, true)) {
      return failed(fmt::format(
          "{}; `quillmoor remote devices` lists the paired ones, by id and name", st.error()));
    }
    return base::Unexpected(relayRefusal(st.error()));
  }
  c.println(fitted(fmt::format("unpaired {}; any window it had open has been closed",
                               deviceLabel(*picked))));
  return base::Ok();
}

// Shared by both forms of rename. A 405 is read as a relay without renaming, and a 404 with a
// message as an unknown device; the rest goes through relayRefusal.
base::Error renameRefusal(const base::Error& err) {
  if (apiStatus(err, 405)) {
    return base::Error::Wrap(
        fmt::format("{}; this relay is older than renaming, so a new name has to wait until it "
                    "is updated",
                    err),
        err);
  }
  if (apiStatus(err, 404, true)) {
    return base::Error::Wrap(
        fmt::format("{}; `quillmoor remote devices` lists the paired ones, by id and name", err),
        err);
  }
  return relayRefusal(err);
}

base::Status remoteRenameCmd(const std::vector<std::string>& args, const Ctx& c) {
  base::FlagSet fs("remote rename");
  std::string device;
  remoteRenameFlagSet(fs, device);
  prepare(fs, c, "rename");
  if (auto st = parseFlags(fs, orderSpawnArgs(fs, args)); !st) return st;
  const std::string typed = joinWords(fs.Args());
  if (base::TrimSpace(typed).empty()) {
    c.err(commandUsage("rename", &fs));
    return base::Unexpected(kErrAlreadyReported);
  }
  // The name is checked before the enrolment is loaded or the relay asked, so a bad one fails
  // without any network traffic, and the checked form is what gets sent.
  auto name = remote::CheckName(typed);
  if (!name) return base::Unexpected(name.error());
  auto cfg = enrolled();
  if (!cfg) return base::Unexpected(cfg.error());
  // Tests whether the flag was given, not whether it has text. An empty -device therefore never
  // falls through to renaming this machine.
  if (fs.Given("device")) {
    auto picked = pickDevice(rosterBriefly(*cfg), device);
    if (!picked) {
      // Picks out the case where the words named a machine, and replaces the advice about removal
      // with advice about renaming. Other errors, such as two devices of one name, pass through
      // below.
      if (const auto* nd = base::As<notADeviceError>(picked.error())) {
        if (nd->host.self) {
          return failed(
              "that is this machine, not a device; `quillmoor remote rename <new name>`, without "
              "-device, renames it");
        }
        return failed(fmt::format(
            "{} is another of the account's machines, not a device; it is renamed from the "
            "Devices page of a paired device, or with `quillmoor remote rename` on it",
            base::Quote(orUnnamed(base::TrimSpace(nd->host.name)))));
      }
      return base::Unexpected(picked.error());
    }
    if (auto st = clientOf(*cfg).RenameDevice({}, picked->id, *name); !st) {
      return base::Unexpected(renameRefusal(st.error()));
    }
    c.println(fitted(fmt::format("renamed {} to {}", deviceLabel(*picked), base::Quote(*name))));
    return base::Ok();
  }
  auto r = remote::Rename({}, enrolOptions(), *name);
  if (!r) return base::Unexpected(renameRefusal(r.error()));
  c.println(fitted(fmt::format("this machine is now {} on every paired device", base::Quote(*name))));
  // Needed only on this path, because renaming a device does not touch the enrolment stored here.
  // The empty fallback prints nothing when quillmoor isn't running.
  reportReload(c, "");
  return base::Ok();
}

base::Status remoteDisable(const std::vector<std::string>& args, const Ctx& c) {
  base::FlagSet fs("remote disable");
  prepare(fs, c, "disable");
  if (auto st = parseRemote(fs, args); !st) return st;
  // Three outcomes come back in one value: err when the enrolment could not be changed, had when
  // there was one to turn off, and neither when there was nothing to do, which counts as success.
  remote::Changed ch = remote::Disable();
  if (ch.err) {
    return base::Unexpected(base::Error::Wrap(
        fmt::format("{} (`quillmoor remote remove -force` forgets it)", ch.err), ch.err));
  }
  if (!ch.had) {
    c.println("Quillmoor Remote is not enabled");
    return base::Ok();
  }
  c.println("Quillmoor Remote turned off; this machine stays enrolled");
  c.println(fitted(
      "The account and its paired devices are untouched, and this machine shows as offline on "
      "them. `quillmoor remote enable` turns it back on to the same account, with no new "
      "sign-up. To take this machine off the account, run `quillmoor remote remove`."));
  c.println(fitted(
      "The account is kept while anything on it is in use, and deleted if nothing on it is used "
      "for 90 days."));
  reportReload(c, "");
  return base::Ok();
}

base::Status remoteRemoveCmd(const std::vector<std::string>& args, const Ctx& c) {
  base::FlagSet fs("remote remove");
  remoteRemoveFlags f;
  remoteRemoveFlagSet(fs, f);
  prepare(fs, c, "remove");
  if (auto st = parseRemote(fs, args); !st) return st;
  auto loaded = remote::Load();
  // An enrolment that can't be read stops the command unless -force is given. With -force it goes
  // on to Remove without the summary or question below, as there is no name or relay to show in
  // them.
  if (!loaded && !f.force) {
    return base::Unexpected(
        base::Error::Wrap(fmt::format("{} (-force removes it anyway)", loaded.error()),
                          loaded.error()));
  }
  if (loaded && *loaded) {
    const remote::Config& cfg = **loaded;
    c.println(fitted(fmt::format("This takes {} off its account on {}.", base::Quote(cfg.Name),
                                 cfg.Relay)));
    c.println(fitted(
        "It removes only this machine. The account, its other machines, paired devices and "
        "verified email stay, even if this is the last machine. An account that nothing on it "
        "uses for 90 days is deleted. To erase the account now, run "
        "`quillmoor remote delete-account`. To keep this machine enrolled and only turn "
        "Quillmoor Remote off, run `quillmoor remote disable`."));
    if (!f.yes) {
      if (auto answer = declined(c, "remove", "Remove it?")) return *answer;
    }
  }
  remote::Changed ch = remote::Remove({}, enrolOptions(), f.force);
  if (ch.err) {
    // Without -force, a relay that couldn't be told makes the removal fail, and this explains what
    // forcing it leaves behind: an entry on the relay that has to be removed from a paired device.
    if (remote::IsRelayUntold(ch.err)) {
      return failed(fmt::format(
          "{}; try again once the relay can be reached, or, if it is gone for good, run again "
          "with -force to forget the enrolment here anyway. The relay will then list this "
          "machine, offline, until it is removed from the Devices page of a paired device",
          ch.err));
    }
    return base::Unexpected(ch.err);
  }
  if (!ch.had) {
    c.println("Quillmoor Remote is not enabled");
    return base::Ok();
  }
  // A removal that went through although the relay wasn't told, which is what -force allows. The
  // closing lines about the account are then skipped, because the relay has confirmed nothing.
  if (ch.warning) {
    c.println(fitted(fmt::format("could not tell the relay ({}); forgetting the enrolment here "
                                 "anyway",
                                 ch.warning)));
  }
  c.println("this machine was removed from its account");
  if (!ch.warning) {
    c.println(fitted(
        "The account is still there, with its paired devices. `quillmoor remote delete-account` "
        "erases it."));
  }
  reportReload(c, "");
  return base::Ok();
}

// Adds a plain s for every count but one, so 0 gives "0 machines". It suits only nouns that form
// their plural that way.
std::string counted(int n, std::string_view what) {
  if (n == 1) return fmt::format("1 {}", what);
  return fmt::format("{} {}s", n, what);
}

// Says how certain it is that nothing was deleted. afterAsking is false for the preview, which
// changes nothing, and true once the deletion has been sent, when a lost answer leaves the outcome
// unknown.
base::Error deleteAccountRefusal(const remote::Config& cfg, const base::Error& err,
                                 bool afterAsking) {
  if (apiStatus(err, 404, true)) {
    return fail(fmt::format(
        "{}; nothing was deleted here. If the account is already gone, "
        "`quillmoor remote remove -force` clears this machine's enrolment",
        err));
  }
  // A 404 that reaches this line has no message, since the one above took the others. Together
  // with 405 it is read as a relay that doesn't offer the request at all.
  if (apiStatus(err, 405) || apiStatus(err, 404)) {
    return fail(fmt::format(
        "{} does not delete accounts from a desktop, which means it is older than that; whoever "
        "runs it can update it, or delete the account for you. Nothing has been deleted",
        cfg.Relay));
  }
  if (remote::IsRevoked(err)) return relayRefusal(err);
  if (afterAsking) {
    return fail(fmt::format(
        "{}; the account may already be gone, since the relay's answer may have been lost. If "
        "it is, `quillmoor remote remove` clears this machine's enrolment; if not, run this "
        "again once the relay answers",
        err));
  }
  return fail(fmt::format("{}; nothing has been deleted", err));
}

// Shows what would go, gets the phrase from the terminal or from -confirm, deletes on the relay,
// and clears the local enrolment last. If the relay refuses, the token needed for another try is
// still here.
base::Status remoteDeleteAccountCmd(const std::vector<std::string>& args, const Ctx& c) {
  base::FlagSet fs("remote delete-account");
  remoteDeleteAccountFlags f;
  remoteDeleteAccountFlagSet(fs, f);
  prepare(fs, c, "delete-account");
  if (auto st = parseRemote(fs, args); !st) return st;
  // Giving either flag counts as meaning to run unattended, so one without the other is refused
  // before anything is sent. `-yes` alone does not fall back to the question, and nor does
  // `-confirm` alone.
  const bool scripted = f.yes || fs.Given("confirm");
  if (scripted && !(f.yes && base::TrimSpace(f.confirm) == kPhrase)) {
    return failed(fmt::format(
        "-yes and -confirm go together, and -confirm must be exactly {}, so that an account is "
        "not deleted by half a command; nothing has been deleted",
        base::Quote(kPhrase)));
  }
  auto cfg = enrolled();
  if (!cfg) return base::Unexpected(cfg.error());
  remote::Context ctx{.deadline = std::chrono::steady_clock::now() + 30s};
  remote::Client client = clientOf(*cfg);
  auto preview = client.GetAccountPreview(ctx);
  if (!preview) return base::Unexpected(deleteAccountRefusal(*cfg, preview.error(), false));
  std::string email = remote::Plain(preview->email);
  c.println(fitted(fmt::format("This deletes the Quillmoor Remote account{} on {}, and everything "
                               "in it:",
                               email.empty() ? "" : " for " + email, cfg->Relay)));
  c.println(breakAt("  - ", 4,
                    counted(preview->desktops, "machine") +
                        ", this one included, which lose their enrolment"));
  c.println(breakAt("  - ", 4, counted(preview->devices, "paired device") + ", which are unpaired"));
  c.println(breakAt("  - ", 4, "the link between the verified email and the account"));
  c.println(fitted(
      "This cannot be undone. Enrolling again afterwards makes a new account. "
      "`quillmoor remote remove` takes only this machine off the account instead."));
  // A script has already supplied the phrase, so it sees the summary above but no prompt.
  if (!scripted) {
    if (!c.h.line) {
      return failed(fmt::format(
          "nothing has been deleted; there is no terminal to type `{}` in. A script gives -yes "
          "-confirm {}",
          kPhrase, base::Quote(kPhrase)));
    }
    std::string answer = base::TrimSpace(c.h.line("Type `delete my account` to delete the account: "));
    if (answer != kPhrase) {
      return failed(fmt::format(
          "that is not the phrase `{}`, typed exactly, so nothing has been deleted", kPhrase));
    }
  }
  auto gone = client.DeleteAccount(ctx);
  if (!gone) {
    if (apiStatus(gone.error(), 409)) {
      return failed(fmt::format("nothing has been deleted; {}", gone.error()));
    }
    return base::Unexpected(deleteAccountRefusal(*cfg, gone.error(), true));
  }
  // By now the account is gone and cannot be brought back, so a failure here is about leftovers on
  // this machine only, and the message says both.
  if (auto st = remote::Clear(); !st) {
    return failed(fmt::format(
        "the account was deleted, but the enrolment here could not be cleared ({}); "
        "`quillmoor remote remove -force` clears it",
        st.error()));
  }
  c.println(fitted(fmt::format("The account was deleted: {} and {} are gone.",
                               counted(gone->desktops, "machine"),
                               counted(gone->devices, "paired device"))));
  c.println(fitted(
      "Other machines that were on it lose their enrolment the next time they reach the relay; "
      "`quillmoor remote enable` on one starts a new account."));
  reportReload(c, "");
  return base::Ok();
}

// --- Dispatch ---------------------------------------------------------------

using Command = base::Status (*)(const std::vector<std::string>&, const Ctx&);

// Null means an unknown word. `ls` and `list` are second names for devices, and remoteHelp
// translates them on its own, so another synonym has to be added in both places. The static
// functions are shared; the map is built on first use.
Command commandOf(std::string_view word) {
  static const std::map<std::string_view, Command> table = {
      {"enable", remoteEnable},       {"move", remoteMoveCmd},
      {"pair", remotePairCmd},        {"status", remoteStatusCmd},
      {"devices", remoteDevicesCmd},  {"ls", remoteDevicesCmd},
      {"list", remoteDevicesCmd},     {"revoke", remoteRevokeCmd},
      {"rename", remoteRenameCmd},    {"disable", remoteDisable},
      {"remove", remoteRemoveCmd},    {"delete-account", remoteDeleteAccountCmd},
  };
  auto it = table.find(word);
  return it == table.end() ? nullptr : it->second;
}

// Switching artifact viewing off belongs to the artifact viewer, which this
// build does not have; the word is known so that it is not suggested away.
base::Status remoteArtifacts(const std::vector<std::string>&, const Ctx&) {
  return failed("artifact viewing is not available in this build, so there is nothing to switch off");
}

// Prints the usage of one command to the normal output, since help was asked for. An unknown word
// gets the main usage and an error with a suggestion.
base::Status remoteHelp(std::string_view word, const Ctx& c) {
  std::string w(word);
  if (w == "ls" || w == "list") w = "devices";
  if (w == "status" || w == "revoke" || w == "artifacts" || w == "devices") {
    c.out(commandUsage(w, nullptr));
    return base::Ok();
  }
  // The flag set is filled only to describe its flags and is never parsed, so the variables below
  // are targets that nothing reads. Defaults taken from the environment are looked up here too.
  base::FlagSet fs("remote " + w);
  remoteEnableFlags ef;
  remoteMoveFlags mf;
  remoteRemoveFlags rf;
  remoteDeleteAccountFlags df;
  bool desktop = false;
  std::string device;
  if (w == "enable") {
    remoteEnableFlagSet(fs, ef);
  } else if (w == "pair") {
    remotePairFlagSet(fs, desktop);
  } else if (w == "remove") {
    remoteRemoveFlagSet(fs, rf);
  } else if (w == "delete-account") {
    remoteDeleteAccountFlagSet(fs, df);
  } else if (w == "move") {
    remoteMoveFlagSet(fs, mf);
  } else if (w == "rename") {
    // `disable` has no flags, so it matches no branch above and reaches the common print with an
    // empty set. A command missing from this chain would be reported as unknown.
    remoteRenameFlagSet(fs, device);
  } else if (w != "disable") {
    c.out(mainUsage());
    return base::Unexpected(unknownRemote(word));
  }
  c.out(commandUsage(w, &fs));
  return base::Ok();
}

// Standard input is a terminal (a character device).
bool stdinIsTerminal() {
  struct stat st {};
  return fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode) && isatty(STDIN_FILENO) == 1;
}

// One buffered reader over standard input for both questions.
class StdinLines {
 public:
  // One line without its line break; what came before an end of input counts.
  std::string Read() {
    std::string line;
    while (true) {
      // Equal positions mean that the buffer is used up, which is also how it starts. Bytes left
      // after a newline stay for the next call, and that is why both prompts must share one
      // reader.
      if (pos_ == len_) {
        if (eof_) return line;
        ssize_t n = ::read(STDIN_FILENO, buf_, sizeof buf_);
        // A read error is treated like the end of input, and eof_ keeps later calls from trying
        // again.
        if (n <= 0) {
          eof_ = true;
          return line;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      char ch = buf_[pos_++];
      if (ch == '\n') return line;
      line += ch;
    }
  }

 private:
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// The flag says whether a running quillmoor was found and asked, and the error whether something
// went wrong. No instance gives false with no error, which lets reportReload print its fallback.
std::pair<bool, base::Error> reloadRunningRemote() {
  auto inst = RunningInstance(DefaultJoinOps());
  if (!inst) return {false, inst.error()};
  if (!*inst) return {false, {}};
  auto st = server::RequestRemoteReload((*inst)->URL, (*inst)->Token);
  if (!st) return {true, maskedReloadError(st.error(), (*inst)->Token)};
  return {true, {}};
}

}  // namespace

// Hides the instance's token in an error that is about to be printed. An empty token has to return
// early, because searching for an empty string succeeds at every position.
base::Error maskedReloadError(const base::Error& err, const std::string& token) {
  if (token.empty()) return err;
  std::string text = err.Text();
  // The search resumes three bytes on because the ellipsis put in takes three bytes in UTF-8, so
  // it starts right after the replacement.
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 3)) {
    text.replace(at, token.size(), "…");
  }
  // Built from the masked text alone. Wrapping err here would carry the unmasked text along as its
  // cause.
  return fail(text);
}

// Only y and yes, in either case, agree. An empty line or any other word is no, matching the [y/N]
// in the prompt.
bool yesAnswer(std::string_view answer) {
  std::string a = base::ToLowerASCII(base::TrimSpace(answer));
  return a == "y" || a == "yes";
}

// Fills lines up to 80 columns by words. Any run of white space in the text, line breaks included,
// becomes one space or one break. The prefix starts the first line, and later lines start with
// `indent` spaces. A word is never split, so a long link can run past the edge.
std::string breakAt(std::string_view prefix, size_t indent, std::string_view text) {
  auto chars = [](std::string_view s) {
    // Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. An
    // ellipsis is three bytes but counts as one column. Characters that a terminal draws two
    // columns wide still count as one.
    return static_cast<size_t>(
        std::count_if(s.begin(), s.end(), [](char ch) { return (ch & 0xC0) != 0x80; }));
  };
  std::string out(prefix);
  size_t col = chars(prefix);
  bool first = true;
  size_t i = 0;
  auto space = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
  };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    if (i == text.size()) break;
    size_t j = i;
    while (j < text.size() && !space(text[j])) ++j;
    std::string_view word = text.substr(i, j - i);
    size_t n = chars(word);
    // The first word follows the prefix directly, with no space and no test of the width, because
    // the prefix brings its own spacing.
    if (!first) {
      // The extra one is the space before the word. At column 75 a word of four characters fits,
      // as 75 + 4 + 1 is 80, and a word of five goes to the next line.
      if (col + n + 1 > 80) {
        out += "\n" + std::string(indent, ' ');
        col = indent;
      } else {
        out += ' ';
        col += 1;
      }
    }
    out += word;
    col += n;
    first = false;
    i = j;
  }
  return out;
}

std::string fitted(std::string_view text) { return breakAt("", 0, text); }

// Pads the label to nine columns and indents later lines by as much, so `state:` gets three spaces
// and `machine:` one. The literals in remoteStatusCmd that begin with "relay:   " are typed to the
// same width.
std::string labelled(std::string_view label, std::string_view text) {
  std::string l(label);
  if (l.size() < 9) l += std::string(9 - l.size(), ' ');
  return breakAt(l, 9, text);
}

std::string orUnnamed(std::string_view name) {
  // The blank test comes after Plain, so a name of which nothing visible is left also shows as
  // unnamed.
  std::string p = remote::Plain(name);
  if (base::TrimSpace(p).empty()) return "(unnamed)";
  return p;
}

// Counts the insertions, deletions and substitutions of single bytes that turn a into b, keeping
// just two rows of the table. Swapped neighbours cost two: "mvoe" is 2 away from "move".
int editDistance(std::string_view a, std::string_view b) {
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    // The finished row becomes prev for the next round, so the answer is in prev after the loop.
    // If a is empty the loop never runs, and the first row gives the length of b.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

base::Error unknownRemote(std::string_view word) {
  // The local variable shares its name with the namespace. `base::Error` below still works because
  // a name before `::` is looked up among namespaces and types only.
  base::Error base = fail(fmt::format("unknown command {}", base::Quote(word)));
  static const std::map<std::string, std::string> aliases = {
      {"on", "enable"},      {"start", "enable"},          {"setup", "enable"},
      {"register", "enable"}, {"off", "disable"},          {"stop", "disable"},
      {"pause", "disable"},  {"unregister", "remove"},     {"leave", "remove"},
      {"rm", "remove"},      {"delete", "delete-account"}, {"erase", "delete-account"},
      {"close-account", "delete-account"},                 {"unpair", "revoke"},
      {"add", "pair"},       {"link", "pair"},             {"qr", "pair"},
      {"info", "status"},    {"state", "status"},          {"name", "rename"},
      {"mv", "rename"},      {"migrate", "move"},          {"switch", "move"},
  };
  const std::string w = base::ToLowerASCII(base::TrimSpace(word));
  // Synonyms go first because spelling can mislead. "mv" is two letters short of "move", but the
  // table sends it to rename.
  if (auto it = aliases.find(w); it != aliases.end()) {
    return base::Error::Wrap(fmt::format("{}; did you mean {}?", base, it->second), base);
  }
  static const std::vector<std::string_view> candidates = {
      "enable", "pair",   "status", "devices", "revoke",         "rename",
      "disable", "remove", "move",  "delete-account", "artifacts"};
  // Starting at 3 with a strict comparison accepts a distance of at most 2. On a tie the earlier
  // candidate wins: "rmove" is 1 away from both remove and move, and remove is listed first.
  int best = 3;
  std::string_view winner;
  for (auto cand : candidates) {
    int d = editDistance(w, cand);
    if (d < best) {
      best = d;
      winner = cand;
    }
  }
  if (!winner.empty()) {
    return base::Error::Wrap(fmt::format("{}; did you mean {}?", base, winner), base);
  }
  return base;
}

// Quotes a word for a command the user will paste into a shell. Plain words stay bare, words with
// spaces and the like get double quotes, and an empty word becomes a pair of quotes so that it
// still counts as an argument.
std::string cliWord(std::string_view word) {
  // These characters keep a meaning inside double quotes in common shells, so such words go into
  // single quotes.
  if (word.find_first_of("$`\"\\!") != std::string_view::npos) {
    std::string s = "'";
    // A single quote can't stand inside single quotes, so each one closes the string, adds an
    // escaped quote and opens it again: it's $5 becomes 'it'\''s $5'.
    for (char ch : word) s += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return s + "'";
  }
  bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           std::string_view("._-:/@+=").find(ch) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  return "\"" + std::string(word) + "\"";
}

// Rounds down to one unit: 90 minutes gives "1 hour", 47 hours stays "47 hours" and 48 hours is "2
// days". Under a minute it would say "0 minutes", which ago and describeExpiry avoid by handling
// short times first.
std::string plainDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < 1h) {
    auto m = duration_cast<minutes>(d).count();
    return m == 1 ? "1 minute" : fmt::format("{} minutes", m);
  }
  if (d < 48h) {
    auto h = duration_cast<hours>(d).count();
    return h == 1 ? "1 hour" : fmt::format("{} hours", h);
  }
  return fmt::format("{} days", duration_cast<hours>(d).count() / 24);
}

std::string ago(const base::Time& t, SysClock::time_point now) {
  if (t.IsZero()) return "never";
  auto d = now - t.ToSys();
  // A time in the future, as when two clocks disagree, gives a negative difference and so ends up
  // as "just now".
  if (d >= std::chrono::minutes(1)) return plainDuration(d) + " ago";
  return "just now";
}

// Gives a phrase that fits after "works once,", such as "until 14:05 (10 minutes from now)". The
// clock time is in this machine's time zone, and a missing expiry gets a vague phrase instead of a
// wrong time.
std::string describeExpiry(const base::Time& expires, SysClock::time_point now) {
  using namespace std::chrono;
  if (expires.IsZero()) return "for a short while";
  auto diff = expires.ToSys() - now;
  // Rounded to the nearest minute, halves away from zero.
  auto ns = duration_cast<nanoseconds>(diff).count();
  const int64_t minute = 60'000'000'000;
  // 89 seconds give 1 minute and 90 give 2. Under 30 seconds the result is 0, and an expiry
  // already past comes out as 0 or negative, so both take the "less than a minute" line below.
  int64_t mins = ns >= 0 ? (ns + minute / 2) / minute : -((-ns + minute / 2) / minute);
  if (mins < 1) return "for less than a minute";
  std::time_t e = SysClock::to_time_t(expires.ToSys());
  std::time_t n = SysClock::to_time_t(now);
  std::tm et{}, nt{};
  localtime_r(&e, &et);
  localtime_r(&n, &nt);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string when = fmt::format("{:02}:{:02}", et.tm_hour, et.tm_min);
  // The date is added only when the expiry falls on another local day. The year is compared too,
  // since the same day number comes round each year.
  if (et.tm_year != nt.tm_year || et.tm_yday != nt.tm_yday) {
    when = fmt::format("{} {} {} {}", kDays[et.tm_wday], et.tm_mday, kMonths[et.tm_mon], when);
  }
  return fmt::format("until {} ({} from now)", when, plainDuration(minutes(mins)));
}

// Lists as many names as fit in width characters and counts the rest. With width 30 and Phone,
// Tablet and Laptop, it gives "3 paired: Phone and 2 more", since adding Tablet and " and 1 more"
// would take 34.
std::string pairedSummary(const std::vector<remote::Device>& devices, size_t width) {
  auto chars = [](const std::string& s) {
    return static_cast<size_t>(
        std::count_if(s.begin(), s.end(), [](char ch) { return (ch & 0xC0) != 0x80; }));
  };
  const size_t n = devices.size();
  std::string text = fmt::format("{} paired", n);
  for (size_t i = 0; i < n; ++i) {
    size_t left = n - i - 1;
    std::string more = left > 0 ? fmt::format(" and {} more", left) : "";
    std::string cand =
        text + (i == 0 ? ": " : ", ") + orUnnamed(base::TrimSpace(devices[i].name));
    // The tail is measured along with the name, so the text kept so far always has room for its
    // own tail. That is why the shortened form returned below needs no further check.
    if (chars(cand + more) > width) {
      if (i == 0) return fmt::format("{} paired", n);
      return fmt::format("{} and {} more", text, n - i);
    }
    text = cand;
  }
  return text;
}

// Prints devices and then machines, one entry per line, wrapped by breakAt. The caller passes
// `now` so that all the ages are measured from the same moment.
void printRoster(const Writer& out, const remote::Roster& roster, SysClock::time_point now,
                 bool notRunning) {
  if (!roster.devices.empty()) {
    out("Devices (`quillmoor remote revoke <id or name>` unpairs one):\n");
    size_t w = 0;
    for (const auto& d : roster.devices) w = std::max(w, d.id.size());
    for (const auto& d : roster.devices) {
      // Ids are padded to the longest one, so with a1 and b22 the first prefix is "  a1   ". Later
      // lines are indented by the length of the prefix and line up under the name.
      std::string prefix = fmt::format("  {:<{}}  ", d.id, w);
      out(breakAt(prefix, prefix.size(), orUnnamed(d.name) + ", last seen " + ago(d.lastSeen, now)) +
          "\n");
    }
  } else {
    out("No devices are paired. `quillmoor remote pair` pairs one.\n");
  }
  if (!roster.hosts.empty()) {
    out("\nMachines:\n");
    for (const auto& h : roster.hosts) {
      // The relay's word that a machine is online comes first. For this machine, a quillmoor known
      // not to be running explains more than a last-seen time, so that is preferred.
      std::string status = h.online                  ? std::string("online")
                           : (h.self && notRunning) ? std::string("offline, quillmoor is not running here")
                                                     : "offline, last seen " + ago(h.lastSeen, now);
      out(breakAt("  ", 4, orUnnamed(h.name) + (h.self ? " (this one)" : "") + ": " + status) +
          "\n");
    }
  }
}

// The entry point that doesn't depend on the process: output and side effects go through `out` and
// the hooks. Both are held by reference for the length of the call.
base::Status remoteCmd(const std::vector<std::string>& args, const Writer& out,
                       const RemoteHooks& hooks) {
  Ctx c{out, hooks};
  if (args.empty()) {
    out(mainUsage());
    return base::Ok();
  }
  const std::string& word = args[0];
  if (word == "-h" || word == "--help" || word == "help") {
    if (args.size() > 1) return remoteHelp(args[1], c);
    out(mainUsage());
    return base::Ok();
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // `artifacts` is matched here and is missing from the table in commandOf, so a lookup there
  // alone reports it as unknown.
  Command cmd = word == "artifacts" ? remoteArtifacts : commandOf(word);
  if (cmd) {
    auto st = cmd(rest, c);
    // Asking for a command's help with -h stops its handler through an error, which is turned into
    // success here so that the exit status does not report a failure.
    if (!st && base::Is(st.error(), kErrUsageShown)) return base::Ok();
    return st;
  }
  out(mainUsage());
  return base::Unexpected(unknownRemote(word));
}

// Connects the commands to the real process. It leaves the open, stop and err hooks alone, and
// where those are unset the handlers fall back on the default browser, the InterruptWatch and
// standard error.
int RunRemote(const std::vector<std::string>& args) {
  RemoteHooks hooks;
  hooks.reload = reloadRunningRemote;
  hooks.running = [] {
    auto inst = RunningInstance(DefaultJoinOps());
    // A lookup that fails counts as not running, the same as one that finds nothing.
    return inst && inst->has_value();
  };
  // Shared by both hooks through a shared_ptr, because the lambdas are copied into the hooks and
  // each copy has to see the same buffer.
  auto lines = std::make_shared<StdinLines>();
  // The two hooks stay unset when input is piped or redirected, and handlers take that as having
  // nobody to ask. Setting them anyway would let piped data answer a question about deleting or
  // moving.
  if (stdinIsTerminal()) {
    hooks.yesNo = [lines](std::string_view prompt) {
      std::string p = std::string(prompt) + " [y/N] ";
      // Prompts go to standard error, so they can be seen when the output is redirected to a file
      // and do not end up in it.
      std::fwrite(p.data(), 1, p.size(), stderr);
      std::fflush(stderr);
      return yesAnswer(lines->Read());
    };
    hooks.line = [lines](std::string_view prompt) {
      std::fwrite(prompt.data(), 1, prompt.size(), stderr);
      std::fflush(stderr);
      return base::TrimSpace(lines->Read());
    };
  }
  Writer out = [](std::string_view s) { Print(s); };
  return Finish("remote", remoteCmd(args, out, hooks));
}

}  // namespace quillmoor::cmd

/*
 * Turns the command line into an exit status. A first word found in the subcommand table runs that
 * subcommand, and `help <word>` is rewritten so that it takes the same path. Everything else goes
 * through the main flags, whose defaults come from the environment, and then through a fixed order
 * of checks: version, stray words, quit, agent id, detach, run. A check that ends the process
 * keeps the later ones from being looked at. Usage and complaints go to standard error, while the
 * version goes to standard output.
 */
#include "cmd/entry.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/flags.h"
#include "base/fs.h"
#include "base/text.h"
#include "cmd/detach.h"
#include "cmd/failure.h"
#include "cmd/instance.h"
#include "cmd/join.h"
#include "cmd/subcommands.h"
#include "cmd/update_cmd.h"
#include "cmd/version.h"

namespace quillmoor::cmd {

namespace {

// Writes by length, since a string_view need not end in a zero byte, and flushes so that the text
// is out before anything that follows.
void out(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

const Subcommand* findSubcommand(std::string_view word) {
  for (const auto& s : Subcommands()) {
    if (s.name == word) return &s;
  }
  return nullptr;
}

constexpr std::string_view kEnvironment =
    "Environment:\n"
    "  QUILLMOOR_UPDATE=off\n"
    "        do not look for new releases in the background; quillmoor update still works\n"
    "  QUILLMOOR_ALLOWED_HOSTS=<host>[,<host>...]\n"
    "        names besides 127.0.0.1 and localhost that the local server answers to, for\n"
    "        reaching it through a Kubernetes Service or an Ingress; a bare name allows any\n"
    "        port, name:port allows one\n"
    "  QUILLMOOR_RELAY=<url>\n"
    "        the relay that Quillmoor Remote goes through, instead of the default one\n"
    "        this build does not have Quillmoor Remote yet\n"
    "  QUILLMOOR_API_KEY=<key>\n"
    "        the key any API agent uses when neither its own variables nor a key stored\n"
    "        with quillmoor keys set hold one\n"
    "  QUILLMOOR_REMOTE_NAME / QUILLMOOR_REMOTE_JOIN / QUILLMOOR_REMOTE_INVITE=<value>\n"
    "        the defaults for remote enable's -name, -join and -invite, for a first-boot\n"
    "        script; this build does not have Quillmoor Remote yet\n"
    "  QUILLMOOR_DIR=<directory>, QUILLMOOR_START_AGENT=<id>\n"
    "  QUILLMOOR_FRESH / QUILLMOOR_SHELL_FIRST / QUILLMOOR_NO_WINDOW / QUILLMOOR_DETACH /\n"
    "  QUILLMOOR_SOLO=1 (or true)\n"
    "        the same as -C, -agent, -new, -shell, -no-window, -detach and -solo, for a\n"
    "        systemd unit or a container manifest;\n"
    "        a flag given on the command line always wins\n";

// A directory named by a stray word, for the suggestion line.
bool namesDirectory(const std::string& word) { return base::IsDir(word); }

}  // namespace

// Success is tested first because st.error() has a meaning only for a failed status. The
// already-reported sentinel is caught before the print, so a complaint is not shown twice.
int Finish(std::string_view word, const base::Status& st) {
  if (st) return 0;
  if (base::Is(st.error(), kErrAlreadyReported)) return 1;
  // helpers prints its own usage and ends well when asked for it.
  if (word == "helpers" && base::Is(st.error(), kErrUsageShown)) return 0;
  out(stderr, fmt::format("quillmoor {}: {}\n", word, st.error().Text()));
  return 1;
}

// The environment value is only a flag's default, so the command line wins: with QUILLMOOR_SOLO=1,
// -solo=false still gives false. The set keeps pointers into f, and its usage printer refers to fs
// itself, so both must stay in place until parsing is done.
void DefineMainFlags(base::FlagSet& fs, CliFlags& f) {
  std::string dir = base::Getenv("QUILLMOOR_DIR");
  fs.String(&f.opts.dir, "C", dir.empty() ? "." : dir,
            "`directory` to open the workspace on\n"
            "(default: $QUILLMOOR_DIR if set, else the working directory)");
  fs.String(&f.opts.agent, "agent", base::Getenv("QUILLMOOR_START_AGENT"),
            "`id` of the agent new panes start as for this run; quillmoor agents lists them\n"
            "(default: $QUILLMOOR_START_AGENT if set)");
  fs.Bool(&f.opts.fresh, "new", EnvBool("QUILLMOOR_FRESH"),
          "start with a single pane instead of the saved layout,\n"
          "which this run's layout then replaces\n"
          "(default: $QUILLMOOR_FRESH if set to 1 or true)");
  fs.Bool(&f.opts.shell, "shell", EnvBool("QUILLMOOR_SHELL_FIRST"),
          "open the first pane as a shell instead of an agent\n"
          "(default: $QUILLMOOR_SHELL_FIRST if set to 1 or true)");
  fs.Bool(&f.opts.noWindow, "no-window", EnvBool("QUILLMOOR_NO_WINDOW"),
          "do not open a window or need a browser here; print the URL and keep serving\n"
          "(default: $QUILLMOOR_NO_WINDOW if set to 1 or true)");
  fs.Bool(&f.opts.detach, "detach", EnvBool("QUILLMOOR_DETACH"),
          "keep running without a window; reattach later by running it again\n"
          "(default: $QUILLMOOR_DETACH if set to 1 or true)");
  fs.Bool(&f.quit, "quit", false, "stop a running instance and its agents");
  fs.Bool(&f.opts.solo, "solo", EnvBool("QUILLMOOR_SOLO"),
          "always start a new instance instead of attaching to a running one\n"
          "(default: $QUILLMOOR_SOLO if set to 1 or true)");
  fs.Bool(&f.version, "version", false, "print the version and exit");
  fs.SetUsage([&fs] { fs.Print(MainUsage(fs)); });
}

std::string MainUsage(const base::FlagSet& fs) {
  std::string u =
      "quillmoor runs your coding agents on hardware you control.\n"
      "\n"
      "Usage:\n"
      "  quillmoor [flags]\n"
      "\n"
      "Flags:\n";
  u += fs.Defaults();
  u += "\nSubcommands:\n";
  // A word with an empty usage adds nothing here, which is how `hook` stays out of the list.
  for (const auto& s : Subcommands()) u += s.usage;
  u += "  help [<subcommand>]\n        this usage, or a subcommand's own\n";
  u += "\n";
  u += kEnvironment;
  u += "\n"
       "Running it again attaches to an instance that is already going.\n"
       "Press F1 in the window for the help: the shortcuts, and how the rest of it works.\n";
  return u;
}

int Main(std::vector<std::string> args) {
  UseTestReleaseSource();
  // `help <word>` is `<word> -h` for the words the usage lists.
  if (!args.empty() && args[0] == "help") {
    // A missing word, an unknown one and one with an empty usage all end in the main usage and
    // status 0.
    const Subcommand* s = args.size() > 1 ? findSubcommand(args[1]) : nullptr;
    if (s == nullptr || s->usage.empty()) {
      base::FlagSet fs("quillmoor");
      CliFlags f;
      DefineMainFlags(fs, f);
      out(stderr, MainUsage(fs));
      return 0;
    }
    // The rewritten arguments fall through to the ordinary dispatch below, so `help spawn` runs
    // exactly what `spawn -h` runs.
    args = {args[1], "-h"};
  }
  if (!args.empty()) {
    // Only the very first word can be a subcommand: in `-new spawn`, spawn comes out of flag
    // parsing as a stray word and the process ends with 2.
    if (const Subcommand* s = findSubcommand(args[0])) {
      std::vector<std::string> rest(args.begin() + 1, args.end());
      return s->run(rest);
    }
  }

  CliFlags f;
  base::FlagSet fs("quillmoor");
  DefineMainFlags(fs, f);
  if (auto st = fs.Parse(args); !st) {
    return base::Is(st.error(), base::kErrHelp) ? 0 : 2;
  }
  // `-C .` counts as given although the value equals the default, so the value alone could not
  // tell the two apart.
  f.opts.dirGiven = fs.Given("C") || !base::Getenv("QUILLMOOR_DIR").empty();

  if (f.version) {
    out(stdout, fmt::format("quillmoor {} ({}/{})\n", DisplayVersion(), kOS, kArch));
    return 0;
  }
  if (!fs.Args().empty()) {
    const std::string& word = fs.Args().front();
    std::string msg = "quillmoor: unrecognised argument " + base::Quote(word) + "\n";
    static const std::vector<std::string> kFlagNames = {
        "C", "agent", "detach", "new", "no-window", "quit", "shell", "solo", "version"};
    // The directory test comes first, so a word like `new` gets the -C hint when a directory of
    // that name exists.
    if (namesDirectory(word)) {
      bool spaced = word.find_first_of(" \t") != std::string::npos;
      msg += "To open that directory: quillmoor -C " + (spaced ? base::Quote(word) : word) + "\n";
    } else if (std::ranges::find(kFlagNames, word) != kFlagNames.end()) {
      msg += "Did you mean -" + word + "?\n";
    }
    msg += "\n";
    out(stderr, msg);
    out(stderr, MainUsage(fs));
    return 2;
  }

  SetReportedVersion(DisplayVersion());

  // The agent id and -detach are not looked at with -quit. Finding nothing to stop counts as
  // success, so a script can call it twice.
  if (f.quit) {
    auto st = QuitRunning();
    if (st) return 0;
    if (base::Is(st.error(), kErrNoRunning)) {
      out(stdout, "quillmoor: nothing is running, so there is nothing to stop\n");
      return 0;
    }
    Fail(st.error());
    return 1;
  }

  // Checked before detaching, so that a bad id ends the process the user started, with status 2,
  // before a copy is made.
  if (!f.opts.agent.empty()) {
    if (auto st = CheckStartAgent(f.opts.agent); !st) {
      Say(st.error().Text());
      return 2;
    }
  }

  if (f.opts.detach) {
    DetachOutcome d = DetachFromTerminal();
    if (d.end) return d.status;
  }

  if (auto st = Run(f.opts); !st) {
    Fail(st.error());
    return 1;
  }
  return 0;
}

}  // namespace quillmoor::cmd

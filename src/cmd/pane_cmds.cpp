/*
 * Turns the command lines of spawn, peer-name and close into requests to the agent API and prints
 * what came of them. A command line is parsed and checked before the pane's environment is read,
 * so help and usage mistakes are answered outside a pane too. Parsing ends in a request, a marker
 * that the usage was shown, a marker that the complaint is already printed, or a sentence still to
 * be printed. The run functions turn the first marker into success and pass the other failures on
 * to Finish, which makes the exit status.
 */
#include "cmd/pane_cmds.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "base/flags.h"
#include "base/fs.h"
#include "base/text.h"
#include "cmd/entry.h"
#include "cmd/failure.h"
#include "cmd/team_cmd.h"
#include "hooks/pane_client.h"
#include "legacyenv/legacyenv.h"

namespace quillmoor::cmd {

namespace {

constexpr std::string_view kOutsidePane =
    "this only works inside a quillmoor pane, which is started with QUILLMOOR_API and "
    "QUILLMOOR_TOKEN set, and they are not set here; from any other terminal, run `quillmoor` to "
    "open the window and start the agent there";

// Writes by length, since a string_view need not end in a null byte.
void toStderr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// The asking pane as its environment names it; the outside-a-pane failure
// when the address or the token is missing.
base::Result<hooks::Caller> paneCaller() {
  hooks::Caller c;
  c.api = legacyenv::GetWarn(stderr, "API");
  c.token = legacyenv::GetWarn(stderr, "TOKEN");
  c.pane = legacyenv::GetWarn(stderr, "PANE");
  // The launch token has no former name.
  c.launch = base::Getenv("QUILLMOOR_LAUNCH");
  // Only the address and the token are required; an empty pane id or launch token is passed on as
  // it is.
  if (c.api.empty() || c.token.empty()) {
    return base::Unexpected(base::Error::New(std::string(kOutsidePane)));
  }
  return c;
}

// Receives the values of spawn's flags during parsing, before they are checked against each other
// and copied into a request.
struct SpawnFlags {
  std::string worktree, agent, model, role, tab, baton;
  bool split = false, shell = false, record = false, batonElsewhere = false;
};

// The flag set keeps pointers to the fields of f, and the usage function refers to fs, so both
// must stay alive while the set is used. The flags must be defined before orderSpawnArgs runs,
// because it asks the set which of them take a value.
void defineSpawnFlags(base::FlagSet& fs, SpawnFlags& f) {
  fs.String(&f.worktree, "worktree", "", "`branch` for the helper's own git worktree, made for it");
  fs.Bool(&f.split, "split", false, "place the helper beside this pane instead of in a new tab");
  fs.String(&f.tab, "tab", "",
            "`title` of the tab to put the helper in: the tab of that name in this project, made "
            "if there is none. Use one title for the panes of one piece of work. Takes precedence "
            "over -split");
  fs.Bool(&f.shell, "shell", false, "start a shell instead of an agent");
  fs.Bool(&f.record, "record", false,
          "record the helper's agent interaction as a transcript; off unless given, and only once "
          "recording has been turned on in the window");
  fs.String(&f.agent, "agent", "", "`id` of the agent to start; quillmoor agents lists them");
  fs.String(&f.model, "model", "", "which of that agent's `model`s to ask for");
  fs.String(&f.role, "role", "",
            "`id` of the role to start the helper as; quillmoor agents lists them. The role's "
            "agent and model apply only where -agent and -model are not given");
  fs.String(&f.baton, "baton", "",
            "start the helper from a handoff: `self` makes one from this conversation, or give a "
            "pane id of this project, a baton id (quillmoor baton list) or a notes file inside "
            "this project");
  fs.Bool(&f.batonElsewhere, "baton-send-elsewhere", false,
          "ask the user to let -baton go to an agent of a different company than the one it came "
          "from, or of one whose company is not known; refused without it, and sent only once the "
          "user allows it in a window. That stops a mistake, not a program running as the same "
          "user");
  fs.SetUsage([&fs] {
    fs.Print(
        "Usage: quillmoor spawn [flags] <task>\n\nStarts another agent, working on <task>.\n\n"
        "Flags:\n");
    fs.Print(fs.Defaults());
  });
}

bool validBatonID(std::string_view s) {
  // 8 digits, "-", 6 digits, "-", 6 lower-case hexadecimal digits.
  if (s.size() != 22 || s[8] != '-' || s[15] != '-') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 15) continue;
    char c = s[i];
    bool digit = c >= '0' && c <= '9';
    // Letters count only after the second dash: 12345678-123456-0a1b2c passes, while the same id
    // with a capital A, or with a letter in either earlier group, does not.
    if (i < 15 ? !digit : !(digit || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Resolves a relative path against the current directory. An empty result means that directory
// could not be read, and the caller has to handle it.
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return base::CleanPath(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return base::CleanPath(base::JoinPath(buf, path));
}

std::string plural(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Parses, warns, and only then asks for the pane, so a mistake in the arguments is reported ahead
// of a missing pane.
base::Status runSpawn(const std::vector<std::string>& args) {
  const hooks::CatalogReaders catalog = hooks::RealCatalog();
  auto req = parseSpawn(args, catalog);
  if (!req) {
    // Asking for help is not a failure, so the command ends with success and sends nothing.
    if (base::Is(req.error(), kErrUsageShown)) return base::Ok();
    return base::Unexpected(req.error());
  }
  // Only a warning: the request is still sent after it.
  if (std::string warning = hooks::NotInstalledWarning(catalog, req->Agent); !warning.empty()) {
    toStderr(fmt::format("quillmoor spawn: {}\n", printable(warning)));
  }
  auto caller = paneCaller();
  if (!caller) return base::Unexpected(caller.error());
  auto res = hooks::Spawn(*caller, *req);
  if (!res) return base::Unexpected(res.error());
  // Folders and paths come from outside: their control characters stay off
  // the terminal, and each stays on its line.
  std::string line = "started agent " + printableField(res->PaneID);
  // The optional parts are added only when the answer carries them, so the line can be as short as
  // "started agent" and the pane id.
  if (!res->Role.empty()) line += " as " + printableField(res->Role);
  if (!res->Cwd.empty()) line += " in " + printableField(res->Cwd);
  line += "\n";
  if (!res->BatonID.empty()) {
    line += fmt::format("from baton {} kept at {}; quillmoor baton show {} prints it\n",
                        printableField(res->BatonID), printableField(res->BatonPath),
                        printableField(res->BatonID));
  }
  Print(line);
  return base::Ok();
}

constexpr std::string_view kPeerNameUsage =
    "Usage: quillmoor peer-name <name>\n"
    "\n"
    "Reports the name another Claude session would use to address this pane\n"
    "(SendMessage's \"to\", as ListAgents shows it), so Quillmoor can show it in\n"
    "the pane header. Quillmoor cannot learn this on its own -- find it out\n"
    "first by calling your own ListAgents tool.\n";

// The name must be a single argument, so one with spaces in it has to be quoted. Spaces around it
// are trimmed before it is sent, and a name of nothing but spaces counts as missing.
base::Status runPeerName(const std::vector<std::string>& args) {
  base::FlagSet fs("peer-name");
  fs.SetUsage([&fs] { fs.Print(kPeerNameUsage); });
  if (auto st = fs.Parse(args); !st) {
    if (base::Is(st.error(), base::kErrHelp)) return base::Ok();
    // The parser has printed its complaint by now; the marker keeps a second message from being
    // added.
    return base::Unexpected(kErrAlreadyReported);
  }
  if (fs.Args().size() != 1 || base::TrimSpace(fs.Args()[0]).empty()) {
    fs.Print(kPeerNameUsage);
    return base::Unexpected(kErrAlreadyReported);
  }
  std::string name = base::TrimSpace(fs.Args()[0]);
  auto caller = paneCaller();
  if (!caller) return base::Unexpected(caller.error());
  if (auto st = hooks::PeerName(*caller, name); !st) return st;
  Print("reported peer name " + name + "\n");
  return base::Ok();
}

base::Status runClose(const std::vector<std::string>& args) {
  auto req = parseClose(args);
  if (!req) {
    if (base::Is(req.error(), kErrUsageShown)) return base::Ok();
    return base::Unexpected(req.error());
  }
  auto caller = paneCaller();
  if (!caller) return base::Unexpected(caller.error());
  auto res = hooks::Close(*caller, *req);
  if (!res) return base::Unexpected(res.error());
  // A -finished request names no target, so its line is built from the counts in the answer;
  // otherwise the pane the user named is repeated.
  if (req->Finished) {
    Print(closedFinishedMessage(res->Panes, res->Tabs, res->Locked) + "\n");
  } else {
    Print("closed pane " + req->Target + "\n");
  }
  return base::Ok();
}

}  // namespace

// Splits the arguments into flags and task words, keeping the order within each. For example, fix
// it -agent x becomes -agent x -- fix it. Unknown flags are moved as well, so that the parser can
// complain about them.
std::vector<std::string> orderSpawnArgs(const base::FlagSet& fs,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> flags, words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // What follows a "--" belongs to the task, even words that begin with a dash; the marker
    // itself is dropped because one is added at the end.
    if (a == "--") {
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" is a task word, not a flag.
    if (a.size() > 1 && a[0] == '-') {
      flags.push_back(a);
      // The leading dashes are stripped for the lookup only, so -agent and --agent are found
      // alike. An argument of dashes alone, such as "---", gives an empty name.
      const size_t start = a.find_first_not_of('-');
      std::string name = start == std::string::npos ? std::string() : a.substr(start);
      size_t eq = name.find('=');
      // With -agent=x the value is part of the same argument, so nothing more is taken. With
      // -agent x the next argument goes along, even if it begins with a dash.
      if (eq == std::string::npos && fs.TakesValue(name)) {
        // Returning here leaves the flag last. If the closing "--" were added after it, the parser
        // could take that for the value.
        if (i + 1 >= args.size()) return flags;  // the parser reports the missing value
        flags.push_back(args[++i]);
      }
      continue;
    }
    words.push_back(a);
  }
  // The marker stops flag parsing, so task words that begin with a dash stay words.
  flags.push_back("--");
  flags.insert(flags.end(), words.begin(), words.end());
  return flags;
}

// Checks run from what the arguments alone can tell, through the rules between flags, to the
// lookups of agent and role in the catalog. The first failure ends the parse, so a request is
// returned only when every check has passed.
base::Result<hooks::SpawnRequest> parseSpawn(const std::vector<std::string>& args,
                                             const hooks::CatalogReaders& catalog) {
  SpawnFlags f;
  base::FlagSet fs("spawn");
  defineSpawnFlags(fs, f);
  if (auto st = fs.Parse(orderSpawnArgs(fs, args)); !st) {
    if (base::Is(st.error(), base::kErrHelp)) return base::Unexpected(kErrUsageShown);
    return base::Unexpected(kErrAlreadyReported);
  }
  // The words are joined with single spaces, so an unquoted task of several words works like a
  // quoted one.
  std::string task = base::TrimSpace(base::Join(fs.Args(), " "));
  auto fail = [](std::string_view text) {
    return base::Unexpected(base::Error::New(std::string(text)));
  };
  // A shell needs no task, and a baton can take its place; otherwise the usage is printed along
  // with the sentence.
  if (task.empty() && !f.shell && f.baton.empty()) {
    fs.Print(
        "Usage: quillmoor spawn [flags] <task>\n\nStarts another agent, working on <task>.\n\n"
        "Flags:\n");
    fs.Print(fs.Defaults());
    return fail("a task is required");
  }
  if (f.batonElsewhere && f.baton.empty()) {
    return fail("-baton-send-elsewhere is for -baton, and no -baton was given");
  }
  // A shell is refused the flags that only make sense for an agent. A task, -worktree, -split and
  // -tab are still accepted with it.
  if (f.shell) {
    if (!f.baton.empty()) {
      return fail(
          "-shell starts a shell, which a baton has nothing to brief, so it cannot also take "
          "-baton");
    }
    if (!f.agent.empty() || !f.model.empty()) {
      return fail("-shell starts a shell, so it cannot also take -agent or -model");
    }
    if (f.record) {
      return fail("-shell starts a shell, which reports no events, so it cannot also take -record");
    }
    if (!f.role.empty()) {
      return fail("-shell starts a shell, which has no role, so it cannot also take -role");
    }
  }
  // The request carries the cleaned title, not the text as typed.
  auto tab = hooks::CleanTabName(f.tab);
  if (!tab) return base::Unexpected(tab.error());
  if (auto st = hooks::CheckAgent(catalog, f.agent, f.model); !st) {
    return base::Unexpected(st.error());
  }
  if (auto st = checkSpawnRole(catalog, f.role); !st) return base::Unexpected(st.error());
  hooks::SpawnRequest r;
  r.Task = task;
  r.Branch = f.worktree;
  r.Split = f.split;
  r.Tab = *tab;
  r.Shell = f.shell;
  r.Agent = f.agent;
  r.Model = f.model;
  r.Role = f.role;
  r.Record = f.record;
  // An absent -baton stays empty instead of being looked up as a file.
  r.Baton = f.baton.empty() ? std::string() : batonRef(f.baton);
  r.BatonElsewhere = f.batonElsewhere;
  return r;
}

base::Status checkSpawnRole(const hooks::CatalogReaders& catalog, const std::string& role) {
  if (role.empty()) return base::Ok();
  auto [roles, notice] = catalog.catalogRoles();
  std::vector<std::string> ids;
  // An exact match ends the search, so the collected ids are used only after the whole catalog was
  // passed without one, and the message then names them all.
  for (const agent::Role& r : roles) {
    if (r.ID == role) return base::Ok();
    ids.push_back(r.ID);
  }
  base::Error err = base::Errorf(
      "no role called {}; the roles are {} (run `quillmoor agents` for what each of them does)",
      base::Quote(role), base::Join(ids, ", "));
  // The catalog may be incomplete when its file was not fully read, so the refusal is wrapped with
  // that notice.
  if (!notice.empty()) {
    err = base::Errorf(
        "{}. Also, your agents.json was not fully read, so an agent defined there may be "
        "missing: {}",
        err, notice);
  }
  return base::Unexpected(err);
}

// Reserved forms are tested before the disk, so a file called self is never picked by that bare
// word; ./self reaches it and becomes "path:" with the absolute path. A directory, or a name that
// does not exist, is passed on unchanged.
std::string batonRef(std::string_view value) {
  std::string v = base::TrimSpace(value);
  if (v == "self" || validBatonID(v)) return v;
  if (auto st = base::Stat(v); st && !S_ISDIR(st->st_mode)) {
    // The path is made absolute so that its meaning does not depend on the receiver's current
    // directory. If this process cannot read its own, the value goes out as typed.
    std::string abs = absolute(v);
    return abs.empty() ? v : "path:" + abs;
  }
  return v;
}

base::Result<hooks::CloseRequest> parseClose(const std::vector<std::string>& args) {
  bool force = false, finished = false;
  base::FlagSet fs("close");
  fs.Bool(&force, "force", false, "close the pane even while it is still working");
  fs.Bool(&finished, "finished", false,
          "close every idle agent and cleanly exited pane instead of naming one");
  // Shared by the parser's help and by the argument checks below, which print it themselves
  // because the parser accepted those command lines.
  auto usage = [&fs] {
    fs.Print(
        "Usage: quillmoor close [-force] <pane-id>\n"
        "       quillmoor close -finished\n"
        "\n"
        "Closes another pane -- the same as Ctrl+Shift+W on it. Refuses a pane that\n"
        "is still working unless -force is given, and a locked pane whatever the\n"
        "flags say. -finished closes every idle agent and cleanly exited pane across\n"
        "every open project instead of naming one, the same as the \"Close finished\n"
        "panes\" command. It leaves locked panes, idle shells and agents with\n"
        "background work open.\n"
        "\n"
        "Flags:\n");
    fs.Print(fs.Defaults());
  };
  fs.SetUsage(usage);
  if (auto st = fs.Parse(args); !st) {
    if (base::Is(st.error(), base::kErrHelp)) return base::Unexpected(kErrUsageShown);
    return base::Unexpected(kErrAlreadyReported);
  }
  hooks::CloseRequest r;
  if (finished) {
    // With -finished there is no single pane to name or to force, so either addition is refused
    // rather than ignored.
    if (!fs.Args().empty() || force) {
      usage();
      return base::Unexpected(kErrAlreadyReported);
    }
    r.Finished = true;
    return r;
  }
  // Exactly one pane is closed per call, and its id must hold more than spaces.
  if (fs.Args().size() != 1 || base::TrimSpace(fs.Args()[0]).empty()) {
    usage();
    return base::Unexpected(kErrAlreadyReported);
  }
  r.Target = base::TrimSpace(fs.Args()[0]);
  r.Force = force;
  return r;
}

// Counts of zero or less are left out. One pane, no tabs and 2 locked gives "closed 1 finished
// pane; 2 left open because locked"; 2 panes and 1 tab gives "closed 2 finished panes and 1 empty
// tab".
std::string closedFinishedMessage(int64_t panes, int64_t tabs, int64_t locked) {
  // Without a closed pane the tab count is not mentioned, and locked panes are given as the
  // reason: 0 panes with 3 locked gives "no finished panes closed: 3 locked".
  if (panes <= 0) {
    if (locked <= 0) return "no finished panes to close";
    return fmt::format("no finished panes closed: {} locked", locked);
  }
  std::string out = "closed " + plural(panes, "finished pane", "finished panes");
  if (tabs >= 1) out += " and " + plural(tabs, "empty tab", "empty tabs");
  if (locked >= 1) out += fmt::format("; {} left open because locked", locked);
  return out;
}

int RunSpawn(const std::vector<std::string>& args) { return Finish("spawn", runSpawn(args)); }
int RunPeerName(const std::vector<std::string>& args) {
  return Finish("peer-name", runPeerName(args));
}
int RunClose(const std::vector<std::string>& args) { return Finish("close", runClose(args)); }

}  // namespace quillmoor::cmd

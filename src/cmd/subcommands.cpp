/*
 * Ties each subcommand's word to its help text and to the function that runs it, and checks the
 * agent id given to the main command. The table is built once, on the first call for it, and every
 * caller then shares the same read-only copy. The agent check asks the catalogue first and refuses
 * an id it rejects; only an accepted id goes on to the check for a missing install, which warns
 * but does not refuse.
 */
#include "cmd/subcommands.h"

#include "cmd/agents_cmd.h"
#include "cmd/baton_cmd.h"
#include "cmd/chat_cmd.h"
#include "cmd/entry.h"
#include "cmd/failure.h"
#include "cmd/helpers_cmd.h"
#include "cmd/hook_cmd.h"
#include "cmd/keys_cmd.h"
#include "cmd/knowledge_cmd.h"
#include "cmd/pane_cmds.h"
#include "cmd/recordings_cmd.h"
#include "cmd/remote_cmd.h"
#include "cmd/statusline_cmd.h"
#include "cmd/team_cmd.h"
#include "cmd/update_cmd.h"
#include "cmd/wake_cmd.h"
#include "hooks/agents_listing.h"

namespace quillmoor::cmd {

namespace {

// Each row is the word, its help text and the function to run. The help text carries its own
// indentation and line ends, so a new row has to bring both. `hook` and `statusline` have an empty
// help text, and one row may describe several forms, as `recordings` and `remote` do.
std::vector<Subcommand> makeTable() {
  return {
      {"hook", "", RunHook},
      {"statusline", "", RunStatusline},
      {"spawn",
       "  spawn [-worktree <branch>] [-split] [-tab <title>] [-shell] [-record] [-agent <id>] "
       "[-model <model>] [-role <id>] [-baton <ref> [-baton-send-elsewhere]] <task>\n"
       "        starts another agent, from inside a pane\n"
       "        run quillmoor spawn -h for what the flags do\n",
       RunSpawn},
      {"baton",
       "  baton list | baton show [-path] <baton-id>\n"
       "        the handoffs agents have made, which spawn -baton starts a helper from\n",
       RunBaton},
      {"peer-name",
       "  peer-name <name>\n"
       "        reports the name another Claude session would address this pane by;\n"
       "        from inside a pane\n",
       RunPeerName},
      {"close",
       "  close [-force] <pane-id> | close -finished\n"
       "        closes another pane, or every finished one; from inside a pane\n",
       RunClose},
      {"team",
       "  team [-json]\n"
       "        lists the agents of the pane's project with role and status; from inside\n"
       "        a pane\n",
       RunTeam},
      {"msg",
       "  msg send <target> <text...>\n"
       "        messages another agent by pane id, name or role; from inside a pane\n",
       RunMsg},
      {"inbox",
       "  inbox [-all] [-json] [-wait <duration>] | inbox -follow | inbox read <id>\n"
       "        the messages other agents sent this pane; from inside a pane\n",
       RunInbox},
      {"task",
       "  task add <title> [-body text] [-role r] [-branch b] | list [-state s] [-role r] "
       "[-mine] [-json]\n"
       "       | show <id> | assign <id> <who> | status <id> <state> [-note text] | note "
       "<id> <text>\n"
       "       | branch <id> <branch> | baton <id> <baton-id> | prune [-days N]\n"
       "        the project's shared task board; from inside a pane\n",
       RunTask},
      {"recordings",
       "  recordings [-dir] [-json]\n"
       "        lists the recorded transcripts, newest first; -dir prints the folder they\n"
       "        are kept in\n"
       "  recordings export [-o file] [-reveal] <pane-id | conversation-id>\n"
       "        writes an agent's stored conversation as a transcript, whether or not the\n"
       "        pane was recorded; only Claude Code stores a conversation quillmoor can "
       "read\n",
       RunRecordings},
      {"knowledge",
       "  knowledge [status | on | off] [-project dir]\n"
       "        whether agents' briefings point at the project's notes in "
       ".quillmoor/knowledge;\n"
       "        on and off are refused inside a pane\n",
       RunKnowledge},
      {"wake",
       "  wake [status | on | off] [-agent id | -pane id]\n"
       "        the off switches of typed wake (global, per agent type, per pane) and the\n"
       "        last wake events; on and off are refused inside a pane\n",
       RunWake},
      {"agents",
       "  agents\n"
       "        lists the agents quillmoor can run, with their models\n",
       RunAgents},
      {"chat",
       "  chat [flags] [--] [task]\n"
       "        quillmoor's own chat client that an API agent's pane runs; chat -h for its\n"
       "        flags\n",
       RunChat},
      {"keys",
       "  keys [list|set <agent>|clear <agent>|check <agent>|endpoint <agent> [<url> | "
       "default]]\n"
       "        the API keys agents talk to a model API with\n",
       RunKeys},
      {"remote",
       "  remote enable [-relay <url>] [-name <name>] [-join <code>] [-invite <code>]\n"
       "        enrols this machine with a relay so that another device can reach its agents\n"
       "  remote pair [-desktop] | status | devices | revoke <id or name> | disable | "
       "remove [-force] [-yes]\n"
       "        pairs a device, and shows or changes what is paired\n"
       "  remote delete-account [-yes -confirm <text>]\n"
       "        erases the account on the relay with every machine and device in it\n"
       "  remote rename [-device <id or name>] <name>\n"
       "        renames this machine, or a paired device, as every device lists it\n"
       "  remote move [-invite <code>] [-join <code>] [-name <name>] [-yes] <relay>\n"
       "        moves this machine to another relay; every device then pairs again\n",
       RunRemote},
      {"update",
       "  update [-check] [-version=<release> [-yes]]\n"
       "        fetches the latest release, or the one named, and puts it in place\n",
       RunUpdate},
      {"helpers",
       "  helpers list [-check] | install [-version=<version>] [-yes] <helper>\n"
       "  helpers start|stop|open <helper> | uninstall [-purge-data] [-yes] <helper>\n"
       "        installs, runs and opens helper apps such as tarn; start, stop and open\n"
       "        need Quillmoor running\n",
       RunHelpers},
  };
}

}  // namespace

// The local static is built by the first call, and the language makes that safe when several
// threads call at once. The reference stays good until the program exits, so callers may keep
// pointers to rows.
const std::vector<Subcommand>& Subcommands() {
  static const std::vector<Subcommand> table = makeTable();
  return table;
}

// A refusal is returned to the caller unprinted, while a warning is printed here and the result is
// still success. So an agent that is in the catalogue but not installed gives one warning line and
// the start goes on.
base::Status CheckStartAgent(const std::string& agent) {
  auto catalog = hooks::RealCatalog();
  // The model is passed as an empty string because only the agent id is being checked here. This
  // comes before the install check, so an id the catalogue refuses gets the error and no warning
  // as well.
  if (auto st = hooks::CheckAgent(catalog, agent, ""); !st) return st;
  // An empty string means there is nothing to warn about.
  if (std::string warning = hooks::NotInstalledWarning(catalog, agent); !warning.empty()) {
    // The warning goes through printable, which cleans it line by line before it reaches the
    // terminal.
    Say(printable(warning));
  }
  return {};
}

}  // namespace quillmoor::cmd

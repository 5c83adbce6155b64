// `keys`: the keys of API agents (agents the program talks to a model API
// for). It lists which agents have a key and where it comes from, stores one
// read from standard input, forgets a stored one, and shows or changes the
// address an API agent talks to. A key is never printed and never taken as
// an argument, so it stays out of the terminal and the shell history. No
// running instance is needed: keys.json and agents.json are read afresh by
// every pane start.
#include "cmd/keys_cmd.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "agent/agents_file.h"
#include "agent/builtins.h"
#include "agent/catalog.h"
#include "agent/url.h"
#include "base/fs.h"
#include "base/text.h"
#include "chat/models.h"
#include "cmd/entry.h"
#include "cmd/team_cmd.h"
#include "creds/creds.h"

namespace quillmoor::cmd {

namespace {

// How long an endpoint has to answer whether it takes a key.
constexpr auto kCheckLimit = std::chrono::seconds(10);

constexpr std::string_view kKeysUsage =
    "Usage: quillmoor keys <command>\n"
    "\n"
    "Commands:\n"
    "  list           show which agents have a key, and where it came from\n"
    "  set <agent>    read a key from standard input and store it\n"
    "  clear <agent>  forget a stored key\n"
    "  check <agent>  ask the agent's endpoint whether it takes the key a pane would use\n"
    "  endpoint <agent> [<url> | default]\n"
    "                 show the address an agent talks to, or change it: a local\n"
    "                 model server, a gateway; default goes back to the vendor's\n"
    "\n"
    "The key is read from standard input so it stays out of your shell history.\n"
    "An agent whose key is already exported in the environment needs none of this.\n";

// The ids of the catalog's API agents, in catalog order.
std::vector<std::string> keyAgentIDs(const agent::Catalog& cat) {
  // Built on creds::StatusAll, as keysList is, so the names offered in error messages match the
  // agents listed.
  std::vector<std::string> ids;
  for (const auto& st : creds::StatusAll(cat.Specs)) ids.push_back(st.Agent);
  return ids;
}

// An agent can be in the catalog and still be refused here, when it is not among the API agents.
// The spec is returned as a copy, so the caller need not keep a pointer into the catalog.
base::Result<agent::Spec> keyAgentSpec(const agent::Catalog& cat, const std::string& name) {
  auto ids = keyAgentIDs(cat);
  const agent::Spec* spec = cat.Find(name);
  if (std::find(ids.begin(), ids.end(), name) == ids.end() || spec == nullptr) {
    return base::Unexpected(
        base::Errorf("no agent called {} talks to an API: the ones that do are {}", name,
                     base::Join(ids, ", ")));
  }
  return *spec;
}

// The address with any password in it masked.
std::string redactURL(const std::string& address) {
  auto parts = agent::parseURL(address);
  if (!parts || !parts->HasUser) return address;
  size_t scheme = address.find("://");
  size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  // The authority ends at the first slash, question mark or hash after the scheme, so an @ later
  // in the path or query is not taken for the end of a user part.
  size_t end = address.find_first_of("/?#", from);
  std::string authority = address.substr(from, end == std::string::npos ? end : end - from);
  size_t at = authority.rfind('@');
  if (at == std::string::npos) return address;
  std::string user = authority.substr(0, at);
  size_t colon = user.find(':');
  if (colon == std::string::npos) return address;
  std::string masked = user.substr(0, colon) + ":xxxxx" + authority.substr(at);
  return address.substr(0, from) + masked + (end == std::string::npos ? "" : address.substr(end));
}

// One line from in: up to the first line break, a byte-order mark at the very
// start dropped, white space trimmed.
base::Result<std::string> readKeyLine(std::FILE* in) {
  std::string out;
  for (;;) {
    // Kept as an int, since EOF must stay distinct from the byte 0xFF.
    int c = std::fgetc(in);
    // End of input without an error also ends the line, so a key piped in without a final line
    // break is accepted. Empty input gives an empty string, which the caller has to reject.
    if (c == EOF) {
      if (std::ferror(in)) {
        return base::Unexpected(base::Errorf("read the key: {}", base::Error::Sys("read", errno)));
      }
      break;
    }
    if (c == '\n') break;
    out.push_back(static_cast<char>(c));
  }
  // Dropped before trimming, so that white space right after the mark is trimmed as well.
  if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
  return base::TrimSpace(out);
}

// Turns off echo on the terminal fd; the returned function restores it.
std::function<void()> hideInput(int fd) {
  termios old{};
  // A null function means echo was left as it was, either because fd is no terminal or because its
  // settings could not be changed. keysSet then tells the user that the key will be visible.
  if (::tcgetattr(fd, &old) != 0) return nullptr;
  termios quiet = old;
  // Only echo is switched off; the terminal's other settings, line editing among them, stay as
  // they were.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSANOW, not TCSAFLUSH: a key pasted before the prompt showed is waiting
  // in the terminal's input, and flushing would throw it away.
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return nullptr;
  // The old settings are captured by value, so the function outlives this call and gives the same
  // result however often it runs.
  return [fd, old] { ::tcsetattr(fd, TCSANOW, &old); };
}

// Reports whether the endpoint refused the key; a check that cannot be made
// is said in words and counts as not refused.
bool checkKey(const KeysIO& io, const agent::Catalog& cat, const std::string& name,
              const std::string& key) {
  auto spec = keyAgentSpec(cat, name);
  if (!spec) return false;
  // The key has been chosen by the caller: keysSet passes the one just stored, keysCheck the one a
  // pane would use. Only kErrKeyRefused yields true; an unreachable endpoint or another failure
  // says nothing about the key itself.
  auto st = io.check(*spec, key);
  if (st) {
    writeLine(io.out, "checked: the API accepted it");
    return false;
  }
  if (base::Is(st.error(), chat::kErrKeyRefused)) {
    writeLine(io.out,
              fmt::format("but {}: check it was copied whole, and run this again to replace it",
                          st.error().Text()));
    return true;
  }
  if (base::Is(st.error(), chat::kErrUnreachable)) {
    // An empty BaseURL stands for the vendor's own endpoint. A configured one goes through
    // redactURL before it is shown.
    std::string where =
        spec->API.BaseURL.empty() ? "the vendor's endpoint" : redactURL(spec->API.BaseURL);
    writeLine(io.out,
              fmt::format("could not reach {} to check it; it is stored, and a pane will say if "
                          "it is refused",
                          where));
    return false;
  }
  writeLine(io.out, fmt::format("could not check it just now: {}", st.error().Text()));
  return false;
}

// Joins two sources: the catalog's API agents, and the names in the key store. A stored key whose
// agent is no longer in the catalog is listed too, so the user can see it and remove it with
// keysClear.
base::Status keysList(const KeysIO& io, const agent::Catalog& cat) {
  auto statuses = creds::StatusAll(cat.Specs);
  auto names = creds::Names();
  if (!names) return base::Unexpected(names.error());
  for (const auto& n : *names) {
    bool known = std::any_of(statuses.begin(), statuses.end(),
                             [&](const creds::Status& s) { return s.Agent == n; });
    if (!known) {
      creds::Status s;
      s.Agent = n;
      s.Set = true;
      s.Source = std::string(creds::kSourceStore);
      s.Stored = true;
      statuses.push_back(s);
    }
  }
  if (statuses.empty()) {
    writeLine(io.out, "no agents that use a key");
    return base::Ok();
  }
  // Names are padded to the longest one so that the descriptions line up: with "ab" and "abcdef"
  // the width is 6, and "ab" gets four spaces before the two that separate the columns.
  size_t width = 0;
  for (const auto& s : statuses) width = std::max(width, s.Agent.size());
  for (const auto& s : statuses) {
    std::string text = fmt::format("{:<{}}  {}", s.Agent, width, creds::Describe(s));
    const agent::Spec* spec = cat.Find(s.Agent);
    if (spec != nullptr && !spec->API.BaseURL.empty()) {
      // An agent that needs no key and has none reads as being at an address; the others read as
      // talking to it.
      bool local = s.NotNeeded && !s.Set;
      text += (local ? ", at " : "; talks to ") + redactURL(spec->API.BaseURL);
    }
    writeLine(io.out, text);
  }
  return base::Ok();
}

// The name is checked before the terminal is touched, so a mistyped agent fails without asking for
// a key. After that the order matters: hide input, watch for Ctrl+C, read, restore the terminal,
// stop the watcher, and only then return errors or store the key.
base::Status keysSet(const KeysIO& io, const agent::Catalog& cat, const std::string& name) {
  auto ids = keyAgentIDs(cat);
  if (std::find(ids.begin(), ids.end(), name) == ids.end()) {
    return base::Unexpected(base::Errorf(
        "no agent called {} takes a key: the ones that do are {} (an agent of your own goes in "
        "agents.json first)",
        name, base::Join(ids, ", ")));
  }
  std::function<void()> restore = io.hide ? io.hide() : nullptr;
  // With echo off, Ctrl+C must give the terminal back before the process ends.
  struct Watch {
    // The thread holds a reference to this local struct, so it must be joined before the function
    // returns; every return after its start comes after stopWatch.
    std::jthread thread;
    sigset_t set{};
    bool on = false;
  } watch;
  if (restore) {
    // Blocked before the thread starts, because a new thread inherits the mask and sigwait needs
    // its signals blocked. If SIGINT were left unblocked here, its default action could end the
    // process with echo still off. SIGUSR1 is how stopWatch wakes the thread.
    sigemptyset(&watch.set);
    sigaddset(&watch.set, SIGINT);
    sigaddset(&watch.set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &watch.set, nullptr);
    watch.on = true;
    watch.thread = std::jthread([&watch, restore] {
      int sig = 0;
      sigwait(&watch.set, &sig);
      if (sig == SIGINT) {
        restore();
        // 130 is 128 plus 2, the number of SIGINT, which is how shells report a command ended by
        // Ctrl+C. Destructors do not run on this path, so the terminal has to be restored first.
        std::_Exit(130);
      }
    });
  }
  // The wake-up signal is aimed at the watcher alone, and the join waits until it has finished.
  // Unblocking comes last, once nothing waits for these signals any more; from then on Ctrl+C acts
  // as usual.
  auto stopWatch = [&] {
    if (!watch.on) return;
    watch.on = false;
    pthread_kill(watch.thread.native_handle(), SIGUSR1);
    watch.thread.join();
    pthread_sigmask(SIG_UNBLOCK, &watch.set, nullptr);
  };
  writeOut(io.prompt, fmt::format("Paste the key for {} and press Enter ({}): ", name,
                                  restore ? "it will not be shown" : "it will be visible"));
  auto key = readKeyLine(io.in);
  // Restored before the read result is looked at, so a failed read also gives echo back. The
  // watcher is still running at this point, so a Ctrl+C between the read and stopWatch is handled
  // too.
  if (restore) restore();
  // The user's Enter was not echoed while input was hidden, so the line is ended here.
  if (io.prompt != nullptr) writeOut(io.prompt, "\n");
  stopWatch();
  if (!key) return base::Unexpected(key.error());
  if (key->empty())
    return base::Unexpected(base::Error::New("nothing was given on standard input"));
  // Stored before it is checked, so an endpoint that is down does not cost the user the key. A
  // refused key stays stored until it is replaced or cleared.
  if (auto st = creds::Set(name, *key); !st) return st;
  writeLine(io.out, fmt::format("stored a key for {}", name));
  if (const agent::Spec* spec = cat.Find(name)) {
    creds::Status st = creds::StatusOf(*spec);
    // The environment wins over the store, so the stored key would not be the one in use. The
    // check and the "new panes use it" message are both skipped.
    if (st.Source == creds::kSourceEnv) {
      writeLine(io.out,
                fmt::format("but {} is set in this environment, and is used before the stored "
                            "key by anything started from it;",
                            st.Env));
      writeLine(io.out, fmt::format("unset {} for the stored key to be used", st.Env));
      return base::Ok();
    }
  }
  // Without a prompt, as when a script pipes the key in, the endpoint is not asked. A refusal only
  // suppresses the message below; the command still succeeds, since the key was stored.
  bool refused = io.prompt != nullptr && checkKey(io, cat, name, *key);
  if (!refused) {
    writeLine(io.out,
              "new panes use it; one already running picks it up when its old key is refused, or "
              "when it is restarted");
  }
  return base::Ok();
}

// The name is not checked against the catalog, so a key left behind by an agent that has since
// been removed can still be cleared. Finding nothing to clear is reported but is no error.
base::Status keysClear(const KeysIO& io, const agent::Catalog& cat, const std::string& name) {
  auto removed = creds::Clear(name);
  if (!removed) return base::Unexpected(removed.error());
  if (*removed) {
    writeLine(io.out, fmt::format("forgot the stored key for {}", name));
    return base::Ok();
  }
  writeLine(io.out, fmt::format("no stored key for {}", name));
  if (const agent::Spec* spec = cat.Find(name)) {
    creds::Status st = creds::StatusOf(*spec);
    // Otherwise "no stored key" would puzzle a user whose agent plainly has one.
    if (st.Set && st.Source == creds::kSourceEnv) {
      writeLine(
          io.out,
          fmt::format("its key comes from {} in the environment, which this cannot clear", st.Env));
    }
  }
  return base::Ok();
}

// The verdict is given in words only: once the agent is found, the status is Ok whether the key is
// accepted, refused or absent.
base::Status keysCheck(const KeysIO& io, const agent::Catalog& cat, const std::string& name) {
  auto spec = keyAgentSpec(cat, name);
  if (!spec) return base::Unexpected(spec.error());
  creds::Resolved r = creds::Resolve(*spec);
  // With no key there is nothing to ask the endpoint, so the agent's status is described instead.
  if (r.Key.empty()) {
    writeLine(io.out, fmt::format("{}: {}", name, creds::Describe(creds::StatusOf(*spec))));
    return base::Ok();
  }
  std::string from = r.Source == creds::kSourceEnv
                         ? "from " + r.Var
                         : fmt::format("stored with `quillmoor keys set {}`", name);
  writeLine(io.out, fmt::format("{}'s key is the one {}; asking its endpoint", name, from));
  (void)checkKey(io, cat, name, r.Key);
  return base::Ok();
}

// words holds the agent and, optionally, the new address; runKeys has already made sure there are
// one or two. With one word nothing is written.
base::Status keysEndpoint(const KeysIO& io, const agent::Catalog& cat,
                          const std::vector<std::string>& words) {
  auto spec = keyAgentSpec(cat, words[0]);
  if (!spec) return base::Unexpected(spec.error());
  const std::string& name = words[0];
  if (words.size() == 1) {
    if (spec->API.BaseURL.empty()) {
      writeLine(io.out, fmt::format("{} talks to the vendor's own endpoint", name));
    } else {
      writeLine(io.out, fmt::format("{} talks to {}", name, redactURL(spec->API.BaseURL)));
    }
    return base::Ok();
  }
  auto builtins = agent::Builtins();
  // Only a built-in agent has a default address to return to.
  bool builtin = std::any_of(builtins.begin(), builtins.end(),
                             [&](const agent::Spec& b) { return b.ID == name; });
  std::string address = words[1];
  if (address == "default") {
    if (!builtin) {
      return base::Unexpected(base::Errorf(
          "{} is an agent of your own, and has no default address to go back to; give it another "
          "one instead",
          name));
    }
    // An empty address stands for the vendor's endpoint, the same meaning an empty BaseURL has
    // above.
    address.clear();
  } else {
    auto parts = agent::parseURL(address);
    if (!parts || (parts->Scheme != "http" && parts->Scheme != "https") || parts->Host.empty()) {
      return base::Unexpected(base::Errorf(
          "{} is not an address an agent can talk to: give a plain-HTTP address with host, port "
          "and path, such as http://127.0.0.1:11434/v1 for a model server on this machine, or an "
          "HTTPS address",
          base::Quote(address)));
    }
    // Refusing user details here keeps a password out of the saved address, and lets the
    // confirmation below print the address without redactURL.
    if (parts->HasUser) {
      return base::Unexpected(base::Errorf(
          "the address has a name or password in it; store the key with `quillmoor keys set {}` "
          "and give the address without it",
          name));
    }
  }
  auto path = agent::ConfigPath();
  if (!path) return base::Unexpected(path.error());
  // SetBaseURL takes the directory of the configuration file, not the path of the file itself.
  if (auto st = agent::SetBaseURL(base::DirName(*path), name, address); !st) return st;
  if (address.empty()) {
    writeLine(io.out, fmt::format("{} talks to the vendor's own endpoint again", name));
  } else {
    writeLine(io.out, fmt::format("{} now talks to {}", name, address));
  }
  writeLine(io.out,
            "new panes use it; one already running keeps the address it started with until it is "
            "restarted");
  return base::Ok();
}

// The usage text goes to the output, while the returned error names the one form that was expected
// and the agents it accepts.
base::Status usageError(const KeysIO& io, std::string_view what, const std::string& ids) {
  writeOut(io.out, kKeysUsage);
  return base::Unexpected(
      base::Errorf("usage: quillmoor keys {}, where <agent> is one of {}", what, ids));
}

}  // namespace

// Help is answered before the catalog is loaded. With no arguments the list is followed by the
// usage text, and that counts as success. The other commands check their argument count here, so
// the functions they call can index their words directly.
base::Status runKeys(const std::vector<std::string>& args, const KeysIO& io) {
  if (!args.empty() && (args[0] == "help" || args[0] == "-h" || args[0] == "--help")) {
    writeOut(io.out, kKeysUsage);
    return base::Ok();
  }
  agent::Catalog cat = agent::Load();
  if (args.empty()) {
    if (auto st = keysList(io, cat); !st) return st;
    writeOut(io.out, "\n");
    writeOut(io.out, kKeysUsage);
    return base::Ok();
  }
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  std::string ids = base::Join(keyAgentIDs(cat), ", ");
  if (cmd == "list" || cmd == "ls") return keysList(io, cat);
  if (cmd == "set") {
    if (rest.size() != 1) return usageError(io, "set <agent>", ids);
    return keysSet(io, cat, rest[0]);
  }
  if (cmd == "clear" || cmd == "rm") {
    if (rest.size() != 1) return usageError(io, "clear <agent>", ids);
    return keysClear(io, cat, rest[0]);
  }
  if (cmd == "check" || cmd == "test") {
    if (rest.size() != 1) return usageError(io, "check <agent>", ids);
    return keysCheck(io, cat, rest[0]);
  }
  if (cmd == "endpoint" || cmd == "url") {
    if (rest.empty() || rest.size() > 2) {
      return usageError(io, "endpoint <agent> [<url> | default]", ids);
    }
    return keysEndpoint(io, cat, rest);
  }
  writeOut(io.out, kKeysUsage);
  return base::Unexpected(base::Errorf("unknown command {}", base::Quote(cmd)));
}

int RunKeys(const std::vector<std::string>& args) {
  KeysIO io;
  // The deadline is worked out on each call, so the time the user takes to paste the key does not
  // count against the 10 s.
  io.check = [](const agent::Spec& spec, const std::string& key) {
    return chat::CheckKey({}, spec.API.Wire, spec.API.BaseURL, key,
                          std::chrono::steady_clock::now() + kCheckLimit);
  };
  struct stat st {};
  // A pipe or a regular file is no character device, so it gets neither the prompt nor hidden
  // input. A character device that is no terminal passes this test, but hideInput then returns
  // null.
  bool terminal = ::fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
  if (terminal) {
    // The prompt goes to standard error, apart from the command's results.
    io.prompt = stderr;
    io.hide = [] { return hideInput(STDIN_FILENO); };
  }
  return Finish("keys", runKeys(args, io));
}

}  // namespace quillmoor::cmd

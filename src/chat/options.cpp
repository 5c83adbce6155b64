/*
 * Turns the arguments and environment of a chat command into a filled Options record. ParseArgs
 * declares the flags, lets the flag set store the parsed values, and returns one of two sentinel
 * errors when parsing stops. After a successful parse it looks in the environment for some of the
 * flags that were not given, and only then splits the key names and joins the leftover words into
 * the task. usageText wraps fixed text around the flag set's own listing, so a flag declared here
 * shows up in the help without a second edit.
 */
#include "chat/options.h"

#include "base/flags.h"
#include "base/text.h"
#include "chat/printer.h"
#include "legacyenv/legacyenv.h"

namespace quillmoor::chat {

const base::Error kErrUsageShown = base::NewSentinel("usage shown");
const base::Error kErrBadFlags =
    base::NewSentinel("run `quillmoor chat -h` for the flags it takes");

std::string usageText(const std::string& flags) {
  return "Usage: quillmoor chat [flags] [--] [task]\n"
         "\n"
         "Holds a conversation with a model API in this terminal: no wrapper CLI,\n"
         "no node, no python. Run inside a Quillmoor pane it reports its own status,\n"
         "keeps its conversation and can be resumed.\n"
         "\n"
         "Flags:\n" +
         flags +
         "\n"
         "What -wire, -base-url and -key-env leave unsaid is taken from the -agent's\n"
         "catalog entry, agents.json included. The API key is read from those names\n"
         "and then the conventional name for the wire -- the vendor's own names only\n"
         "where the endpoint is the vendor's -- then from the key stored with\n"
         "`quillmoor keys set <agent>`, and last from QUILLMOOR_API_KEY.\n"
         "\n"
         "Once it is running, /help lists the commands: /model to see and switch\n"
         "models, /output and /history to read back what went by, /clear, /exit.\n";
}

base::Status ParseArgs(std::span<const std::string> args, std::FILE* errout, Options& opts) {
  base::FlagSet fs("chat");
  // Held apart from opts because the comma-separated text still has to be split into opts.KeyEnv
  // further down.
  std::string key_env;
  fs.String(&opts.Agent, "agent", "", "the agent id this pane was started as");
  fs.String(&opts.Model, "model", "", "the model to ask for; empty leaves it to the endpoint");
  fs.String(&opts.Session, "session", "", "the conversation id, which is also the pane id");
  fs.Bool(&opts.Resume, "resume", false, "carry on the conversation this session id already has");
  fs.String(&opts.Wire, "wire", "",
            "request shape: anthropic, openai or gemini; empty takes the agent's catalog entry");
  fs.String(&opts.BaseURL, "base-url", "",
            "endpoint root; empty takes the agent's catalog entry, and then the vendor's own");
  fs.String(&key_env, "key-env", "",
            "comma-separated names an API key may arrive in; empty takes the agent's catalog "
            "entry");
  fs.Int(&opts.MaxTokens, "max-tokens", 0,
         "ceiling on one answer, in tokens; 0 leaves it to the model (32000 on the Anthropic "
         "API, which needs one)");
  fs.String(&opts.Cwd, "cwd", "", "the working directory; empty means this one");
  fs.SetOutput(errout);
  // Called while Parse is working, so fs, captured by reference, is still alive then.
  fs.SetUsage([&fs] { fs.Print(usageText(fs.Defaults())); });
  // Either failure returns before the environment is read, so Task, KeyEnv, API, Token and Colour
  // keep what the caller had in them.
  if (auto st = fs.Parse(args); !st) {
    if (base::Is(st.error(), base::kErrHelp)) return base::Unexpected(kErrUsageShown);
    return base::Unexpected(kErrBadFlags);
  }
  // A flag given on the command line wins, even when given empty.
  auto fallback = [&](const char* flag, std::string& value, std::string_view name) {
    // Being given decides, not being empty: -model= keeps Model empty even when the environment
    // names a model.
    if (!fs.Given(flag)) value = legacyenv::GetWarn(errout, name);
  };
  fallback("agent", opts.Agent, "AGENT");
  fallback("model", opts.Model, "MODEL");
  fallback("wire", opts.Wire, "WIRE");
  fallback("base-url", opts.BaseURL, "BASE_URL");
  fallback("key-env", key_env, "KEY_ENV");
  // The loop below only appends, so names left in a reused opts would otherwise stay in front of
  // the new ones.
  opts.KeyEnv.clear();
  for (const auto& piece : base::Split(key_env, ",")) {
    std::string name = base::TrimSpace(piece);
    // Blank pieces are dropped: " A, ,B " gives A and B.
    if (!name.empty()) opts.KeyEnv.push_back(std::move(name));
  }
  // The words after the flags become one prompt: "fix", "the" and "bug " give "fix the bug".
  opts.Task = base::TrimSpace(base::Join(fs.Args(), " "));
  opts.API = legacyenv::GetWarn(errout, "API");
  opts.Token = legacyenv::GetWarn(errout, "TOKEN");
  opts.Colour = ColourWanted();
  if (opts.Session.empty()) opts.Session = legacyenv::GetWarn(errout, "PANE");
  return base::Ok();
}

}  // namespace quillmoor::chat

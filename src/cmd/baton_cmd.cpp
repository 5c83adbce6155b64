// `baton list` and `baton show`: the batons in the state directory's store,
// newest first, and one of them as its document or its file's path. Showing a
// baton counts as a use of it, so pruning keeps it.
#include "cmd/baton_cmd.h"

#include <fmt/format.h>

#include <ctime>

#include "base/flags.h"
#include "base/text.h"
#include "baton/store.h"
#include "cmd/entry.h"
#include "cmd/failure.h"
#include "scrub/scrub.h"

namespace quillmoor::cmd {

namespace {

constexpr std::string_view kBatonUsage =
    "Usage: quillmoor baton list\n"
    "       quillmoor baton show [-path] <baton-id>\n"
    "\n"
    "A baton is a short document one agent hands to the next: what the work is for,\n"
    "where it stands, the files and commands, and what must hold. They are kept in\n"
    "Quillmoor's state directory, on this machine only. Start an agent from one with\n"
    "`quillmoor spawn -baton <self | pane-id | baton-id | file> <task>`.\n";

constexpr std::string_view kBatonShowUsage =
    "Usage: quillmoor baton show [-path] <baton-id>\n"
    "\n"
    "Prints a baton, the handoff another agent started this work from. A pane that\n"
    "was started from one is told its id; `quillmoor baton list` shows them all.\n"
    "\n"
    "Flags:\n";

// Writes by size, so text needs no terminating NUL, and flushes so that it is out before the
// command returns.
void writeTo(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// "2006-01-02 15:04" in the machine's zone, or "-" for an unknown time.
std::string batonListTime(const base::Time& t) {
  if (t.IsZero()) return "-";
  std::time_t secs = static_cast<std::time_t>(t.unix_sec);
  std::tm tm{};
  // localtime_r gives null when the year does not fit in tm; such a time is listed like an unknown
  // one.
  if (localtime_r(&secs, &tm) == nullptr) return "-";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

base::Status listBatons(const baton::Store& store, const std::vector<std::string>& args,
                        std::FILE* out, std::FILE* err) {
  if (!args.empty()) {
    writeTo(err, kBatonUsage);
    return base::Unexpected(base::Error::New("baton list takes no arguments"));
  }
  auto all = store.List();
  if (!all) return base::Unexpected(all.error());
  // An empty store is a success: the hint goes to out, not err, and names the folder that was
  // searched.
  if (all->empty()) {
    writeTo(out, fmt::format("no batons; make one from a pane with Make baton in the command "
                             "palette (folder: {})\n",
                             store.Dir()));
    return base::Ok();
  }
  std::string text;
  for (const auto& b : *all) {
    // The dash keeps the agent column filled, so the title does not read as the agent.
    std::string agent = b.FromAgent.empty() ? "-" : b.FromAgent;
    // Splitting on whitespace and joining with single spaces keeps a baton on one line: "Older\n
    // work\ton  login" becomes "Older work on login".
    std::string title = base::Join(base::Fields(b.Title), " ");
    // The agent is padded to 12 characters but never cut, so a longer name pushes its title to the
    // right. The finished row is cleaned as a whole, which covers the title and agent that came
    // from the stored baton.
    text += scrub::CleanText(
        fmt::format("{}  {}  {:<12} {}\n", b.ID, batonListTime(b.Created), agent, title));
  }
  writeTo(out, text);
  return base::Ok();
}

base::Status showBaton(const baton::Store& store, const std::vector<std::string>& args,
                       std::FILE* out, std::FILE* err) {
  bool path = false;
  base::FlagSet fs("baton show");
  fs.SetOutput(err);
  fs.Bool(&path, "path", false, "print the file the baton is kept in, and nothing else");
  // The callback holds fs by reference, which is fine because both live until showBaton returns.
  // Print writes to the output set above, so this usage lands on err.
  fs.SetUsage([&fs] {
    fs.Print(kBatonShowUsage);
    fs.Print(fs.Defaults());
  });
  if (auto st = fs.Parse(args); !st) {
    if (base::Is(st.error(), base::kErrHelp)) return base::Ok();
    return base::Unexpected(kErrAlreadyReported);
  }
  // Exactly one id is needed; none or several get the same usage and failure as a bad flag.
  if (fs.Args().size() != 1) {
    fs.Print(kBatonShowUsage);
    fs.Print(fs.Defaults());
    return base::Unexpected(kErrAlreadyReported);
  }
  // The trimmed id is used from here on, for the lookup, the use count, the path and the error
  // text alike.
  std::string id = base::TrimSpace(fs.Args()[0]);
  auto b = store.Load(id);
  if (!b) {
    // A missing baton gets a message that points to the listing; other load errors go back
    // unchanged.
    if (base::Is(b.error(), baton::kErrNoSuchBaton)) {
      return base::Unexpected(
          base::Errorf("no baton {}; quillmoor baton list shows what there is", base::Quote(id)));
    }
    return base::Unexpected(b.error());
  }
  // Comes after a successful Load, so an unknown id records no use, and before the branch, so
  // -path counts as a use too.
  store.Touch(id);
  if (path) {
    writeTo(out, store.Path(id) + "\n");
    return base::Ok();
  }
  writeTo(out, scrub::CleanText(baton::Render(*b)));
  return base::Ok();
}

}  // namespace

base::Status runBatonIn(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  auto store = baton::Open();
  if (!store) return base::Unexpected(store.error());
  if (args.empty()) {
    // The same text goes to the same stream as for -h below, but no subcommand at all is a failure
    // while asking for help is a success.
    writeTo(err, kBatonUsage);
    return base::Unexpected(kErrAlreadyReported);
  }
  const std::string& word = args[0];
  if (word == "-h" || word == "-help" || word == "--help") {
    writeTo(err, kBatonUsage);
    return base::Ok();
  }
  // args is known not to be empty here, so begin() + 1 is valid; the subcommands see the words
  // after their own name.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "list") return listBatons(*store, rest, out, err);
  if (word == "show") return showBaton(*store, rest, out, err);
  // Besides the usage, an unknown word returns an error with its own text, which is still to be
  // reported, so it is not kErrAlreadyReported.
  writeTo(err, kBatonUsage);
  return base::Unexpected(base::Errorf("baton has no subcommand {}", base::Quote(word)));
}

int RunBaton(const std::vector<std::string>& args) {
  return Finish("baton", runBatonIn(args, stdout, stderr));
}

}  // namespace quillmoor::cmd

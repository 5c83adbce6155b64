/*
 * Splits a subcommand's words in two steps: TakeAction picks the action and the index where the
 * flags start, and ParseActionFlags uses both to parse the rest or to print the usage and end the
 * run.
 */
#include "cmd/action_args.h"

#include "cmd/failure.h"

namespace quillmoor::cmd {

void WriteNow(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

ActionWord TakeAction(const std::vector<std::string>& args, std::string fallback) {
  if (!args.empty() && !args[0].starts_with("-")) return {args[0], 1};
  return {std::move(fallback), 0};
}

std::optional<base::Status> ParseActionFlags(base::FlagSet& fs, const ActionWord& word,
                                             const std::vector<std::string>& args,
                                             std::string_view usage, std::FILE* out,
                                             std::FILE* err) {
  fs.SetOutput([](std::string_view) {});
  fs.SetUsage([] {});
  // The min keeps the start within args: for {"help"}, next is 1 and rest comes out empty.
  std::vector<std::string> rest(args.begin() + static_cast<long>(std::min(word.next, args.size())),
                                args.end());
  if (auto st = fs.Parse(rest); !st) {
    if (base::Is(st.error(), base::kErrHelp)) {
      WriteNow(out, usage);
      return base::Ok();
    }
    WriteNow(err, usage);
    return base::Unexpected(kErrAlreadyReported);
  }
  if (!fs.Args().empty()) {
    WriteNow(err, usage);
    return base::Unexpected(kErrAlreadyReported);
  }
  // Checked last, so "help extra" has already ended above as a mistake, with the usage on err.
  if (word.action == "help") {
    WriteNow(out, usage);
    return base::Ok();
  }
  return std::nullopt;
}

}  // namespace quillmoor::cmd

/*
 * Takes a resume command through three steps: ask the loop for a folder if the command names none,
 * read that folder's branch on the calling thread, then ask the loop to open the conversation. The
 * two callbacks live in the hub's parts, where the handler looks them up on each run; once they
 * are erased, it returns without doing anything.
 */
#include "server/resume_conversation.h"

#include <memory>
#include <optional>

#include "base/fs.h"
#include "base/utf8.h"
#include "server/commands.h"
#include "server/control.h"
#include "server/loop.h"
#include "server/per_hub.h"
#include "workspace/workspace.h"

namespace quillmoor::server {

namespace {

constexpr size_t kTitleRunes = 24;
// What the readers call a conversation without a prompt: no title in it.
constexpr std::string_view kNoPrompt = "(no prompt recorded)";

struct ResumePart {
  OpenConversationFn open;
  ActiveRootFn active_root;
};

void resumeConversationCmd(CommandContext& ctx, const Command& c) {
  // The shared pointer, copied into both lambdas, keeps the callbacks alive if an uninstall erases
  // the part meanwhile.
  std::shared_ptr<const ResumePart> part = ctx.hub.parts().Of<const ResumePart>();
  if (!part) return;
  std::optional<std::string> where =
      c.path.empty() ? ctx.loop.Ask<std::string>([part] { return part->active_root(); })
                     : std::optional<std::string>(c.path);
  if (!where) return;  // the loop is closing
  const workspace::KnownBranch known = workspace::ReadBranch(*where);
  auto done = ctx.loop.Ask<base::Status>([part, c, known] {
    return part->open(c.id, c.path, titleFor(c.text, c.path), c.agent, known);
  });
  if (!done) return;
  if (!*done) {
    ctx.hub.Notify(*ctx.window, done->error().Text(), true);
    return;
  }
  ctx.hub.MarkAsked();
}

}  // namespace

std::string titleFor(std::string_view summary, std::string_view folder) {
  // Runs before the empty check, so the placeholder falls back to the folder name too.
  if (summary == kNoPrompt) summary = {};
  if (summary.empty()) return base::BaseName(folder);
  if (base::utf8::RuneCount(summary) <= kTitleRunes) return std::string(summary);
  // Counts runes, not bytes: 25 times "é" is 50 bytes and becomes 24 of them plus the ellipsis.
  return std::string(base::utf8::CutRunes(summary, kTitleRunes)) + "…";
}

void InstallResumeConversationCommand(ControlHub& hub, OpenConversationFn open,
                                      ActiveRootFn active_root) {
  hub.parts().Set<const ResumePart>(std::make_shared<const ResumePart>(
      ResumePart{std::move(open), std::move(active_root)}));
  hub.AddCommands({{.name = "resumeConversation",
                    .runs = Runs::kReader,
                    .relay = relay::kFullDevices,
                    .handler = resumeConversationCmd}});
}

void UninstallResumeConversationCommand(ControlHub& hub) {
  hub.parts().Erase<const ResumePart>();
}

}  // namespace quillmoor::server

#include "server/resume_conversation.h"

#include <memory>

#include "base/fs.h"
#include "base/utf8.h"
#include "server/commands.h"
#include "server/control.h"
#include "server/per_hub.h"

namespace quillmoor::server {

namespace {

constexpr size_t kTitleRunes = 24;
// What the readers call a conversation without a prompt: no title in it.
constexpr std::string_view kNoPrompt = "(no prompt recorded)";

void resumeConversationCmd(CommandContext& ctx, const Command& c) {
  std::shared_ptr<const OpenConversationFn> open = ctx.hub.parts().Of<const OpenConversationFn>();
  if (!open) return;
  base::Status done = (*open)(c.id, c.path, titleFor(c.text, c.path), c.agent);
  if (!done) {
    ctx.hub.Notify(*ctx.window, done.error().Text(), true);
    return;
  }
  ctx.hub.MarkAsked();
}

}  // namespace

std::string titleFor(std::string_view summary, std::string_view folder) {
  if (summary == kNoPrompt) summary = {};
  if (summary.empty()) return base::BaseName(folder);
  if (base::utf8::RuneCount(summary) <= kTitleRunes) return std::string(summary);
  return std::string(base::utf8::CutRunes(summary, kTitleRunes)) + "…";
}

void InstallResumeConversationCommand(ControlHub& hub, OpenConversationFn open) {
  hub.parts().Set<const OpenConversationFn>(
      std::make_shared<const OpenConversationFn>(std::move(open)));
  hub.AddCommands({{.name = "resumeConversation",
                    .runs = Runs::kLoop,
                    .relay = relay::kFullDevices,
                    .handler = resumeConversationCmd}});
}

void UninstallResumeConversationCommand(ControlHub& hub) {
  hub.parts().Erase<const OpenConversationFn>();
}

}  // namespace quillmoor::server

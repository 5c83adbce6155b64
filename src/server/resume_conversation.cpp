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

PerHub<const OpenConversationFn>& openTable() {
  static auto* t = new PerHub<const OpenConversationFn>();
  return *t;
}

void resumeConversationCmd(CommandContext& ctx, const Command& c) {
  std::shared_ptr<const OpenConversationFn> open = openTable().Of(ctx.hub);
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
  openTable().Set(hub, std::make_shared<const OpenConversationFn>(std::move(open)));
  RegisterCommands(
      {{.name = "resumeConversation", .runs = Runs::kLoop, .handler = resumeConversationCmd}});
}

void UninstallResumeConversationCommand(ControlHub& hub) { openTable().Erase(hub); }

}  // namespace quillmoor::server

// Lifecycle events, tool reviews and peer names reported by the panes'
// agents through the local agent API. All three run on the API's request
// threads: they touch the pane table only under mu and call sessions,
// reviewers and callbacks after releasing it.

#include "base/lookpath.h"
#include "base/text.h"
#include "base/utf8.h"
#include "session/claude_settings.h"
#include "team/text.h"
#include "workspace/internal.h"
#include "workspace/projects_internal.h"

namespace quillmoor::workspace {

namespace {

// A conversation id names the agent's transcript file and is passed to the
// agent on its command line: only a plain file name is taken, the same rule
// a resume and a saved layout hold it to.
bool conversationIDOK(std::string_view id) { return IsConversationID(std::string(id)); }

}  // namespace

void Workspace::HandleHook(const hooks::Event& ev) {
  std::shared_ptr<session::Session> sess;
  std::string id;
  bool recording = false;
  {
    std::unique_lock lock(mu_);
    auto it = panes_.find(ev.SessionID);
    if (it == panes_.end()) return;
    auto& p = *it->second;
    // An event from an earlier start of the pane belongs to a process that
    // is gone or going, and one without the start's token may come from any
    // pane; neither may move this one.
    if (ev.Launch != p.launch) return;
    sess = p.Sess;
    id = p.ID;
    if (ev.Conversation == p.ID) {
      p.Conversation.clear();
    } else if (!ev.Conversation.empty() && conversationIDOK(ev.Conversation)) {
      p.Conversation = ev.Conversation;
    }
    recording = p.Recording;
  }
  if (recording) kickRecording(id, true);
  wakeConversation(id);
  tapSendMessage(id, ev);
  if (!sess) return;

  if (!ev.Prompt.empty()) nameTabAfterPrompt(id, ev.Prompt);

  if (!ev.Background.empty()) {
    session::BackgroundInfo info;
    if (ev.StartInfo) {
      info = {ev.StartInfo->Type, ev.StartInfo->AgentType, ev.StartInfo->Description,
              ev.StartInfo->Command};
    }
    sess->NoteBackgroundWork(ev.Name, ev.Background, ev.BackgroundID, info);
  } else if (ev.Name == "SessionStart" && (ev.Source == "clear" || ev.Source == "startup")) {
    sess->NoteBackgroundWork(ev.Name, "", "", {});
  }
  if (ev.BackgroundTasks) {
    std::map<std::string, session::BackgroundInfo> infos;
    for (const auto& [k, v] : ev.BackgroundTaskInfo) {
      infos[k] = {v.Type, v.AgentType, v.Description, v.Command};
    }
    sess->SetBackgroundWork(*ev.BackgroundTasks, infos);
  }

  sess->ApplyEvent({ev.Name, ev.Tool, ev.NotificationType, ev.Source, ev.ToolInput, ev.AgentID});
  if (ev.Name == "PreCompact" && ev.Source == "manual") sess->SettleWhenQuiet();
}

Decision Workspace::ReviewTool(const std::string& session, const hooks::Event& ev) {
  bool auto_review = false;
  std::string cwd = ev.Cwd;
  {
    std::shared_lock lock(mu_);
    auto it = panes_.find(session);
    if (it == panes_.end()) return {};
    const auto& p = *it->second;
    if (ev.Launch != p.launch) return {};
    auto_review = p.AutoReview;
    if (cwd.empty()) cwd = p.Cwd;
  }
  if (opts_.mail_reader) {
    Decision d = opts_.mail_reader(ev.Tool, ev.ToolInput, cwd, base::EnvValue(environ({}), "PATH"),
                                   self_exe_);
    if (d.Allow) return d;
  }
  if (auto_review && opts_.reviewer) {
    Decision d = opts_.reviewer(ev.Tool, ev.ToolInput, cwd);
    if (d.Allow) {
      {
        std::unique_lock lock(mu_);
        auto it = panes_.find(session);
        if (it != panes_.end()) ++it->second->AutoApproved;
      }
      wake();
      return d;
    }
  }
  return {};
}

int Workspace::setPeerName(const std::string& pane, const std::string& name,
                           const std::string& launch) {
  // Stored as it is shown and matched: an agent never goes by the user's or
  // the program's own name.
  std::string label = team::AgentLabel(name);
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    auto it = panes_.find(pane);
    if (it == panes_.end()) return 1;
    auto& p = *it->second;
    if (!launch.empty() && launch != p.launch) return 2;
    changed = p.PeerName != label;
    p.PeerName = label;
  }
  if (changed) wake();
  return 0;
}

base::Status Workspace::PeerNameReported(const std::string& pane, const std::string& name,
                                         const std::string& /*token*/, const std::string& launch) {
  switch (setPeerName(pane, base::TrimSpace(name), launch)) {
    case 1:
      return base::Unexpected(base::Errorf("no pane {} is open here", base::Quote(pane)));
    case 2:
      return base::Unexpected(base::Errorf(
          "pane {} was restarted since this report was started, so it was dropped; report the "
          "name again from the new session",
          base::Quote(pane)));
    default:
      return {};
  }
}

bool Workspace::LaunchMatches(const std::string& pane, const std::string& launch) const {
  std::shared_lock lock(mu_);
  auto it = panes_.find(pane);
  return it != panes_.end() && it->second->launch == launch;
}

int Workspace::AutoApprovedOf(const std::string& pane) const {
  std::shared_lock lock(mu_);
  auto it = panes_.find(pane);
  return it == panes_.end() ? 0 : it->second->AutoApproved;
}

std::string Workspace::PeerNameOf(const std::string& pane) const {
  std::shared_lock lock(mu_);
  auto it = panes_.find(pane);
  return it == panes_.end() ? "" : it->second->PeerName;
}

}  // namespace quillmoor::workspace

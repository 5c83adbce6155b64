// A structured pane as the workspace and the window server see it: the
// protocol runtime of one pane answering the questions every pane answers
// (status and its detail, activity, what it waits on, its last reply, what it
// needs set up, a wake text taken as a prompt) and the permission answers of
// the window.
//
// A watcher thread follows the runtime's one-slot signal: on every change it
// brings the pane's status up to date and calls changed (which marks the
// windows' state dirty), and it ends once the runtime is closed, exited or
// failed, or the pane is closed.
//
//   auto rt = structured::StartPane({.Spec = spec, .Cwd = dir, .Prompt = first}, changed);
//   ws.SetRuntime(pane, *rt);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/spec.h"
#include "base/clock.h"
#include "server/waiting.h"
#include "structured/runtime.h"
#include "workspace/workspace.h"

namespace quillmoor::structured {

struct PaneStart {
  std::string Pane;  // the pane's id
  agent::Spec Spec;
  std::string Cwd;
  std::string Prompt;                          // the opening prompt, when there is one
  std::optional<structured::Command> Command;  // an installed override
  std::optional<acp::manifest::Probe> Probe;   // tests
  std::vector<acp::bridge::Entry> Prior;       // entries of the pane's earlier sessions
  // The adapter's earlier session to reopen (the pane's restored one); when
  // it is reopened its replay stands for Prior, which is then not shown.
  std::string LoadSession;
};

// "Sign in to ..."-style text of what a pane needs, at most 200 characters,
// always ending with its closing step.
std::string setupText(std::string_view agent_id, const structured::Setup& s);

class StructuredPaneRuntime final : public workspace::PaneRuntime, public server::StructuredPane {
 public:
  ~StructuredPaneRuntime() override;

  workspace::Activity Activity() override;
  workspace::BackgroundWork Background() override { return {}; }
  workspace::PaneCaps Caps() override;
  base::Status Close() override;
  workspace::ConversationSource Conversation() override;
  bool HasRun() override;
  std::optional<workspace::LastReply> LastReply() override;
  std::vector<workspace::PermissionOption> PermissionOptions(std::string_view tool) override;
  base::Status Record(bool on) override;
  std::optional<workspace::SetupNeeded> Setup() override;
  base::Clock::WallTime StartedAt() override { return started_; }
  std::pair<session::Status, std::string> Status() override;
  base::Clock::WallTime StatusSince() override;
  workspace::Transport Transport() override { return std::string(workspace::kTransportStructured); }
  workspace::WaitingOn Waiting() override;
  base::Status Wake(std::string_view text) override;
  std::optional<bool> Alive() override;
  std::optional<std::pair<std::string, bool>> Failed() override;
  base::Clock::WallTime LastPromptSent() override;
  std::vector<session::transcript::Entry> PriorEntries() override;
  std::optional<workspace::AgentSession> Session() override;
  std::vector<session::transcript::Entry> SessionEntries() override;

  // The window's permission answers.
  std::optional<server::PermissionCard> PendingPermission() override;
  base::Status AnswerPermission(uint64_t seq, const std::string& request_id,
                                const std::string& option_id) override;
  server::StructuredView View() override;
  std::optional<session::transcript::Detail> EntryDetail(std::string_view id) override;
  base::Status CancelTurn() override;

  // The protocol runtime, and its snapshot with the earlier sessions' entries
  // in front.
  structured::Runtime& Protocol() { return *rt_; }
  structured::Snapshot Snap();

 private:
  friend base::Result<std::shared_ptr<StructuredPaneRuntime>> StartPane(
      PaneStart start, std::function<void()> changed);
  StructuredPaneRuntime() = default;
  void refresh();
  void watch(std::stop_token stop);
  std::vector<acp::bridge::Entry> carried(const Snapshot& s);

  std::string pane_;
  std::string agent_;
  std::string adapter_;
  std::shared_ptr<structured::Runtime> rt_;
  bool unasked_ = false;
  base::Clock::WallTime started_{};
  std::vector<acp::bridge::Entry> prior_;
  std::function<void()> changed_;

  std::mutex mu_;
  session::Status status_ = session::Status::kStarting;
  std::string detail_;
  base::Clock::WallTime since_{};
  base::Clock::WallTime sent_{};
  std::optional<acp::bridge::Entry> load_notice_;  // why the earlier session was not reopened

  std::mutex close_mu_;  // one join of the watcher
  std::jthread watcher_;
};

// Makes the runtime of each structured pane the workspace starts (installed
// for the "acp" runner). The start's OnChange is called on every change of
// the pane's state, from the pane's watcher thread.
class PaneFactory final : public workspace::PaneRuntimeFactory {
 public:
  base::Result<std::shared_ptr<workspace::PaneRuntime>> Start(
      const workspace::PaneRuntimeStart& start) override;
};

// Starts the protocol runtime of a structured pane (never cancelled by a
// context: the pane's Close ends it) and its watcher, and sends the opening
// prompt. The error says why it could not start.
base::Result<std::shared_ptr<StructuredPaneRuntime>> StartPane(PaneStart start,
                                                               std::function<void()> changed);

}  // namespace quillmoor::structured

// The terminal stream over the live workspace. Kept apart from terminal.cpp
// so that the stream can be used without linking the workspace.
#include "server/terminal.h"
#include "workspace/workspace.h"

namespace quillmoor::server {

namespace {

class LivePanes : public TermPanes {
 public:
  explicit LivePanes(workspace::Workspace& ws) : ws_(ws) {}
  Found PaneSession(const std::string& pane) override {
    auto p = ws_.Pane(pane);
    if (!p) return {};
    // The pane's runtime says whether it has a terminal: the stream never
    // reaches past it into how the pane runs.
    auto rt = ws_.Runtime(p);
    return {true, rt->Transport() == workspace::kTransportStructured, rt->Terminal()};
  }
  void ResizePaneTerminal(const std::string& pane, int cols, int rows) override {
    ws_.ResizePaneTerminal(pane, cols, rows);
  }
  void WatchTerminals(std::function<void(const std::string&)> changed) override {
    ws_.WatchTerminals(std::move(changed));
  }

 private:
  workspace::Workspace& ws_;
};

}  // namespace

std::shared_ptr<TermPanes> WorkspaceTermPanes(workspace::Workspace& ws) {
  return std::make_shared<LivePanes>(ws);
}

}  // namespace quillmoor::server

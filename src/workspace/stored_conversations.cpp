// The workspace's view of stored conversations: each agent's transcript
// reader, so that a Claude Code pane restarts on --resume once its
// conversation is stored, and pane details show where it is.

#include "session/transcript/transcript.h"
#include "workspace/workspace.h"

namespace quillmoor::workspace {

ConversationFiles StoredConversations() {
  namespace transcript = session::transcript;
  ConversationFiles f;
  f.Path = [](const agent::Spec& spec, const std::string& id) {
    return transcript::For(spec).Path(spec, id);
  };
  f.Exportable = [](const agent::Spec& spec) { return transcript::ExporterFor(spec) != nullptr; };
  f.ExporterOf = [](const agent::Spec& spec) { return transcript::ExporterFor(spec); };
  return f;
}

}  // namespace quillmoor::workspace

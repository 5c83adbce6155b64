// The built-in chat agent's reader. The chat agent keeps one transcript per
// session, <state directory>/chats/<session id>.jsonl, one JSON object a
// line ("user", "assistant", "tool" and "clear" lines with their time, text,
// tool, call, working directory, model and agent), appended while the session
// runs. The reader only reads them: it lists a folder's sessions, finds one
// session's file and its last replies, and gives a live view of a session.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "session/transcript/transcript.h"

namespace quillmoor::session::transcript {

class Chat : public Reader, public Streamer {
 public:
  // The sessions recorded for the working directory, newest first; their
  // Agent is the agent's id. No chats folder: none and no error.
  base::Result<std::vector<Conversation>> Conversations(const agent::Spec& spec,
                                                        const std::string& folder) const override;
  // The session's file when the id is a plain name and the file is not
  // empty; "" otherwise.
  std::string Path(const agent::Spec& spec, const std::string& id) const override;
  std::vector<std::string> Replies(const agent::Spec& spec, const std::string& id,
                                   int n) const override;
  // A live view of the session; the file need not exist yet. Null for an id
  // that is not a plain name.
  std::unique_ptr<Stream> OpenStream(const agent::Spec& spec, const std::string& id) const override;
};

// A listed chat session with the model and agent its transcript recorded,
// which tell the chat agents of the catalog apart.
struct chatRow {
  Conversation conversation;
  std::string model;
  std::string agent;
};

// The chat sessions recorded for a working directory, newest first (equal
// times by id). Errors: the state directory's own, or "read chats in <folder>:
// <cause>" for a chats folder that exists and cannot be listed.
base::Result<std::vector<chatRow>> chatRows(const std::string& folder);

// The catalog agent a stored chat session belongs to, among the chat agents
// in catalog order (not empty): the recorded agent id when one of them has
// it, else the first that offers the recorded model (with none recorded, the
// first without a default model), else the first.
const agent::Spec& heldBy(const std::vector<const agent::Spec*>& agents, const std::string& agent,
                          const std::string& model);

}  // namespace quillmoor::session::transcript

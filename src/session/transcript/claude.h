// Claude Code's reader. Claude Code keeps each conversation as a file of JSON
// lines, <home>/projects/<folder>/<id>.jsonl, where the folder is a name it
// derives from the working directory. Listing stays cheap on folders of
// hundreds of large files: what a listing learned of each file is cached
// per process and a grown file is read only from where the last one stopped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "session/transcript/claude_home.h"
#include "session/transcript/transcript.h"

namespace quillmoor::session::transcript {

class Claude : public Reader, public Streamer, public Exporter {
 public:
  // The conversations recorded for the working directory, newest first.
  // Missing folders give an empty list; a main folder that exists and cannot
  // be read gives "read conversations in <folder>: ...".
  base::Result<std::vector<Conversation>> Conversations(const agent::Spec& spec,
                                                        const std::string& folder) const override;
  std::string Path(const agent::Spec& spec, const std::string& id) const override;
  std::vector<std::string> Replies(const agent::Spec& spec, const std::string& id,
                                   int n) const override;
  // The live view of a conversation; null for an empty id or when the agent
  // has no Claude Code home.
  std::unique_ptr<Stream> OpenStream(const agent::Spec& spec, const std::string& id) const override;
  // The first working directory the conversation recorded; "" when none.
  std::string Cwd(const agent::Spec& spec, const std::string& id) const override;
  // A follower of the conversation that starts at its first line.
  std::unique_ptr<Follower> Follow(const agent::Spec& spec, const std::string& id) const override;
};

// The listing itself, for a Claude Code home folder.
base::Result<std::vector<Conversation>> claudeConversations(const std::string& home,
                                                            const std::string& dir);

}  // namespace quillmoor::session::transcript

// The one-line preview of each agent pane's latest reply, as the state shows
// it (a pane's "last"): plain text without Markdown marks, at most 140
// characters and then "…". The conversation views feed it from every
// refresh; the workspace reads it through its reply lookup when the state is
// built. Any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/transcript/transcript.h"
#include "workspace/workspace.h"

namespace quillmoor::server {

class PreviewCache {
 public:
  // A copy of the pane's preview; none when it has had no reply.
  std::optional<workspace::LastReply> Get(const std::string& pane) const;
  // Each of these answers whether the pane's preview changed, which is a
  // change of the state the windows are pushed.
  bool Set(const std::string& pane, workspace::LastReply reply);
  bool Drop(const std::string& pane);
  // The newest reply among entries a refresh found new (oldest first) becomes
  // the pane's preview; without one the preview stays.
  bool NotePreview(const std::string& pane, const std::vector<session::transcript::Entry>& entries);

 private:
  mutable std::mutex mu_;
  std::map<std::string, workspace::LastReply> last_;
};

// The preview text of a reply written in Markdown.
std::string previewText(std::string_view markdown);
// The text without image, link, fence, heading, list and quote marks, and
// without any *, _, ~ or backquote.
std::string stripMarkdown(std::string_view text);

}  // namespace quillmoor::server

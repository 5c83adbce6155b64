// `knowledge`: whether the briefings of a project's agents point at its notes
// in .quillmoor/knowledge, and why; `on` and `off` store the user's answer in
// the preferences. Switching decides what is offered to a model, so it is
// refused inside a pane.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillmoor::cmd {

// What the command asks of its surroundings; runKnowledge passes the real ones.
struct KnowledgeDeps {
  std::function<bool()> inPane;
  // The project root the setting of dir is kept under.
  std::function<base::Result<std::string>(const std::string& dir)> projectRoot;
  // The repository's visibility on GitHub ("public", "private", "internal").
  std::function<base::Result<std::string>(const std::string& dir)> visibility;
};

base::Status runKnowledgeWith(const KnowledgeDeps& d, const std::vector<std::string>& args,
                              std::FILE* out, std::FILE* err);
base::Status runKnowledge(const std::vector<std::string>& args, std::FILE* out);
// The opened project holding dir, else the main checkout of its git repository.
base::Result<std::string> projectRootOf(const std::string& dir);
int RunKnowledge(const std::vector<std::string>& args);

}  // namespace quillmoor::cmd

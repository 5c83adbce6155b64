// The in-pane commands that act on panes: `spawn` starts a helper agent or a
// shell, `peer-name` reports the name other Claude Code conversations address
// this pane by, and `close` closes another pane or every finished one. Each
// reads the pane's address, token and id from its environment, sends one
// request to the local agent API and prints one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hooks/agents_listing.h"
#include "hooks/api.h"

namespace quillmoor::base {
class FlagSet;
}  // namespace quillmoor::base

namespace quillmoor::cmd {

// The subcommands; args are the words after the command's name. Each answers
// the exit status.
int RunSpawn(const std::vector<std::string>& args);
int RunPeerName(const std::vector<std::string>& args);
int RunClose(const std::vector<std::string>& args);

// The arguments of spawn with every flag (and its value) moved ahead of the
// task's words, then "--" and the words, so that flags may follow the task.
std::vector<std::string> orderSpawnArgs(const base::FlagSet& fs,
                                        const std::vector<std::string>& args);
// The spawn request of the arguments, without token and parent. Fails with
// kErrUsageShown after -h, kErrAlreadyReported after the parser's complaint,
// or a sentence.
base::Result<hooks::SpawnRequest> parseSpawn(const std::vector<std::string>& args,
                                             const hooks::CatalogReaders& catalog);
// Refuses a role the catalog does not have; an empty role passes.
base::Status checkSpawnRole(const hooks::CatalogReaders& catalog, const std::string& role);
// The reference spawn sends for a -baton value.
std::string batonRef(std::string_view value);
// The close request of the arguments (target, finished, force).
base::Result<hooks::CloseRequest> parseClose(const std::vector<std::string>& args);
// The line close -finished prints.
std::string closedFinishedMessage(int64_t panes, int64_t tabs, int64_t locked);

}  // namespace quillmoor::cmd

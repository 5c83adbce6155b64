// The hook and status-line commands that Claude Code runs from a pane's
// generated settings. `hook` passes one lifecycle event to the agent API and
// prints what Claude Code should do with the answer; it never fails Claude
// Code's hook. `statusline` posts the usage figures of the status-line input
// and, meanwhile, runs the user's own status-line command on the same input,
// passing its output and exit status on.
//
// Both take the process's standard streams as descriptors, so tests can run
// them on pipes and files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "spend/report.h"

namespace quillmoor::hooks {

// The hook command; args are the words after "hook". Always ends with status 0.
void Hook(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd);

// The status-line command; args are the words after "statusline". Returns
// the exit status: 2 on a usage error, else the user's command's (0 without
// one, 1 when it cannot start, 255 when a signal ended it).
int Statusline(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd);

// "claude:" and the cleaned path of Claude Code's configuration folder, or
// empty when there is none.
std::string claudeAccount();

// The usage report of a status-line input, or nullopt when the input is not
// of the expected shape.
std::optional<spend::Report> statusReport(std::string_view input, const std::string& pane,
                                          const std::string& account);

// URL-safe base64 without padding.
base::Result<std::string> decodeBase64URL(std::string_view s);

}  // namespace quillmoor::hooks

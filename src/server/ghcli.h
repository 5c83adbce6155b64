// The GitHub panel's side on the window server: fourteen control commands
// (ghStatus, ghInstall, ghLogin, ghLoginCancel, ghLogout, ghPRs, ghPR,
// ghPRCreate, ghPRComment, ghIssues, ghIssue, ghIssueCreate, ghIssueComment,
// ghChecks) that read and change GitHub through gh. Each request runs on a
// task of the hub's worker pool and answers the window that asked with one
// message; progress of an install or a sign-in goes to that window only. One
// install or sign-in runs at a time in the whole server.
//
//   server::InstallGitHubCommands(hub, {.default_dir = [&ws] { ... }});
#pragma once

#include <functional>
#include <string>

#include "ghcli/ghcli.h"

namespace quillmoor::server {

class ControlHub;

struct GitHubDeps {
  ghcli::Options gh{};
  // The folder an empty `path` means: the focused pane's folder, else the
  // active project's root. Called on the command loop; empty: none.
  std::function<std::string()> default_dir;
};

void InstallGitHubCommands(ControlHub& hub, GitHubDeps deps);
void UninstallGitHubCommands(ControlHub& hub);

}  // namespace quillmoor::server

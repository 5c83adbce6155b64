// The agent API's one client for the in-pane commands: the pane that asks,
// the POST every call makes (one attempt under a fixed time limit, never
// retried) and the sentences a failure becomes. This file holds the calls that
// act on panes: `spawn` starts a helper, `peer-name` reports the name another
// Claude Code conversation addresses this pane by, and `close` closes another
// pane or every finished one; team_client.h holds the team routes.
//
//   hooks::Caller c{.api = api, .token = token, .pane = pane, .launch = launch};
//   auto r = hooks::Spawn(c, req);  // r->PaneID, or the instance's refusal as written
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "hooks/api.h"

namespace quillmoor::hooks {

// The pane that asks: the API's base address (QUILLMOOR_API), the token, the
// pane id and the launch token of the pane's current start (QUILLMOOR_LAUNCH),
// by which the instance tells that the request really comes from that pane.
struct Caller {
  std::string api;
  std::string token;
  std::string pane;
  std::string launch;
};

// The time limits of the calls; a spawn whose baton needs the user's approval
// first gets 45 s more.
inline constexpr std::chrono::seconds kSpawnTimeout{60};
inline constexpr std::chrono::seconds kSpawnElsewhereTimeout{105};
inline constexpr std::chrono::seconds kPeerNameTimeout{5};
inline constexpr std::chrono::seconds kCloseTimeout{15};

// Posts the request with the caller's pane as its parent. Errors: the
// instance's refusal text, "the application refused: <status line>", "the
// application accepted the request but named no pane", "unreadable answer
// from the application: %w", or spawnFailure's sentences.
base::Result<SpawnResult> Spawn(const Caller& c, SpawnRequest req);
// Reports name for the caller's pane.
base::Status PeerName(const Caller& c, const std::string& name);
// Closes req.Target, or every finished pane with req.Finished.
base::Result<CloseResult> Close(const Caller& c, CloseRequest req);

// The tab title of spawn -tab, trimmed; empty stays empty. Refuses more than
// 60 characters, and control, format and line-break characters.
base::Result<std::string> CleanTabName(std::string_view title);

// The request bodies as the routes read them (for tests and the commands).
std::string SpawnRequestJSON(const Caller& c, const SpawnRequest& req);
std::string CloseRequestJSON(const Caller& c, const CloseRequest& req);

// The sentences for a call that got no answer; timeouts are parameters so
// that tests need not wait a minute.
base::Error spawnFailure(const base::Error& err, const std::string& api,
                         std::chrono::milliseconds limit);
base::Error paneCallFailure(const base::Error& err, const std::string& api,
                            std::chrono::milliseconds limit);

// Posts body to api + path within limit and answers the reply, whose body is
// read up to max_answer bytes (truncated says when it was longer); a status of
// 300 or more is an error with the reply's trimmed text (first 4096 bytes) or
// "the application refused: <status line>". Transport failures come back
// unworded with *no_answer set, for the caller's failure sentence.
struct PaneAnswer {
  int status = 0;
  std::string body;
  bool truncated = false;
};
inline constexpr size_t kMaxPaneAnswer = 1u << 20;
base::Result<PaneAnswer> postPaneRequest(const std::string& api, std::string_view path,
                                         std::string body, std::chrono::milliseconds limit,
                                         bool* no_answer, size_t max_answer = kMaxPaneAnswer);

}  // namespace quillmoor::hooks

// The agent API's team routes, which the in-pane commands `team`, `msg`,
// `inbox` and `task` call through the one pane client (pane_client.h): one
// POST each, within 10 s, with the pane's address, token, id and launch token. The answers are the routes' JSON
// objects as text; the team layer and the task board own their records, and
// the commands decode them.
//
//   hooks::Caller c{.api = api, .token = token, .pane = pane, .launch = launch};
//   auto body = hooks::Team(c);            // {"members":[...]}
//   if (!body) print(body.error().Text()); // the instance's refusal, word for word
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "hooks/api.h"
#include "hooks/pane_client.h"

namespace quillmoor::hooks {

// Every team client call gives up after this long.
inline constexpr std::chrono::seconds kTeamTimeout{10};

// Posts body (a JSON object's text) to api + path and answers the reply's
// body, which must be a JSON object of at most 4 MiB. Refusals are worded as
// postPaneRequest words them, transport failures as paneCallFailure does.
// timeout is for tests.
base::Result<std::string> post(const std::string& api, const std::string& path,
                               const std::string& body,
                               std::chrono::milliseconds timeout = kTeamTimeout);

// Whether the error says that the asking pane is not open ("no pane %q is open
// here"): the pane was closed since the command started.
bool IsNoPane(const base::Error& err);

// The routes; each answers the reply's JSON object as text.
base::Result<std::string> Team(const Caller& c);
base::Result<std::string> Msg(const Caller& c, const std::string& target, const std::string& text);
base::Result<std::string> Inbox(const Caller& c, bool all);
// The one message the instance read for id, as a JSON object's text; any
// other count of messages is "the application sent %d messages for one id".
base::Result<std::string> ReadMessage(const Caller& c, int64_t id);
// A task request; its pane is the caller's. An empty op is refused without
// asking ("no task operation named").
base::Result<std::string> Task(const Caller& c, TaskRequest req);

// The JSON text of the requests, as the routes read them.
std::string TaskRequestJSON(const Caller& c, const TaskRequest& req);

}  // namespace quillmoor::hooks

// The commands an agent runs inside its pane to take part in its project's
// team: `team` lists the agent panes, `msg send` sends a message, `inbox`
// lists, waits for, follows or reads this pane's messages, and `task` works
// the shared task board. Each reads the pane's address, token, id and launch
// token from its environment, asks the running instance's agent API, prints
// plain lines for the agent to read and ends.
//
// What another agent wrote (message text, names, task text) is printed as
// text only: control characters are dropped, so that nothing an agent sends
// can drive the reader's terminal.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "hooks/api.h"
#include "hooks/team_client.h"

namespace quillmoor::cmd {

// The process's streams as one command sees them.
struct Streams {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The pane's address, token, id and launch token, or the sentence saying that
// this works only inside a pane.
base::Result<hooks::Caller> PaneCaller(std::FILE* warn);

// The whole commands; each answers the process's exit status.
int RunTeam(const std::vector<std::string>& args);
int RunMsg(const std::vector<std::string>& args);
int RunInbox(const std::vector<std::string>& args);
int RunTask(const std::vector<std::string>& args);

// Sends one task request and answers the reply's JSON text.
using TaskSender = std::function<base::Result<std::string>(const hooks::TaskRequest&)>;

// `task` with the sender given: parses args, sends at most one request and
// prints the answer. Fails with kErrAlreadyReported after a usage it printed.
base::Status runTaskWith(const TaskSender& send, const std::vector<std::string>& args,
                         const Streams& io);
// `team`, `msg` and `inbox` on the given streams.
base::Status runTeam(const std::vector<std::string>& args, const Streams& io);
base::Status runMsg(const std::vector<std::string>& args, const Streams& io);
base::Status runInbox(const std::vector<std::string>& args, const Streams& io);

// Writes text to f at once (nothing for a null f); writeLine adds a line break.
void writeOut(std::FILE* f, std::string_view text);
void writeLine(std::FILE* f, std::string_view text);

// The start of a message for a list line: its first line, trimmed, cut to
// limit characters with "…", or followed by " …" when more text follows.
std::string preview(std::string_view text, size_t limit);

// Text another agent wrote, safe to print: every line kept, tabs as four
// spaces, every other control character dropped.
std::string printable(std::string_view text);
// The same for a field of one line: line breaks are dropped too.
std::string printableField(std::string_view text);

}  // namespace quillmoor::cmd

#include "cmd/chat_cmd.h"

#include <unistd.h>

#include <cerrno>

#include "chat/options.h"
#include "chat/session.h"
#include "cmd/entry.h"

namespace quillmoor::cmd {

int RunChat(const std::vector<std::string>& args) {
  chat::Options opts;
  auto st = chat::ParseArgs(args, stderr, opts);
  if (!st && base::Is(st.error(), chat::kErrUsageShown)) return 0;
  if (!st) return Finish("chat", st);
  if (!opts.Cwd.empty() && ::chdir(opts.Cwd.c_str()) != 0) {
    return Finish("chat", base::Unexpected(base::Error::Sys("chdir", opts.Cwd, errno)));
  }
  return Finish("chat", chat::Run({}, std::move(opts)));
}

}  // namespace quillmoor::cmd

// The front of the chat command: it completes the client's options from the
// agent catalog, hands it the catalog's model choices, keeps the stored key
// out of the commands the model runs, and installs the two lookups the
// client calls while it runs (an agent's stored key, its current address).
#include "cmd/chat_cmd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/catalog.h"
#include "base/text.h"
#include "chat/keys.h"
#include "chat/options.h"
#include "chat/session.h"
#include "chat/tool/tool.h"
#include "cmd/entry.h"
#include "creds/creds.h"

extern char** environ;

namespace quillmoor::cmd {

namespace {

void fillFromCatalog(chat::Options& opts) {
  if (opts.Agent.empty()) return;
  const agent::Catalog cat = agent::Load();
  const agent::Spec* spec = cat.Find(opts.Agent);
  if (spec == nullptr) return;
  if (opts.Wire.empty()) opts.Wire = spec->API.Wire;
  if (opts.BaseURL.empty()) opts.BaseURL = spec->API.BaseURL;
  if (opts.KeyEnv.empty()) opts.KeyEnv = spec->API.KeyEnv;
  opts.DefaultModel = spec->DefaultModel;
}

std::vector<chat::ModelChoice> catalogModels(const std::string& id) {
  std::vector<chat::ModelChoice> out;
  if (id.empty()) return out;
  const agent::Catalog cat = agent::Load();
  const agent::Spec* spec = cat.Find(id);
  if (spec == nullptr) return out;
  for (const auto& m : spec->Models) out.push_back({m.ID, m.Name, m.Note});
  return out;
}

}  // namespace

std::string storedKey(const std::string& id) {
  if (id.empty() || base::HasPrefix(base::TrimSpace(id), "@")) return "";
  return base::TrimSpace(creds::stored(id));
}

std::string catalogEndpoint(const std::string& id) {
  const agent::Catalog cat = agent::Load();
  const agent::Spec* spec = cat.Find(id);
  return spec == nullptr ? "" : spec->API.BaseURL;
}

std::vector<std::string> storedKeyVars(const std::string& id) {
  std::vector<std::string> out;
  const std::string key = storedKey(id);
  if (key.empty()) return out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    if (key == eq + 1) out.emplace_back(*e, static_cast<size_t>(eq - *e));
  }
  return out;
}

int RunChat(const std::vector<std::string>& args) {
  chat::Options opts;
  auto st = chat::ParseArgs(args, stderr, opts);
  if (!st && base::Is(st.error(), chat::kErrUsageShown)) return 0;
  if (!st) return Finish("chat", st);
  if (!opts.Cwd.empty() && ::chdir(opts.Cwd.c_str()) != 0) {
    return Finish("chat", base::Unexpected(base::Error::Sys("chdir", opts.Cwd, errno)));
  }
  if (opts.Cwd.empty()) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) opts.Cwd = buf;
  }
  fillFromCatalog(opts);
  // The tools work in the pane's directory, and no command the model runs
  // sees the variables that carry the agent's stored key.
  opts.Tools = chat::tool::ChatTools(opts.Cwd, storedKeyVars(opts.Agent), stderr);
  opts.Models = catalogModels(opts.Agent);
  chat::SetStoredKeyLookup(storedKey);
  chat::SetEndpointLookup(catalogEndpoint);
  return Finish("chat", chat::Run({}, std::move(opts)));
}

}  // namespace quillmoor::cmd

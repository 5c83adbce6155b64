// `helpers`: the terminal front end of helper apps. list, install and
// uninstall work on the helper folder in the state directory with no
// instance running; start, stop and open ask the running instance, whose
// supervisor owns the helper processes.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "helpers/installer.h"
#include "helpers/store.h"
#include "helpers/supervisor.h"

namespace quillmoor::cmd {

struct helperCLI {
  std::FILE* out = stdout;
  std::FILE* errOut = stderr;
  std::FILE* in = stdin;
  bool interactive = false;
  helpers::Store* store = nullptr;
  helpers::Installer* installer = nullptr;
  // The running instance's base address and token, both empty when none.
  std::function<base::Result<std::pair<std::string, std::string>>()> findInstance;
  std::function<base::Result<helpers::Status>(const std::string& base, const std::string& token,
                                              const std::string& action, const std::string& id)>
      request;
};

// One helper action (start, stop, open) asked of the running instance; the
// helper's status. Error texts never carry the token.
base::Result<helpers::Status> HelperRequest(const std::string& base, const std::string& token,
                                            const std::string& action, const std::string& id);

base::Status runHelpersWith(helperCLI& c, const std::vector<std::string>& args);
base::Status runHelpers(const std::vector<std::string>& args, std::FILE* out);
int RunHelpers(const std::vector<std::string>& args);

}  // namespace quillmoor::cmd

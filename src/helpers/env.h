// What a helper app is given to run with: a small fixed environment (a short
// allow-list taken from ours plus the variables its catalogue entry declares)
// and its argument list, both with the placeholders only the supervisor can
// fill when it starts the helper. Nothing else of ours reaches the helper: no
// QUILLMOOR_* variable, no token, no API key.
//
//   auto env = helpers::BuildEnv(parent, entry, {"8123", "127.0.0.1", dataDir, "127.0.0.1"});
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "helpers/catalog.h"

namespace quillmoor::helpers {

// The values of "{port}", "{host}", "{data_dir}" and "{allowed_hosts}".
struct EnvVars {
  std::string Port, Host, DataDir, AllowedHosts;
};

// The template with each known placeholder replaced in one pass from left to
// right; a brace left over once the known placeholders are taken out is
// "%q has a placeholder that is not known".
base::Result<std::string> expand(const EnvVars& v, std::string_view tmpl);

// Each template expanded, in order; the first failure as it is.
base::Result<std::vector<std::string>> ExpandArgs(const std::vector<std::string>& tmpls,
                                                  std::string_view port, std::string_view host,
                                                  std::string_view dataDir,
                                                  std::string_view allowedHosts);

// The allow-listed variables of parent under their own letter case, the
// entry's variables (upper-cased, always winning over a parent variable of
// the same name in any case), sorted as NAME=value.
base::Result<std::vector<std::string>> BuildEnv(const std::vector<std::string>& parent,
                                                const Entry& e, const EnvVars& v);

// A name is passed from the parent environment (compared in upper case).
bool allowedEnvName(std::string_view name);

}  // namespace quillmoor::helpers

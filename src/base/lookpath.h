// Finding a program the way a shell would, minus the ways a checkout could
// plant one: only absolute folders of PATH are searched, so an empty entry or
// a relative one (which would mean the current folder, often a project the
// user just cloned) never supplies a program.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmoor::base {

// The path of the executable file name would run: a name holding "/" is
// checked as given; any other name is searched in the absolute folders of the
// PATH variable, in order. An error when there is no executable regular file.
Result<std::string> LookPath(std::string_view name);
// The same with the search list given instead of read from PATH.
Result<std::string> LookPathIn(std::string_view name, std::string_view path_list);

}  // namespace quillmoor::base

// `baton`: lists the handoffs the baton store keeps and prints one of them
// (or the file it is kept in). It reads the store directly, so it works with
// no instance running.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillmoor::cmd {

// Runs `baton` with the words after it, writing listings and batons to out
// and usages and complaints to err. kErrAlreadyReported when the complaint
// was printed already.
base::Status runBatonIn(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
int RunBaton(const std::vector<std::string>& args);

}  // namespace quillmoor::cmd

#include "base/lookpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/text.h"

namespace quillmoor::base {
namespace {

bool isExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

Result<std::string> LookPathIn(std::string_view name, std::string_view path_list) {
  if (name.empty()) return Unexpected(Error::New("exec: no command"));
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (isExecutable(p)) return p;
    return Unexpected(Errorf("exec: {}: not an executable file", Quote(name)));
  }
  for (const std::string& dir : Split(path_list, ":")) {
    // An empty or relative entry names the current folder (or one below it);
    // searching it would run whatever a project folder happens to contain.
    if (dir.empty() || dir.front() != '/') continue;
    std::string p = JoinPath(dir, name);
    if (isExecutable(p)) return p;
  }
  return Unexpected(Errorf("exec: {}: executable file not found in $PATH", Quote(name)));
}

Result<std::string> LookPath(std::string_view name) { return LookPathIn(name, Getenv("PATH")); }

}  // namespace quillmoor::base

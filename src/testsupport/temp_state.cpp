/*
 * Makes temporary folders and points HOME and XDG_CONFIG_HOME into one for an object's life, then
 * puts the old values back. The environment is shared by the whole process, so objects alive
 * together must be destroyed in reverse order.
 */
#include "testsupport/temp_state.h"

#include <cstdlib>
#include <stdexcept>

#include "base/fs.h"

namespace quillmoor::testsupport {

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = base::Getenv("TMPDIR");
  if (tmpl.empty()) tmpl = "/tmp";
  tmpl += "/" + prefix + ".XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl then holds the real path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

TempState::TempState() {
  root_ = MakeTempDir("qmstate");
  home_ = root_ + "/home";
  config_ = root_ + "/config";
  (void)base::MkdirAll(home_, 0755);
  // Whether the variable was set is kept apart from its value, so the destructor can unset it
  // again instead of leaving it empty.
  had_home_ = base::LookupEnv("HOME", &old_home_);
  had_config_ = base::LookupEnv("XDG_CONFIG_HOME", &old_config_);
  setenv("HOME", home_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
}

TempState::~TempState() {
  if (had_home_)
    setenv("HOME", old_home_.c_str(), 1);
  else
    unsetenv("HOME");
  if (had_config_)
    setenv("XDG_CONFIG_HOME", old_config_.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  (void)base::Chmod(root_, 0700);
  (void)base::RemoveAll(root_);
}

std::string TempState::WriteFile(const std::string& rel, const std::string& data) const {
  std::string path = root_ + "/" + rel;
  (void)base::MkdirAll(base::DirName(path), 0755);
  if (!base::WriteFile(path, data, 0644)) throw std::runtime_error("write " + path);
  return path;
}

}  // namespace quillmoor::testsupport

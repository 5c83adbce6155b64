// A private temporary home for a test: HOME and XDG_CONFIG_HOME point into a
// fresh folder for the fixture's life, so no test touches a real user's files.
#pragma once

#include <string>

namespace quillmoor::testsupport {

class TempState {
 public:
  TempState();
  ~TempState();
  TempState(const TempState&) = delete;
  TempState& operator=(const TempState&) = delete;

  const std::string& root() const { return root_; }      // the temporary folder
  const std::string& home() const { return home_; }      // $HOME
  const std::string& config() const { return config_; }  // $XDG_CONFIG_HOME
  // The state directory the program will use: <config>/quillmoor.
  std::string StateDir() const { return config_ + "/quillmoor"; }
  // Writes a file under root (parents created) and returns its full path.
  std::string WriteFile(const std::string& rel, const std::string& data) const;

 private:
  std::string root_, home_, config_;
  std::string old_home_, old_config_;
  bool had_home_ = false, had_config_ = false;
};

// A new empty folder under the system's temporary folder; removed by the caller.
std::string MakeTempDir(const std::string& prefix = "qmtest");

}  // namespace quillmoor::testsupport

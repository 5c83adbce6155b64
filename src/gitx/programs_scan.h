// The inside of one program scan (programs.h): the record of a running scan
// and the steps the scan's files share, exposed for those files and their
// tests only.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gitx/programs.h"
#include "gitx/run.h"
#include "gitx/scanfs.h"

namespace quillmoor::gitx {

inline constexpr Duration kScanTimeout = std::chrono::seconds(15);
inline constexpr int64_t kConfigLimit = 4'194'304;
inline constexpr int64_t kScanBudget = 67'108'864;  // shown to users as 64 MB
inline constexpr size_t kScanOutputCap = 8'388'608;
inline constexpr int kMaxSubmodules = 200;
inline constexpr int kMaxModuleDirs = 2000;
inline constexpr int kMaxModuleDepth = 6;

extern const base::Error kErrTooMuchOutput;  // "git printed more than 8 MB"
extern const base::Error kErrOverBudget;     // "over the budget for reading files"

// One configuration entry.
struct ConfigEntry {
  std::string key;       // section and variable in lower case, subsection as written
  std::string value;     // empty for a key written without "="
  std::string origin;    // the file it comes from, absolute
  bool machine = false;  // system or global scope
};

// The output sink of one scan git command: refuses to grow past 8 MiB.
class CappedBuf : public Output {
 public:
  void Write(std::string_view b) override;
  const std::string& String() const override { return buf_; }
  bool over() const { return over_; }

 private:
  std::string buf_;
  bool over_ = false;
};

struct ScanSubmodule {
  std::string gitDir;
  std::string path;  // in the work tree; empty when found only under a modules folder
  std::string work;  // its checkout folder; empty likewise
};

struct RewriteRule {
  std::string prefix;
  std::string base;
};

// The state of one scan.
class Scanner {
 public:
  explicit Scanner(ScanFS& files) : files(files) {}

  ScanFS& files;
  std::vector<Program> found;  // reported while the submodules were listed
  int64_t budget = kScanBudget;
  int64_t spent = 0;

  // ---- git queries and configuration reading ----
  base::Result<std::string> git(const std::string& dir, std::vector<std::string> args);
  struct Paths {
    std::string gitDir, commonDir, top;
  };
  base::Result<Paths> gitPaths(const std::string& folder);
  base::Result<std::vector<ConfigEntry>> listConfig(const std::string& folder,
                                                    const std::string& base,
                                                    const std::string& file = "");
  base::Result<std::vector<ConfigEntry>> readConfig(const std::string& file,
                                                    const std::string& folder);

  // ---- settings and remotes ----
  struct Settings {
    std::vector<Program> items;
    std::optional<ConfigEntry> hooksPath;  // the effective core.hookspath
  };
  Settings settingsIn(const std::vector<ConfigEntry>& entries, const std::string& label,
                      const std::string& base, bool follow, bool fsmonitor);
  std::vector<Program> remote(bool follow, const std::string& base, const Program& item,
                              const std::vector<RewriteRule>& fetch_rules,
                              const std::vector<RewriteRule>& push_rules);
  std::vector<Program> remoteHooks(const std::string& address, const std::string& base,
                                   const std::string& label, bool machine);

  // ---- hooks ----
  std::vector<Program> hooksIn(const std::string& gitDir, const std::string& commonDir,
                               const std::string& top, const std::optional<ConfigEntry>& entry,
                               const std::string& label);
  std::vector<Program> hooksInDir(const std::string& folder, const std::string& label,
                                  bool machine);
  std::vector<Program> hooksByName(const std::string& folder, const std::string& label,
                                   bool machine);
  std::vector<Program> hookItem(const std::string& folder, const std::string& name,
                                const std::string& path, const struct stat& info, bool direct,
                                const std::string& label, bool machine);
  base::Result<ScanDigest> hashFile(const std::string& path, int64_t size, bool direct);

  // ---- submodules ----
  struct SubmoduleList {
    std::vector<ScanSubmodule> subs;
    bool over = false;
  };
  base::Result<SubmoduleList> submoduleGitDirs(const std::string& folder, const std::string& gitDir,
                                               const std::string& commonDir,
                                               const std::string& top);
  std::vector<Program> scanSubmodule(const ScanSubmodule& sub);
};

// Plain steps.
std::vector<ConfigEntry> parseConfig(std::string_view out, bool named_file);
std::optional<std::vector<ConfigEntry>> parseSimpleConfig(std::string_view content,
                                                          const std::string& file);
std::optional<std::string> parseSection(std::string_view line);
bool runsProgram(const std::string& key, const std::string& value);
bool fsmonitorCommand(const std::string& key, const std::string& value);
std::pair<std::vector<RewriteRule>, std::vector<RewriteRule>> collectRewrites(
    const std::vector<ConfigEntry>& entries);
std::string rewriteBase(std::string_view key);
// "local", "helper" or empty.
std::string remoteLocation(std::string_view address);
std::optional<std::string> fileURLPath(std::string_view address);
std::optional<std::string> expandPath(const std::string& path);
bool within(const std::string& folder, const std::string& path);
std::string firstWords(const base::Error& err);
Program unscannableBecause(const std::string& where, const std::string& prefix,
                           const base::Error& err, const std::string& label);
void oneTimeoutItem(std::vector<Program>& items, const std::string& folder);

// The 23 names a hook file may bear, in the order they are probed.
const std::vector<std::string>& hookNames();

}  // namespace quillmoor::gitx

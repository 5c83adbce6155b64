// The seven tools of the set and the helpers they share, for the set and its
// tests. Each tool holds the set's one Root and nothing else between calls.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chat/tool/root.h"
#include "chat/tool/tool.h"

namespace quillmoor::chat::tool {

using RootPtr = std::shared_ptr<const Root>;

// ---- Text helpers of the file tools ----

// Invalid UTF-8 dropped.
std::string dropInvalid(std::string_view s);
// One line of at most cap bytes from r: its text (line ending and invalid
// UTF-8 dropped), the count of bytes cut, and whether the file ended.
struct Line {
  std::string text;
  int64_t cut = 0;
  bool eof = false;  // the read ended at the end of the file
};
base::Result<Line> nextLine(Buffered& r, size_t cap);
std::string withCRLF(std::string_view text);
int64_t countLines(std::string_view text);
std::string linesOf(std::string_view text);
std::vector<std::string> textLines(std::string_view text);
std::string marked(const std::vector<std::string>& lines, std::string_view mark);
std::string excerpt(std::string_view text, int64_t n);
int64_t firstChange(std::string_view old_text, std::string_view new_text);
int64_t looseMatch(std::string_view content, std::string_view needle);
// The topmost missing folder of dir; empty when dir exists.
std::string firstMissingDir(const std::string& dir);
bool repoPart(const Root& root, const std::string& path);
// "edits to files", or empty for a path that does not resolve or lies in a
// version-control folder.
std::string editPrefix(const Root& root, std::string_view path);

// Replaces the file at path (a resolved path) with data: a temporary file
// beside it, written whole and flushed, given the old file's mode (mode for
// a new one, less the umask), then renamed over it. A failed write leaves the
// old file as it was.
base::Status replaceFile(const Root& root, const std::string& path, std::string_view data,
                         mode_t mode);
// The write step, replaceable by tests to fail as a full disk does.
extern std::function<ssize_t(int fd, const void* p, size_t n)> writeSeam;

// ---- Walking and matching ----

base::Status validGlob(std::string_view pattern);
// One path element against one pattern element (the shell's rules); an
// error for a malformed pattern.
base::Result<bool> matchSegment(std::string_view pattern, std::string_view name);
bool matchGlob(std::string_view pattern, std::string_view name);
struct WalkStart {
  std::string dir;     // absolute, resolved by the caller
  std::string prefix;  // the pattern's fixed folders descended, joined by "/"
};
WalkStart walkStart(const Root& root, const std::string& base, std::string_view pattern);

// One plain file met by the walk.
struct WalkEntry {
  int dirfd;                // the folder holding it, open for the visit
  const std::string& name;  // its name in that folder
  const std::string& rel;   // its path below the start
  const std::string& path;  // its absolute path
};
enum class Visit { kGoOn, kStop };
// Every plain file below start, depth first, names in byte order, links never
// followed, version-control folders skipped; the cancellation error when stop
// is requested before an entry.
base::Status walkFiles(const Root& root, std::stop_token stop, const std::string& start,
                       const std::function<base::Result<Visit>(const WalkEntry&)>& visit);

// ---- run_command pieces ----

base::Result<std::vector<std::string>> splitCommand(std::string_view command);
std::string programName(std::string_view path);
bool runsAnything(const std::vector<std::string>& names, const std::vector<std::string>& words);
bool goesFurther(const Root& root, const std::vector<std::string>& names, std::string_view sub,
                 const std::vector<std::string>& rest);
std::string settleLines(std::string_view text);
std::string stripControls(std::string_view text);

// The output of one run: the first 32 KiB, the latest after it, the total.
class Capture {
 public:
  void Write(std::string_view p);
  std::string String() const;
  int64_t total() const { return total_; }

 private:
  std::string head_, tail_;
  int64_t total_ = 0;
};

// ---- The tools ----

class ReadFile final : public Tool {
 public:
  explicit ReadFile(RootPtr r) : root_(std::move(r)) {}
  std::string Approval(std::string_view) override { return ""; }
  Schema Describe() override;
  std::string Name() override { return "read_file"; }
  base::Result<std::string> Run(std::stop_token stop, std::string_view args) override;

 private:
  RootPtr root_;
};

class WriteFile final : public Tool, public Prefixer {
 public:
  explicit WriteFile(RootPtr r) : root_(std::move(r)) {}
  std::string Approval(std::string_view args) override;
  Schema Describe() override;
  std::string Name() override { return "write_file"; }
  base::Result<std::string> Run(std::stop_token stop, std::string_view args) override;
  std::string Prefix(std::string_view args) override;

 private:
  RootPtr root_;
};

class EditFile final : public Tool, public Prefixer {
 public:
  explicit EditFile(RootPtr r) : root_(std::move(r)) {}
  std::string Approval(std::string_view args) override;
  Schema Describe() override;
  std::string Name() override { return "edit_file"; }
  base::Result<std::string> Run(std::stop_token stop, std::string_view args) override;
  std::string Prefix(std::string_view args) override;

  struct Plan {
    std::string path;
    std::string content;
    int64_t count = 0;
  };
  base::Result<Plan> plan(std::string_view path, std::string old_s, std::string new_s,
                          bool replace_all);

 private:
  RootPtr root_;
};

class ListDir final : public Tool {
 public:
  explicit ListDir(RootPtr r) : root_(std::move(r)) {}
  std::string Approval(std::string_view) override { return ""; }
  Schema Describe() override;
  std::string Name() override { return "list_dir"; }
  base::Result<std::string> Run(std::stop_token stop, std::string_view args) override;

 private:
  RootPtr root_;
};

class Glob final : public Tool {
 public:
  explicit Glob(RootPtr r) : root_(std::move(r)) {}
  std::string Approval(std::string_view) override { return ""; }
  Schema Describe() override;
  std::string Name() override { return "glob"; }
  base::Result<std::string> Run(std::stop_token stop, std::string_view args) override;

 private:
  RootPtr root_;
};

class Grep final : public Tool {
 public:
  explicit Grep(RootPtr r) : root_(std::move(r)) {}
  std::string Approval(std::string_view) override { return ""; }
  Schema Describe() override;
  std::string Name() override { return "grep"; }
  base::Result<std::string> Run(std::stop_token stop, std::string_view args) override;

 private:
  RootPtr root_;
};

// The variables run_command never passes on, whatever Hide adds: those the
// chat agent reads API keys from.
inline constexpr std::string_view kKeyVars[] = {"QUILLMOOR_API_KEY", "VESKO_API_KEY",
                                                "ANTHROPIC_API_KEY", "OPENAI_API_KEY",
                                                "GEMINI_API_KEY",    "GOOGLE_API_KEY"};

class RunCommand final : public Tool, public Prefixer {
 public:
  explicit RunCommand(RootPtr r) : root_(std::move(r)) {}
  std::string Approval(std::string_view args) override;
  Schema Describe() override;
  std::string Name() override { return "run_command"; }
  base::Result<std::string> Run(std::stop_token stop, std::string_view args) override;
  std::string Prefix(std::string_view args) override;

  void hide(std::span<const std::string> names) {
    hide_.insert(hide_.end(), names.begin(), names.end());
  }
  // The environment programs get: this process's, less the hidden and key
  // variables, with GIT_TERMINAL_PROMPT=0.
  std::vector<std::string> environ() const;
  // The program a first word names: a bare name from the absolute folders of
  // PATH only, a relative path joined to the working directory.
  base::Result<std::string> program(std::string_view word) const;
  std::vector<std::string> programNames(std::string_view word) const;
  bool readsQuillmoorMail(std::string_view command) const;

  // How long output may stay open after the program ended (tests shorten it).
  std::chrono::milliseconds output_grace{3000};
  // This program's executable, for the inbox-read test.
  std::string self_exe{};

 private:
  RootPtr root_;
  std::vector<std::string> hide_;
};

}  // namespace quillmoor::chat::tool

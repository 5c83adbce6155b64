// The inbox-read check: `quillmoor inbox` reads go through in every pane
// without a prompt, but only when the command cannot run anything else.
#include <dirent.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "review/review.h"
#include "review/internal.h"

namespace quillmoor::review {

namespace {

constexpr size_t kMaxMailCommand = 4096;
constexpr size_t kMaxFolderNames = 100000;

bool mailId(const std::string& w) {
  if (w.empty() || w.size() > 9) return false;
  for (char c : w) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool mailReadForm(const std::vector<std::string>& words) {
  if (words.size() < 2 || words[0] != "quillmoor" || words[1] != "inbox") return false;
  if (words.size() >= 3 && words[2] == "read") {
    if (words.size() == 4) return mailId(words[3]);
    return words.size() == 5 && words[3] == "-json" && mailId(words[4]);
  }
  bool all = false, json = false;
  for (size_t i = 2; i < words.size(); ++i) {
    bool* seen = words[i] == "-all" ? &all : words[i] == "-json" ? &json : nullptr;
    if (seen == nullptr || *seen) return false;
    *seen = true;
  }
  return true;
}

// Whether path exists, is no folder, and has an execute bit.
bool runnable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string realPath(const std::string& path) {
  auto r = base::RealPath(path);
  return r ? base::CleanPath(*r) : base::CleanPath(path);
}

// The first runnable candidate for name along path, as the shell would find it.
std::pair<std::string, bool> lookOn(const std::string& name, const std::string& path,
                                    const std::string& dir) {
  for (std::string entry : base::Split(path, ":")) {
    if (entry.empty()) entry = ".";
    if (entry[0] != '/') entry = base::JoinPath(dir, entry);
    std::string candidate = base::JoinPath(entry, name);
    if (runnable(candidate)) return {candidate, true};
  }
  return {"", false};
}

bool sameDir(const std::string& a, const std::string& b) {
  return base::CleanPath(base::DirName(a)) == base::CleanPath(base::DirName(b));
}

}  // namespace

bool mailReadCommand(std::string_view command) {
  if (command.empty() || command.size() > kMaxMailCommand) return false;
  for (char c : command) {
    if (c < ' ' || c > '~') return false;
  }
  if (HasShellChar(command)) return false;
  return mailReadForm(base::Split(command, " "));
}

bool namesQuillmoor(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  std::string lower = base::utf8::ToLower(name);
  return lower == "quillmoor" || base::HasPrefix(lower, "quillmoor.");
}

bool cwdHoldsNoQuillmoor(const std::string& dir) {
  if (dir.empty() || dir[0] != '/' || !base::IsDir(dir)) return false;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  size_t seen = 0;
  bool ok = true;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (namesQuillmoor(n) || ++seen > kMaxFolderNames) {
      ok = false;
      break;
    }
  }
  ::closedir(d);
  return ok;
}

MailEnv MailEnvFrom(const std::vector<std::string>& env, std::string exe) {
  return MailEnv{.Path = base::EnvValue(env, "PATH"), .Exe = std::move(exe)};
}

bool MailEnv::runsThisApp(const std::string& dir) const {
  if (Exe.empty()) return false;
  for (const std::string& entry : base::Split(Path, ":")) {
    if (base::HasPrefix(entry, "~")) return false;  // the shell expands it; this check cannot
  }
  auto [found, ok] = lookOn("quillmoor", Path, dir);
  if (!ok) return false;
  const std::string a = realPath(found), b = realPath(Exe);
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
      sa.st_ino == sb.st_ino) {
    return true;
  }
  return sameDir(a, b);
}

Decision MailRead(std::string_view tool, std::string_view input, std::string_view dir,
                  std::string_view path, std::string_view exe) {
  if (tool != "Bash" || input.empty()) return {};
  if (!mailReadCommand(commandOf(input))) return {};
  const std::string folder(dir);
  if (!cwdHoldsNoQuillmoor(folder)) return {};
  MailEnv env{.Path = std::string(path), .Exe = std::string(exe)};
  if (!env.runsThisApp(folder)) return {};
  return {.Allow = true, .Reason = std::string(kMailReason)};
}

}  // namespace quillmoor::review

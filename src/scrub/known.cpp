// The values that are secret in a pane's world: its secret-named environment
// variables and every assignment of the .env files of its folder and of its
// working tree's top folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/text.h"
#include "record/redact.h"
#include "scrub/ascii.h"
#include "scrub/detect.h"
#include "scrub/scrub.h"

namespace quillmoor::scrub {
namespace {

constexpr size_t kMaxEnvFile = 1'048'576;

std::vector<std::string> envNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(".env")) out.emplace_back(name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The file's bytes when it is a regular file (not followed through a link)
// of at most 1 MiB.
std::optional<std::string> readSmall(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) > kMaxEnvFile) {
    close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxEnvFile) {
      close(fd);
      return std::nullopt;
    }
  }
  close(fd);
  return out;
}

bool worthKeeping(std::string_view v) {
  if (v.size() < 8) return false;
  if (allOf(v, isDigit)) return false;
  if (v.size() < 21 && allOf(v, isLower)) return false;
  return true;
}

// The shell's working-directory variables. The name test reads "pwd" as a
// password anywhere in a name (DB_PWD), which these two only spell: taken as
// known secrets they would mark every mention of the folder the program was
// started in, which is most often the pane's own folder.
bool workingDirVariable(std::string_view name) { return name == "PWD" || name == "OLDPWD"; }

}  // namespace

std::vector<std::string> EnvValues(const std::vector<std::string>& environ) {
  std::vector<std::string> out;
  for (const auto& e : environ) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name = std::string_view(e).substr(0, eq);
    if (workingDirVariable(name)) continue;
    if (record::SecretName(name)) out.push_back(e.substr(eq + 1));
  }
  return out;
}

std::vector<std::string> ProcessEnvValues() {
  std::vector<std::string> env;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return EnvValues(env);
}

std::string envValue(std::string_view rest) {
  std::string_view v = trimSpace(rest);
  if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
    size_t close = v.find(v[0], 1);
    if (close != std::string_view::npos) return std::string(v.substr(1, close - 1));
    return std::string(trim(v, "\"'"));
  }
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != ' ' && v[i] != '\t') continue;
    size_t k = i;
    while (k < v.size() && (v[k] == ' ' || v[k] == '\t')) ++k;
    if (k < v.size() && v[k] == '#') return std::string(v.substr(0, i));
  }
  return std::string(v);
}

std::vector<std::string> EnvFileValuesIn(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const auto& dir : dirs) {
    for (const auto& name : envNames(dir)) {
      auto body = readSmall(dir + "/" + name);
      if (!body) continue;
      std::string_view text = *body;
      size_t from = 0;
      while (from <= text.size()) {
        size_t nl = text.find('\n', from);
        std::string_view line =
            text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        from = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        line = trimSpace(line);
        if (line.size() >= 7 && line.starts_with("export ")) line = trimSpace(line.substr(7));
        if (line.empty() || line.starts_with("#")) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string v = envValue(line.substr(eq + 1));
        if (worthKeeping(v)) out.push_back(std::move(v));
      }
    }
  }
  return out;
}

std::vector<std::string> EnvFileValues(const std::string& dir, const RootFinder& root) {
  std::vector<std::string> dirs = {dir};
  if (root) {
    if (auto top = root(dir); top && base::CleanPath(*top) != base::CleanPath(dir))
      dirs.push_back(*top);
  }
  return EnvFileValuesIn(dirs);
}

}  // namespace quillmoor::scrub

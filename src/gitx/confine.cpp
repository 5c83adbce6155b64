#include "gitx/confine.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/lookpath.h"
#include "base/text.h"

namespace quillmoor::gitx {

namespace {

// What one git program needs to start: its own file, the copy in git's own
// folder that it starts for submodules, and their loader.
struct Plan {
  bool ok = false;
  std::vector<std::string> files;            // real paths
  std::vector<std::pair<dev_t, ino_t>> ids;  // of files, as the ruleset allows them
  std::shared_ptr<base::UniqueFd> rules;     // the ruleset, made once
};

std::optional<std::pair<dev_t, ino_t>> fileID(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<dev_t, ino_t>{st.st_dev, st.st_ino};
}

// A sandbox denies moving or linking a file into another folder unless its
// rules allow it (that right exists from the second version of Landlock on):
// git renames across folders (a branch's log when the branch is renamed, a
// moved file), so the rules allow it everywhere.
int landlockVersion() {
  return static_cast<int>(
      ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION));
}

int createRuleset() {
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_REFER;
  return static_cast<int>(::syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0));
}

// The program interpreter a native program names, or nullopt when the file
// is no 64-bit ELF program of this machine (a script, say).
std::optional<std::string> elfInterpreter(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  Elf64_Ehdr eh{};
  if (::pread(fd.get(), &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh)) return std::nullopt;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum > 256) {
    return std::nullopt;
  }
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    if (::pread(fd.get(), &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph)) !=
        static_cast<ssize_t>(sizeof ph)) {
      return std::nullopt;
    }
    if (ph.p_type != PT_INTERP) continue;
    if (ph.p_filesz == 0 || ph.p_filesz > 4096) return std::nullopt;
    std::string s(ph.p_filesz, '\0');
    if (::pread(fd.get(), s.data(), s.size(), static_cast<off_t>(ph.p_offset)) !=
        static_cast<ssize_t>(s.size())) {
      return std::nullopt;
    }
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
  return std::string();  // statically linked: no loader needed
}

std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// git's own folder of programs, as git reports it.
std::optional<std::string> execPath(const std::string& git) {
  proctree::Command c;
  c.path = git;
  c.args = {"git", "--exec-path"};
  c.dir = "/";
  auto r = proctree::Output(c, std::chrono::seconds(10), std::chrono::seconds(1));
  if (!r.Success()) return std::nullopt;
  std::string dir = base::TrimSpace(r.out);
  if (dir.empty() || dir[0] != '/') return std::nullopt;
  return dir;
}

base::Result<base::UniqueFd> ruleset(const Plan& p);

Plan makePlan(const std::string& git) {
  Plan p;
  if (landlockVersion() < 2) return p;
  base::UniqueFd probe(createRuleset());
  if (!probe.valid()) return p;
  auto real = realPath(git);
  if (!real) return p;
  auto interp = elfInterpreter(*real);
  if (!interp) return p;
  p.files.push_back(*real);
  if (!interp->empty()) {
    auto ri = realPath(*interp);
    if (!ri) return p;
    p.files.push_back(*ri);
  }
  if (auto dir = execPath(git)) {
    if (auto own = realPath(base::JoinPath(*dir, "git")); own && *own != *real) {
      auto oi = elfInterpreter(*own);
      if (!oi || *oi != *interp) return p;
      p.files.push_back(*own);
    }
  }
  for (const std::string& f : p.files) {
    auto id = fileID(f);
    if (!id) return p;
    p.ids.push_back(*id);
  }
  auto rs = ruleset(p);
  if (!rs) return p;
  p.rules = std::make_shared<base::UniqueFd>(std::move(*rs));
  p.ok = true;
  return p;
}

// Whether the files the plan allows are still the ones it was made for: a
// git replaced by an update is a new file, which the old ruleset would not
// let start.
bool current(const Plan& p) {
  if (!p.ok) return true;  // probed once: the system does not change
  for (size_t i = 0; i < p.files.size(); ++i) {
    if (fileID(p.files[i]) != p.ids[i]) return false;
  }
  return true;
}

Plan planFor(const std::string& git) {
  static std::mutex mu;
  static std::map<std::string, Plan> plans;
  std::lock_guard lk(mu);
  auto it = plans.find(git);
  if (it == plans.end()) {
    it = plans.emplace(git, makePlan(git)).first;
  } else if (it->second.ok &&
             (!current(it->second) || fileID(git) != fileID(it->second.files[0]))) {
    it->second = makePlan(git);
  }
  return it->second;
}

// A ruleset allowing execution of the plan's files only, and moves and links
// between any folders.
base::Result<base::UniqueFd> ruleset(const Plan& p) {
  base::UniqueFd rs(createRuleset());
  if (!rs.valid()) return base::Unexpected(base::Error::Sys("landlock_create_ruleset", errno));
  auto allow = [&rs](const std::string& path, uint64_t access) -> base::Status {
    base::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd.valid()) return base::Unexpected(base::Error::Sys("open", path, errno));
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access;
    rule.parent_fd = fd.get();
    if (::syscall(__NR_landlock_add_rule, rs.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      return base::Unexpected(base::Error::Sys("landlock_add_rule", path, errno));
    }
    return base::Ok();
  };
  if (auto st = allow("/", LANDLOCK_ACCESS_FS_REFER); !st) return base::Unexpected(st.error());
  for (const std::string& f : p.files) {
    if (auto st = allow(f, LANDLOCK_ACCESS_FS_EXECUTE); !st) return base::Unexpected(st.error());
  }
  return rs;
}

}  // namespace

bool ConfinementAvailable(const std::string& git_path) { return planFor(git_path).ok; }

bool ConfinementAvailable() {
  auto git = base::LookPath("git");
  return git && ConfinementAvailable(*git);
}

base::Result<proctree::Process> SpawnConfined(const proctree::Command& cmd) {
  const Plan plan = planFor(cmd.path);
  if (!plan.ok) {
    return base::Unexpected(
        base::Error::New("this system cannot keep git from starting other programs"));
  }
  const int rs = plan.rules->get();
  // Landlock confines the thread that asks and what it starts: a thread of
  // its own asks, starts git and ends, and the rest of the program stays
  // free.
  std::optional<base::Result<proctree::Process>> started;
  std::thread t([&] {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      started.emplace(base::Unexpected(base::Error::Sys("prctl", errno)));
      return;
    }
    if (::syscall(__NR_landlock_restrict_self, rs, 0) != 0) {
      started.emplace(base::Unexpected(base::Error::Sys("landlock_restrict_self", errno)));
      return;
    }
    started.emplace(proctree::Spawn(cmd));
  });
  t.join();
  return std::move(*started);
}

}  // namespace quillmoor::gitx

/*
 * Keeps what is known about each helper in one folder per id under Root, and decides from those
 * files what is installed, what may be installed and what may be started. Current is the base of
 * the read side: Info, BinaryPath and VerifyInstall take the version from it. Uninstall and
 * PurgeData go through the same idle check before they remove anything. The high-water mark in
 * trust.json is read through readTrust, compared by checkHighWater and raised by raiseHighWater,
 * which replaces the file through writeFileAtomic. The Store methods here cache nothing, so every
 * answer reflects the disk at the time of the call.
 */
#include "helpers/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/defer.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/sha256.h"
#include "selfupdate/version.h"
#include "store/instance.h"
#include "store/store.h"

namespace quillmoor::helpers {

const base::Error kErrOlderThanMark =
    base::NewSentinel("version is older than the newest signed version installed here before");
const base::Error kErrOlderThanMinimum =
    base::NewSentinel("version is older than the oldest this build of Quillmoor installs");
const base::Error kErrDowngrade = base::NewSentinel("version is older than the installed one");
const base::Error kErrAlreadyInstalled = base::NewSentinel("that version is already installed");

// The message ends up both as the error's text and inside the IntegrityError detail, so it is
// copied before msg is moved from.
base::Error integrityError(std::string msg) {
  std::string text = msg;
  return base::Error::WithDetail(std::move(text), IntegrityError{std::move(msg)});
}

// An empty err selects the "damaged" wording, for a file that was read but holds no usable mark;
// only then is the user told to delete it. With an err the content is unknown, so the advice is to
// try again.
base::Error trustReadError(const std::string& path, base::Error err) {
  std::string text =
      err ? fmt::format(
                "{} could not be read just now ({}), so it cannot be told which versions are older "
                "than the newest one installed here before, and the install was refused. Another "
                "program may have it open, or a folder is in its place; try again",
                path, err.Text())
          : fmt::format(
                "{} is damaged, so it cannot be told which versions are older than the newest one "
                "installed here before, and the install was refused. Delete it to reset it, then "
                "try again",
                path);
  // Copied first because err is moved into the detail within the same call, and the order in which
  // arguments are evaluated is not fixed.
  base::Error cause = err;
  return base::Error::WithDetail(std::move(text), TrustReadError{path, std::move(err)}, cause);
}

base::Error trustWriteError(const std::string& path, base::Error err) {
  std::string text = fmt::format(
      "could not write {} ({}), so the install was not made current. Delete it or make it "
      "writable, then try again",
      path, err.Text());
  base::Error cause = err;
  return base::Error::WithDetail(std::move(text), TrustWriteError{path, std::move(err)}, cause);
}

// ---- Layout ----

std::string Store::helperDir(std::string_view id) const { return base::JoinPath(Root, id); }
std::string Store::versionsDir(std::string_view id) const {
  return base::JoinPath(helperDir(id), "versions");
}
// Joins version as given. Current passes it on only after validVersion, whose pattern admits no
// slash, so the result stays directly under versionsDir.
std::string Store::versionDir(std::string_view id, std::string_view version) const {
  return base::JoinPath(versionsDir(id), version);
}
std::string Store::currentFile(std::string_view id) const {
  return base::JoinPath(helperDir(id), "current.json");
}
std::string Store::runFile(std::string_view id) const {
  return base::JoinPath(helperDir(id), "run.json");
}
std::string Store::logsDir(std::string_view id) const {
  return base::JoinPath(helperDir(id), "logs");
}
std::string Store::logFile(std::string_view id) const {
  return base::JoinPath(logsDir(id), "helper.log");
}
std::string Store::DataDir(std::string_view id) const {
  return base::JoinPath(helperDir(id), "data");
}
std::string Store::trustFile(std::string_view id) const {
  return base::JoinPath(helperDir(id), "trust.json");
}
std::string Store::lastPortFile(std::string_view id) const {
  return base::JoinPath(helperDir(id), "lastport");
}

base::Result<std::unique_ptr<Store>> DefaultStore() {
  auto dir = store::Dir();
  if (!dir) return base::Unexpected(dir.error());
  return std::make_unique<Store>(base::JoinPath(*dir, "apps"));
}

// Readers of path see the old content or the new, never a part: the data goes to a temporary file
// in the same folder, so the rename stays within one file system. That folder must already exist.
// The ".tmp-" prefix is what SweepStaging and Uninstall look for when a run ended before its
// cleanup.
base::Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto tmp = base::CreateTemp(base::DirName(path), ".tmp-" + base::BaseName(path) + "-", 0600);
  if (!tmp) return base::Unexpected(tmp.error());
  bool done = false;
  // Removes the temporary file on every early return. done is set only after the rename, when the
  // temporary name no longer exists.
  base::Defer cleanup([&] {
    if (!done) ::unlink(tmp->path.c_str());
  });
  if (auto st = base::WriteAll(tmp->fd.get(), data); !st) return st;
  // Flushed before the rename, so that after a crash the final name does not stand for data that
  // never reached the disk.
  if (::fsync(tmp->fd.get()) != 0) {
    return base::Unexpected(base::Error::Sys("sync", tmp->path, errno));
  }
  // release gives up ownership before the close, so the descriptor is not closed a second time
  // when tmp is destroyed.
  if (::close(tmp->fd.release()) != 0) {
    return base::Unexpected(base::Error::Sys("close", tmp->path, errno));
  }
  if (auto st = base::Chmod(tmp->path, mode); !st) return st;
  if (auto st = store::RenameWithRetry(tmp->path, path); !st) return st;
  done = true;
  return {};
}

namespace {

// Every failure comes back as an empty string, which validVersion refuses, so Current reports a
// missing or broken current.json as not installed.
std::string readVersionFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return "";
  auto j = base::Parse(*text);
  if (!j || !j->is_object()) return "";
  std::string v;
  if (!base::GetString(*j, "version", v)) return "";
  return v;
}

bool isPlainDirStat(const struct stat& st) { return S_ISDIR(st.st_mode); }

}  // namespace

// The id is checked before it becomes part of a path. A current.json that names a version whose
// folder is gone counts as not installed.
std::pair<std::string, bool> Store::Current(std::string_view id) const {
  if (!validID(id)) return {"", false};
  std::string v = readVersionFile(currentFile(id));
  if (!validVersion(v)) return {"", false};
  if (!base::IsDir(versionDir(id, v))) return {"", false};
  return {v, true};
}

std::pair<InstallInfo, bool> Store::Info(std::string_view id) const {
  auto [v, ok] = Current(id);
  if (!ok) return {InstallInfo{}, false};
  InstallInfo info;
  auto text = base::ReadFile(base::JoinPath(versionDir(id, v), "install.json"));
  if (text) {
    auto j = base::Parse(*text);
    // A record that does not read whole counts as none: only the version.
    InstallInfo read;
    // Held as text because the time needs its own parse. An empty one is accepted and leaves
    // installedAt at its default, while one such as "yesterday" discards the whole record.
    std::string at;
    if (j && j->is_object() && base::GetString(*j, "source", read.source) &&
        base::GetString(*j, "sha256", read.sha256) &&
        base::GetString(*j, "binarySha256", read.binarySha256) &&
        base::GetString(*j, "installedAt", at)) {
      if (at.empty()) {
        info = std::move(read);
      } else if (auto t = base::ParseRFC3339(at)) {
        read.installedAt = *t;
        info = std::move(read);
      }
    }
  }
  // Set last, because moving read into info replaces the whole struct. The version therefore
  // always comes from current.json, not from install.json.
  info.version = v;
  return {info, true};
}

base::Result<std::string> Store::BinaryPath(std::string_view os, const Entry& e) const {
  auto [v, ok] = Current(e.ID);
  if (!ok) return base::Unexpected(base::Errorf("{} is not installed", e.Name));
  return base::JoinPath(versionDir(e.ID, v), e.BinaryName(os));
}

bool Store::HasData(std::string_view id) const { return base::IsDir(DataDir(id)); }

// Lstat does not follow links, so anything at that name counts, even a link that leads nowhere or
// a file that does not parse.
bool Store::HasTrustRecord(std::string_view id) const {
  return static_cast<bool>(base::Lstat(trustFile(id)));
}

int Store::SweepStaging(std::string_view id, std::chrono::system_clock::time_point now) const {
  if (!validID(id)) return 0;
  auto names = base::ReadDirNames(helperDir(id));
  if (!names) return 0;
  int n = 0;
  for (const std::string& name : *names) {
    if (!name.starts_with("staging.new-") && !name.starts_with(".tmp-")) continue;
    std::string p = base::JoinPath(helperDir(id), name);
    auto st = base::Lstat(p);
    if (!st) continue;
    // Recent entries may belong to a write still under way. One changed 59 minutes ago stays and
    // one changed exactly an hour ago goes; a time in the future gives a negative age and stays
    // too.
    if (now - base::ModTime(*st) < std::chrono::hours(1)) continue;
    if (base::RemoveAll(p)) ++n;
  }
  return n;
}

namespace {

// The id must be well formed and also known to Lookup. RunningPID answers for a helper that is
// still starting as well, with its owner's process id, so that is refused too.
base::Status refuseUnlessIdle(const Store& s, std::string_view id) {
  if (!validID(id) || !Lookup(id).second) {
    return base::Unexpected(base::Errorf("{} is not a helper", base::Quote(id)));
  }
  if (auto [pid, running] = s.RunningPID(id); running) {
    return base::Unexpected(base::Errorf("{} is running (process {}); stop it first", id, pid));
  }
  return {};
}

// rmdir fails on a folder that still has entries, so callers can try it without looking first: a
// remaining data folder or trust.json keeps the helper's folder in place.
bool removeEmptyDir(const std::string& p) { return ::rmdir(p.c_str()) == 0; }

}  // namespace

// Without purge, the data folder and trust.json stay, so the high-water mark outlives the
// uninstall and still applies to a later install.
base::Status Store::Uninstall(std::string_view id, bool purge) const {
  if (auto st = refuseUnlessIdle(*this, id); !st) return st;
  for (const std::string& dir : {versionsDir(id), logsDir(id)}) {
    if (auto st = base::RemoveAll(dir); !st) return st;
  }
  for (const std::string& f : {currentFile(id), runFile(id),
                               base::JoinPath(helperDir(id), "run.lock"), lastPortFile(id)}) {
    // A file that is already gone is no failure, so an uninstall that stopped halfway can be run
    // again to finish.
    if (::unlink(f.c_str()) != 0 && errno != ENOENT) {
      return base::Unexpected(base::Error::Sys("remove", f, errno));
    }
  }
  if (auto names = base::ReadDirNames(helperDir(id))) {
    for (const std::string& name : *names) {
      if (name.starts_with("staging.new-") || name.starts_with(".tmp-")) {
        (void)base::RemoveAll(base::JoinPath(helperDir(id), name));
      }
    }
  }
  // The mark is deleted only after the data is gone, so a failed purge keeps it. While trust.json
  // exists PurgeData cannot remove the helper's folder itself, hence the further attempt after the
  // unlink.
  if (purge) {
    if (auto st = PurgeData(id); !st) return st;
    (void)::unlink(trustFile(id).c_str());
    (void)removeEmptyDir(helperDir(id));
  } else {
    (void)removeEmptyDir(helperDir(id));
  }
  return {};
}

// Having no data folder is success. Lstat looks at the entry itself, so a link or a file in its
// place is refused rather than followed or deleted.
base::Status Store::PurgeData(std::string_view id) const {
  if (auto st = refuseUnlessIdle(*this, id); !st) return st;
  std::string data = DataDir(id);
  auto st = base::Lstat(data);
  if (!st) {
    if (base::IsNotExist(st.error())) {
      (void)removeEmptyDir(helperDir(id));
      return {};
    }
    return base::Unexpected(st.error());
  }
  if (!isPlainDirStat(*st)) {
    return base::Unexpected(base::Errorf("{} is not a plain folder, so it was left alone", data));
  }
  if (auto rm = base::RemoveAll(data); !rm) return rm;
  (void)removeEmptyDir(helperDir(id));
  return {};
}

// Returns 0 when there is no usable port. The range, the one ChoosePort accepts for a preferred
// port, is tested on the 64-bit value before narrowing: 4294971296 is refused here, but cut to 32
// bits it would pass as 4000.
int Store::lastPort(std::string_view id) const {
  auto text = base::ReadFile(lastPortFile(id));
  if (!text) return 0;
  int64_t n = 0;
  if (!base::ParseInt(base::TrimSpace(*text), &n)) return 0;
  return n >= 1024 && n <= 65535 ? static_cast<int>(n) : 0;
}

void Store::saveLastPort(std::string_view id, int port) const {
  (void)writeFileAtomic(lastPortFile(id), std::to_string(port), 0600);
}

// ---- Version rules ----

bool validVersion(std::string_view v) {
  // Accepts 1.2.3 and 1.2.3-rc.1, but not 1.2, v1.2.3 or 1.2.3+b. The suffix has no length limit
  // in the pattern, which is why the total size is capped separately.
  static const re2::RE2 re(R"(^\d{1,6}\.\d{1,6}\.\d{1,6}(?:-[0-9A-Za-z]+(?:\.[0-9A-Za-z]+)*)?$)");
  if (v.size() > 64) return false;
  if (!re2::RE2::FullMatch(re2::StringPiece(v.data(), v.size()), re)) return false;
  return selfupdate::parseVersion(v).has_value();
}

base::Status checkHighWater(std::string_view version, std::string_view mark, bool mayDowngrade) {
  if (mayDowngrade || mark.empty() || version == mark || !selfupdate::Newer(mark, version)) {
    return {};
  }
  return base::Unexpected(base::Errorf(
      "{}: {} is older than {}, which was installed before; name the version on the command "
      "line to install it anyway",
      kErrOlderThanMark, version, mark));
}

// mayDowngrade lifts only the last check. With minimum 1.2.0 and 1.5.0 installed, 1.1.0 is always
// refused, 1.5.0 is refused as already installed, and 1.4.0 passes only with mayDowngrade.
base::Status checkVersion(std::string_view version, std::string_view installed, bool mayDowngrade,
                          const Entry& e) {
  if (!validVersion(version)) {
    return base::Unexpected(base::Errorf("{} is not a version", base::Quote(version)));
  }
  if (!validVersion(e.MinVersion)) {
    return base::Unexpected(
        base::Errorf("the catalogue's minimum version {} for {} is not a version",
                     base::Quote(e.MinVersion), e.ID));
  }
  if (version != e.MinVersion && !selfupdate::Newer(version, e.MinVersion)) {
    return base::Unexpected(
        base::Errorf("{}: {} is older than {}", kErrOlderThanMinimum, version, e.MinVersion));
  }
  // With no readable installed version there is nothing to compare with, so passing the minimum is
  // enough.
  if (installed.empty() || !validVersion(installed)) return {};
  if (version == installed) {
    return base::Unexpected(base::Errorf("{}: {}", kErrAlreadyInstalled, version));
  }
  if (selfupdate::Newer(version, installed) || mayDowngrade) return {};
  return base::Unexpected(base::Errorf(
      "{}: {} is older than {}, so it is not offered; name it with a version to install it anyway",
      kErrDowngrade, version, installed));
}

// Both versions are validated first because checkVersion treats an invalid installed version as
// none and would let latest through. Its call here adds the catalogue minimum.
bool UpdateAvailable(std::string_view latest, std::string_view installed, const Entry& e) {
  return validVersion(latest) && validVersion(installed) && selfupdate::Newer(latest, installed) &&
         checkVersion(latest, installed, false, e).has_value();
}

// Reads in 64 KiB pieces, so memory use does not grow with the file. A read interrupted by a
// signal is repeated, and any other error discards the partial hash.
base::Result<std::string> fileSHA256(const std::string& path) {
  auto fd = base::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return base::Unexpected(fd.error());
  base::Sha256 h;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::Error::Sys("read", path, errno));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return h.Hex();
}

// Lstat judges only the last component of path, so links higher up go unnoticed; VerifyInstall
// therefore calls this for each level from the helper's folder down.
base::Status plainDir(const std::string& path) {
  auto st = base::Lstat(path);
  if (!st) return base::Unexpected(st.error());
  if (!S_ISDIR(st->st_mode)) {
    return base::Unexpected(
        base::Errorf("{} is not a plain folder (a link or junction was put there)", path));
  }
  return {};
}

// ---- Integrity ----

base::Status Store::VerifyInstall(std::string_view os, const Entry& e) const {
  const std::string hint = fmt::format("; reinstall it with: quillmoor helpers install {}", e.ID);
  auto [v, ok] = Current(e.ID);
  if (!ok) return base::Unexpected(integrityError(fmt::format("{} is not installed", e.Name)));
  for (const std::string& dir : {helperDir(e.ID), versionsDir(e.ID), versionDir(e.ID, v)}) {
    if (auto st = plainDir(dir); !st) {
      return base::Unexpected(integrityError(
          fmt::format("refusing to start {}: {}{}", e.Name, st.error().Text(), hint)));
    }
  }
  std::string program = base::JoinPath(versionDir(e.ID, v), e.BinaryName(os));
  auto st = base::Lstat(program);
  if (!st) {
    return base::Unexpected(integrityError(
        fmt::format("refusing to start {}: its program is missing{}", e.Name, hint)));
  }
  // Lstat again, so a link is refused even when it leads to a regular file with the right content.
  if (!S_ISREG(st->st_mode)) {
    return base::Unexpected(integrityError(fmt::format(
        "refusing to start {}: its program is a link or special file, not the file that was "
        "installed{}",
        e.Name, hint)));
  }
  auto text = base::ReadFile(base::JoinPath(versionDir(e.ID, v), "install.json"));
  if (!text) {
    return base::Unexpected(integrityError(
        fmt::format("refusing to start {}: install.json cannot be read{}", e.Name, hint)));
  }
  std::string want;
  auto j = base::Parse(*text);
  // 64 is the number of hex digits in a SHA-256. The test also rejects an empty checksum and makes
  // the substr in the mismatch message valid.
  if (!j || !j->is_object() || !base::GetString(*j, "binarySha256", want) || want.size() != 64) {
    return base::Unexpected(integrityError(fmt::format(
        "refusing to start {}: install.json has no checksum of the program to compare with{}",
        e.Name, hint)));
  }
  auto got = fileSHA256(program);
  if (!got) {
    return base::Unexpected(
        integrityError(fmt::format("refusing to start {}: {}", e.Name, got.error().Text())));
  }
  // The full digests are compared as text; the 12 digits are only for the message.
  if (*got != want) {
    return base::Unexpected(integrityError(fmt::format(
        "refusing to start {}: its program has changed since it was installed (SHA-256 {}, "
        "installed as {}){}",
        e.Name, got->substr(0, 12), want.substr(0, 12), hint)));
  }
  return {};
}

// ---- The high-water mark ----

namespace {

// kUnreadable and kDamaged are kept apart because raiseHighWater stops at the first, where a
// higher mark may be stored, but writes over the second.
enum class TrustState { kAbsent, kUnreadable, kDamaged, kRead };
// err is set only with kUnreadable and highWater only with kRead. Even then highWater may be empty
// or no version at all, so its users check it with validVersion.
struct Trust {
  TrustState state = TrustState::kAbsent;
  base::Error err;
  std::string highWater;
};

Trust readTrust(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::IsNotExist(text.error())) return {};
    return Trust{TrustState::kUnreadable, text.error(), ""};
  }
  auto j = base::Parse(*text);
  if (!j || !j->is_object()) return Trust{TrustState::kDamaged, {}, ""};
  Trust t{TrustState::kRead, {}, ""};
  // An object without this member still counts as read, with an empty mark; highWaterChecked then
  // reports it as damaged.
  if (const base::Json* hw = base::Find(*j, "highWater")) {
    if (!hw->is_string()) return Trust{TrustState::kDamaged, {}, ""};
    t.highWater = hw->get<std::string>();
  }
  return t;
}

}  // namespace

// Gives the newer of the stored mark and the installed version: 1.4.0 stored with 1.5.0 installed
// gives 1.5.0, and 2.0.0 stored gives 2.0.0. A mark that cannot be used is passed over silently
// here.
std::string Store::HighWater(std::string_view id) const {
  if (!validID(id)) return "";
  Trust t = readTrust(trustFile(id));
  std::string stored = t.state == TrustState::kRead && validVersion(t.highWater) ? t.highWater : "";
  auto [info, ok] = Info(id);
  if (!ok || !validVersion(info.version)) return stored;
  if (!stored.empty() && !selfupdate::Newer(info.version, stored)) return stored;
  return info.version;
}

// Unlike HighWater, fails when trust.json exists but yields no valid mark. An absent file is no
// error: the installed version, or an empty string, then serves as the mark.
base::Result<std::string> Store::highWaterChecked(std::string_view id) const {
  if (!validID(id)) return HighWater(id);
  Trust t = readTrust(trustFile(id));
  if (t.state == TrustState::kUnreadable) {
    return base::Unexpected(trustReadError(trustFile(id), t.err));
  }
  if (t.state == TrustState::kDamaged ||
      (t.state == TrustState::kRead && !validVersion(t.highWater))) {
    return base::Unexpected(trustReadError(trustFile(id), {}));
  }
  return HighWater(id);
}

base::Status Store::raiseHighWater(std::string_view id, std::string_view version) const {
  const std::string path = trustFile(id);
  Trust t = readTrust(path);
  if (t.state == TrustState::kUnreadable) return base::Unexpected(trustReadError(path, t.err));
  std::string stored = t.state == TrustState::kRead ? t.highWater : "";
  // The mark never goes down: an equal or older version leaves the file untouched. A stored value
  // that is not a version is replaced.
  if (validVersion(stored) && !selfupdate::Newer(version, stored)) return {};
  base::Json j = base::Json::object();
  j["highWater"] = std::string(version);
  const std::string data = base::MarshalCompact(j);
  if (auto st = base::MkdirAll(helperDir(id), 0700); !st) {
    return base::Unexpected(trustWriteError(path, st.error()));
  }
  auto first = writeFileAtomic(path, data, 0644);
  if (first) return {};
  base::Error err = first.error();
  // The file's mode may have caused the failure, so one more try follows after making it writable.
  // Only a regular file is changed; for a link or folder the first error is reported.
  if (auto st = base::Lstat(path); st && S_ISREG(st->st_mode) && base::Chmod(path, 0644)) {
    auto second = writeFileAtomic(path, data, 0644);
    if (second) return {};
    err = second.error();
  }
  return base::Unexpected(trustWriteError(path, err));
}

// ---- Processes ----

base::Time processStarted(int64_t pid) {
  // A zero time means the start is unknown, which sameProcess answers with assume.
  auto t = store::ProcessStartedAt(pid);
  return t ? *t : base::Time{};
}

// assume is the answer when either start time is unknown, but a process that is not alive is
// always a no. Otherwise the two starts must lie less than 2 s apart in either direction: 1.5 s
// matches, 2 s does not.
bool sameProcess(bool assume, int64_t pid, const base::Time& started) {
  if (pid <= 0 || !store::ProcessAlive(pid)) return false;
  if (started.IsZero()) return assume;
  auto now = store::ProcessStartedAt(pid);
  if (!now || now->IsZero()) return assume;
  auto d = now->ToSys() - started.ToSys();
  return d < std::chrono::seconds(2) && d > -std::chrono::seconds(2);
}

}  // namespace quillmoor::helpers

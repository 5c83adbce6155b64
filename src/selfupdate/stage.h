// Taking an update in two steps. Staging downloads this platform's archive,
// checks it against the signed SHA-256, unpacks the new executable into the
// updates folder and records it in pending.json; nothing the user runs is
// touched. Applying (normally at exit) checks the staged executable against
// the digest it was staged with, moves the running one aside as ".old", puts
// the new one in its place by rename and undoes its own work when a step
// fails, so an interrupted or failed replace leaves a program that runs. The
// next start sweeps away what applying left beside the executable.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/text.h"
#include "selfupdate/release.h"

namespace quillmoor::selfupdate {

// The staged update (pending.json).
struct Pending {
  std::string Version;
  std::string Binary;  // <updates>/staging/quillmoor
  std::string Chat;    // never set by a Linux build
  std::string Notes, URL;
  base::Time Staged;
  bool Chosen = false;
  // The staged executable's SHA-256 as it came out of the archive that
  // matched the signed checksum; checked again before it is put in place.
  std::string SHA256;
};

inline constexpr std::string_view kNoBuildText = "this release has no build for this platform";

// The updates folder of the state directory, made (0755) when missing.
base::Result<std::string> Dir(const std::string& state_dir);
// Stages the release (and, failing that, its GitHub mirror once).
base::Result<Pending> Stage(const Ctx& ctx, const Release& r, const std::string& updates);
// Stage, marked as the user's choice.
base::Result<Pending> StageChosen(const Ctx& ctx, const Release& r, const std::string& updates);
// The staged update, only when it is complete.
std::optional<Pending> Load(const std::string& updates);
base::Status save(const std::string& updates, const Pending& p);
// Removes pending.json and staging.
void Discard(const std::string& updates);
// Puts the staged update in place over exe (links followed).
base::Status Apply(const std::string& updates, const std::string& exe);
// Removes what an earlier apply left beside exe.
void Sweep(const std::string& exe);
// The Windows console twin: nothing to do in a Linux build.
base::Status EnsureChatTwin(const std::string& exe);

// The pieces, for tests.
base::Status unpack(const std::string& archive, const std::string& dest, const std::string& name);
base::Result<std::function<base::Status()>> replace(const std::string& file,
                                                    const std::string& target,
                                                    const std::string& sha256);
base::Status swapStaging(const std::string& updates, const std::string& work,
                         const std::string& staging);
void sweepWork(const std::string& updates);
base::Status copyFile(const std::string& from, const std::string& to);
base::Result<std::string> fileSHA256(const std::string& path);

}  // namespace quillmoor::selfupdate

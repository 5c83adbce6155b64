// The helper apps this build knows: one fixed entry per helper, with
// everything the installer, the integrity check and the supervisor need to
// know about it (where it comes from, its program, how it is started and
// probed, what it may do, and the limits its archive is unpacked under).
//
//   auto [entry, ok] = helpers::Lookup("tarn");
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmoor::helpers {

struct Entry {
  std::string ID, Name, Summary;
  std::string Source;  // https address of the helper's folder on the download site
  std::string Binary;  // program file name in a version folder (no ".exe")
  std::string MinVersion;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::shared_ptr<const re2::RE2> Banner;  // first group: the port
  std::string Ready, Health, UIPath;
  std::vector<std::string> Allows;
  int64_t MaxArchive = 0, MaxUnpacked = 0;
  int MaxFiles = 0;

  // The limits, or their defaults (256 MiB, 256 MiB, 2000) when 0 or less.
  int64_t maxArchive() const;
  int64_t maxUnpacked() const;
  int maxFiles() const;

  // "%s_v%s_%s_%s" of ID, version, os and arch, with ".zip" on windows and
  // ".tar.gz" elsewhere.
  std::string ArchiveName(std::string_view version, std::string_view os,
                          std::string_view arch) const;
  // Binary, with ".exe" on windows.
  std::string BinaryName(std::string_view os) const;
};

inline constexpr int64_t kDefaultMaxArchive = 268435456;
inline constexpr int64_t kDefaultMaxUnpacked = 268435456;
inline constexpr int kDefaultMaxFiles = 2000;

// The compiled-in catalogue (its Source follows the download site in use).
std::vector<Entry> Catalogue();
// The entry whose ID is exactly id.
std::pair<Entry, bool> Lookup(std::string_view id);
// id matches ^[a-z][a-z0-9-]{0,31}$, so it can hold no separator and no "..".
bool validID(std::string_view id);

}  // namespace quillmoor::helpers

// Unpacking a helper release (tar inside gzip, or zip) as hostile input: every
// member is written through a root confined beneath the destination (no
// "..", absolute name or link can lead a write outside), only plain files and
// folders are made, names are held to a portable form, the member count,
// sizes and the unpack ratio are capped, and exactly one top folder holding
// the program must come out. Any broken rule is an ArchiveError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillmoor::helpers {

struct ExtractLimits {
  std::string Root;    // the one top folder
  std::string Binary;  // must be a plain file directly in Root
  int MaxFiles = 0;
  int64_t MaxUnpacked = 0, MaxFile = 0, ArchiveSize = 0;
  int MaxRatio = 0;
};

// "unsafe archive: <reason>".
struct ArchiveError {
  std::string Reason;
};
base::Error archiveError(std::string reason);

// Unpacks the archive open at fd (at its start) into dest.
base::Status ExtractFile(int fd, bool zip, const std::string& dest, const ExtractLimits& lim);

struct CleanName {
  std::vector<std::string> elems;
  bool dir = false;
};
base::Result<CleanName> cleanMember(std::string_view name, std::string_view root);

}  // namespace quillmoor::helpers

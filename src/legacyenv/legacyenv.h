// The pane variables under their former names. Panes get every variable as
// QUILLMOOR_<name> and, for the oldest five, also as VESKO_<name>; a command
// reads the new name and falls back to the old one, saying once per name and
// process which variable to set instead.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace quillmoor::legacyenv {

// When the fallback is read no more.
inline constexpr std::string_view kRemovedAfter = "17 April 2027";

// QUILLMOOR_<name> when not empty, else VESKO_<name>. A value read from the
// former name is reported once per name on warn ("quillmoor: VESKO_<name> is
// deprecated ..."); a null warn reads silently. Safe from any thread.
std::string GetWarn(std::FILE* warn, std::string_view name);

}  // namespace quillmoor::legacyenv

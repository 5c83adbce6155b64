// The pane variables under their former names. Panes started by older
// releases, and scripts written for them, still set VESKO_API and friends;
// the in-pane commands read the new name first and fall back to the old one,
// telling the user once per name which variable to set instead.
//
//   std::string api = legacyenv::GetWarn(stderr_writer, "API");
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillmoor::legacyenv {

// Where the deprecation line goes; an empty writer reads silently.
using Writer = std::function<void(std::string_view)>;

// The value of QUILLMOOR_<name> when it is not empty, else that of
// VESKO_<name> (possibly empty). When the value came from the old name, is
// not empty and a writer is given, the first such read of each name in this
// process writes "quillmoor: VESKO_<name> is deprecated and will be removed
// after 17 April 2027; set QUILLMOOR_<name> instead" and a line break. Safe to
// call from several threads.
std::string GetWarn(const Writer& w, std::string_view name);

}  // namespace quillmoor::legacyenv

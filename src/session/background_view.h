// The background members of a pane's view in the windows' state snapshot:
// how much work the agent left running, how much of it nothing has lately
// shown running, the first running items and the lately ended ones, each
// item with its texts bounded for the page.
//
//   if (auto v = BackgroundView(session)) for (auto& [k, m] : v->items()) pane[k] = m;
#pragma once

#include <optional>
#include <vector>

#include "base/json_fwd.h"
#include "session/session.h"

namespace quillmoor::session {

// The members "background", "backgroundUnverified", "backgroundWork" and
// "backgroundEnded"; nullopt when nothing is running and nothing ended lately.
std::optional<base::Json> BackgroundView(int count, int verified,
                                         const std::vector<BackgroundWork>& running,
                                         const std::vector<BackgroundEnded>& ended);
// The same, read from a live session.
std::optional<base::Json> BackgroundView(const Session& s);

}  // namespace quillmoor::session

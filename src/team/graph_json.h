// The needs items in their JSON form, for the code that puts them into a
// larger document (the team graph of the window server). Kept out of graph.h
// so that the JSON header stays out of the files that only need the graph.
#pragma once

#include <vector>

#include "base/json.h"
#include "team/graph.h"

namespace quillmoor::team {

base::Json NeedsItemsJSON(const std::vector<NeedsItem>& items);

}  // namespace quillmoor::team

// The JSON forms of usage reports (the body of the agent API's usage route,
// without the token) and of a pane's spend view (the pane view's "spend").
#pragma once

#include "base/json.h"
#include "spend/book.h"
#include "spend/report.h"

namespace quillmoor::spend {

base::Json ReportJSON(const Report& r);
// Reads a report from a decoded JSON object; keys it does not know are
// ignored, keys matched as the JSON reader matches them (exact, else any
// letter case). A known key of the wrong type is an error.
base::Result<Report> DecodeReport(const base::Json& v);

base::Json PaneViewJSON(const PaneView& v);

}  // namespace quillmoor::spend

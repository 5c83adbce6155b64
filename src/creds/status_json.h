// The JSON form of a key status, as windows receive it. Kept apart from
// creds.h so that the many includers of the key store do not pull in the JSON
// library.
#pragma once

#include "base/json_fwd.h"
#include "creds/creds.h"

namespace quillmoor::creds {

// {"agent", "name", "set", "source", "env", "stored", "vars", "notNeeded"}, in
// that order; agent and set always, the others only when not empty or false.
base::Json ToJson(const Status& status);

}  // namespace quillmoor::creds

/*
 * Turns a computed Status into a JSON object by plain field copies; Status has no field for the
 * key itself, so windows learn its source without receiving it.
 */
#include "creds/status_json.h"

#include "base/json.h"

namespace quillmoor::creds {

base::Json ToJson(const Status& status) {
  base::Json j = base::Json::object();
  j["agent"] = status.Agent;
  if (!status.Name.empty()) j["name"] = status.Name;
  j["set"] = status.Set;
  if (!status.Source.empty()) j["source"] = status.Source;
  if (!status.Env.empty()) j["env"] = status.Env;
  if (status.Stored) j["stored"] = true;
  if (!status.Vars.empty()) j["vars"] = status.Vars;
  if (status.NotNeeded) j["notNeeded"] = true;
  return j;
}

}  // namespace quillmoor::creds

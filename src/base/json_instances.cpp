// The one copy of the code json_instances.h declares.
#include "base/json_instances.h"

QM_JSON_INSTANCES(template)

void quillmoor::base::json_detail::AssignText(nlohmann::ordered_json& j, const char* text) {
  j = nlohmann::ordered_json::string_t(text);
}

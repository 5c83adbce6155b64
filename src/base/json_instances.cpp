// The one copy of the code json_instances.h declares.
#include "base/json_instances.h"

QM_JSON_INSTANCES(template)

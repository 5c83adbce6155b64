// The one copy of the code std_instances.h declares.
#include "base/std_instances.h"

QM_STD_INSTANCES(template)

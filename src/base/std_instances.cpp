// The one copy of the code std_instances.h declares.
#include "base/std_instances.h"

#include "base/error.h"

QM_STD_INSTANCES(template)

// Those error.h declares: the results and the error's shared node.
template class std::expected<void, quillmoor::base::Error>;
template class std::expected<std::string, quillmoor::base::Error>;
template class std::shared_ptr<const quillmoor::base::Error::Node>;
template class std::__shared_ptr<const quillmoor::base::Error::Node>;

// The one copy of the code std_instances.h declares.
#include "base/std_instances.h"

template class std::basic_string<char>;
template class std::vector<std::string>;

// The standard strings' code, compiled once.
//
// From C++20 on, libstdc++ no longer declares its strings as instantiated in
// the library (their members became constexpr), so every file compiles
// std::string's members again, and under the sanitizers that is a good part
// of a small file's compile time. These declarations tell each file that
// std_instances.cpp holds that code. The precompiled headers include this;
// a file compiled without them just instantiates what it uses, as before.
#pragma once

#include <string>
#include <vector>

extern template class std::basic_string<char>;
extern template class std::vector<std::string>;

// The standard library's most used code, compiled once.
//
// From C++20 on, libstdc++ no longer declares its strings as instantiated in
// the library (their members became constexpr), so every file compiles
// std::string's members again, and under the sanitizers that is a good part
// of a small file's compile time. The same goes for the shared pointers'
// reference counts and std::function<void()>, which nearly every file uses.
// These declarations tell each file that std_instances.cpp holds that code.
// The precompiled headers include this; a file compiled without them just
// instantiates what it uses, as before.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#define QM_STD_INSTANCES(kind)                                                     \
  kind class std::basic_string<char>;                                              \
  kind void std::string::_M_construct<const char*>(const char*, const char*,       \
                                                   std::forward_iterator_tag);     \
  kind std::string::basic_string(const char*, const std::allocator<char>&);        \
  kind class std::vector<std::string>;                                             \
  kind class std::_Sp_counted_base<__gnu_cxx::_S_atomic>;                          \
  kind class std::__shared_count<__gnu_cxx::_S_atomic>;                            \
  kind class std::function<void()>;

QM_STD_INSTANCES(extern template)

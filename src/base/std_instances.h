// The standard library's most used code, compiled once.
//
// From C++20 on, libstdc++ no longer declares its strings as instantiated in
// the library (their members became constexpr), so every file compiles
// std::string's members again, and under the sanitizers that is a good part
// of a small file's compile time. The same goes for the shared pointers'
// reference counts, and for the containers and function types that files
// across the project use with the same arguments (the most repeated code in
// the object files, counted by duplicate symbols).
// These declarations tell each file that std_instances.cpp holds that code.
// The precompiled headers include this; a file compiled without them just
// instantiates what it uses, as before.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The trees behind the maps and sets, and the vectors' bases, are named
// apart: explicit instantiation of a class does not reach its bases.
#define QM_STD_TREE(K, V) \
  std::_Rb_tree<K, std::pair<const K, V>, std::_Select1st<std::pair<const K, V>>, std::less<K>, \
                std::allocator<std::pair<const K, V>>>
#define QM_STD_INSTANCES(kind)                                                     \
  kind class std::basic_string<char>;                                              \
  kind void std::string::_M_construct<const char*>(const char*, const char*,       \
                                                   std::forward_iterator_tag);     \
  kind std::string::basic_string(const char*, const std::allocator<char>&);        \
  kind class std::basic_string_view<char>;                                         \
  kind class std::vector<std::string>;                                             \
  kind struct std::_Vector_base<std::string, std::allocator<std::string>>;         \
  kind class std::vector<std::pair<std::string, std::string>>;                     \
  kind struct std::_Vector_base<std::pair<std::string, std::string>,               \
                                std::allocator<std::pair<std::string, std::string>>>; \
  kind class std::vector<int>;                                                     \
  kind struct std::_Vector_base<int, std::allocator<int>>;                         \
  kind class std::map<std::string, std::string>;                                   \
  kind class QM_STD_TREE(std::string, std::string);                                \
  kind class std::map<std::string, int>;                                           \
  kind class QM_STD_TREE(std::string, int);                                        \
  kind class std::set<std::string>;                                                \
  kind class std::_Rb_tree<std::string, std::string, std::_Identity<std::string>,  \
                           std::less<std::string>, std::allocator<std::string>>;   \
  kind class std::optional<std::string>;                                           \
  kind struct std::_Optional_payload_base<std::string>;                            \
  kind class std::unique_lock<std::mutex>;                                         \
  kind class std::_Sp_counted_base<__gnu_cxx::_S_atomic>;                          \
  kind class std::__shared_count<__gnu_cxx::_S_atomic>;                            \
  kind class std::function<void()>;                                                \
  kind class std::function<void(const std::string&)>;                              \
  kind class std::function<void(std::string_view)>;                                \
  kind class std::function<std::string()>;                                         \
  kind class std::deque<std::function<void()>>;                                    \
  kind class std::_Deque_base<std::function<void()>, std::allocator<std::function<void()>>>;

QM_STD_INSTANCES(extern template)

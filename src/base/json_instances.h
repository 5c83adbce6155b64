// The JSON library's code for the project's one value type, compiled once.
//
// nlohmann/json is all templates, so every file that handles Json would
// otherwise instantiate and compile the same value, object, array, iterator
// and writer code again; under the sanitizers that is most of such a file's
// compile time. The explicit instantiation declarations below tell each file
// that json_instances.cpp holds that code: whole helper classes, and the
// members of the value type that nearly every file uses (the value type as a
// whole would make one file too slow to compile). Everything else is still
// instantiated where it is used. Include base/json.h, which includes this;
// the precompiled headers include it directly.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// kind is "extern template" for the declarations, "template" for the
// definitions.
#define QM_JSON_INSTANCES(kind)                                                                    \
  kind struct nlohmann::ordered_map<std::string, nlohmann::ordered_json>;                          \
  kind class std::vector<nlohmann::ordered_json>;                                                  \
  kind class nlohmann::detail::iter_impl<const nlohmann::ordered_json>;                            \
  kind class nlohmann::detail::json_ref<nlohmann::ordered_json>;                                   \
  kind nlohmann::detail::type_error nlohmann::detail::type_error::create<                          \
      const nlohmann::ordered_json*, 0>(int, const std::string&, const nlohmann::ordered_json*);   \
  kind nlohmann::detail::invalid_iterator nlohmann::detail::invalid_iterator::create<              \
      const nlohmann::ordered_json*, 0>(int, const std::string&, const nlohmann::ordered_json*);   \
  kind nlohmann::detail::invalid_iterator nlohmann::detail::invalid_iterator::create<              \
      nlohmann::ordered_json*, 0>(int, const std::string&, nlohmann::ordered_json*);               \
  kind class nlohmann::detail::serializer<nlohmann::ordered_json>;                                 \
  kind nlohmann::ordered_json::basic_json(std::nullptr_t);                                         \
  kind nlohmann::ordered_json::basic_json(nlohmann::detail::value_t);                              \
  kind nlohmann::ordered_json::basic_json(nlohmann::ordered_json::initializer_list_t, bool,        \
                                          nlohmann::detail::value_t);                              \
  kind nlohmann::ordered_json::basic_json(const nlohmann::ordered_json&);                          \
  kind nlohmann::ordered_json::basic_json(nlohmann::ordered_json&&);                               \
  kind nlohmann::ordered_json& nlohmann::ordered_json::operator=(nlohmann::ordered_json);          \
  kind nlohmann::ordered_json::~basic_json();                                                      \
  kind nlohmann::ordered_json::json_value::json_value(nlohmann::detail::value_t);                  \
  kind nlohmann::ordered_json::json_value::json_value(const nlohmann::ordered_json::string_t&);    \
  kind nlohmann::ordered_json::json_value::json_value(nlohmann::ordered_json::string_t&&);         \
  kind nlohmann::ordered_json::json_value::json_value(const nlohmann::ordered_json::object_t&);    \
  kind nlohmann::ordered_json::json_value::json_value(const nlohmann::ordered_json::array_t&);     \
  kind nlohmann::ordered_json::json_value::json_value(const nlohmann::ordered_json::binary_t&);    \
  kind void nlohmann::ordered_json::json_value::destroy(nlohmann::detail::value_t);                \
  kind void nlohmann::ordered_json::assert_invariant(bool) const;                                  \
  kind const char* nlohmann::ordered_json::type_name() const;                                      \
  kind bool nlohmann::ordered_json::empty() const;                                                 \
  kind nlohmann::ordered_json::size_type nlohmann::ordered_json::size() const;                     \
  kind bool nlohmann::ordered_json::operator==(const nlohmann::ordered_json&) const;               \
  kind nlohmann::ordered_json& nlohmann::ordered_json::operator[](                                 \
      nlohmann::ordered_json::size_type);                                                          \
  kind const nlohmann::ordered_json& nlohmann::ordered_json::operator[](                           \
      nlohmann::ordered_json::size_type) const;                                                    \
  kind nlohmann::ordered_json& nlohmann::ordered_json::operator[](std::string);                    \
  kind const nlohmann::ordered_json& nlohmann::ordered_json::operator[](const std::string&) const; \
  kind nlohmann::ordered_json& nlohmann::ordered_json::at(nlohmann::ordered_json::size_type);      \
  kind const nlohmann::ordered_json& nlohmann::ordered_json::at(nlohmann::ordered_json::size_type) \
      const;                                                                                       \
  kind nlohmann::ordered_json& nlohmann::ordered_json::at(const std::string&);                     \
  kind const nlohmann::ordered_json& nlohmann::ordered_json::at(const std::string&) const;         \
  kind void nlohmann::ordered_json::push_back(nlohmann::ordered_json&&);                           \
  kind void nlohmann::ordered_json::push_back(const nlohmann::ordered_json&);                      \
  kind std::string nlohmann::ordered_json::dump(int, char, bool,                                   \
                                                nlohmann::detail::error_handler_t) const;

QM_JSON_INSTANCES(extern template)

// A string literal made into a value ({"key", "value"}, j = "text",
// j == "text") would otherwise go through the library's generic conversion,
// instantiated again for every length of literal: about twenty functions per
// length and file, a tenth of a JSON-heavy test file's compile time. Here the
// literal decays to a pointer at once and one compiled function makes the
// string value; the value is the same.
namespace quillmoor::base::json_detail {
void AssignText(nlohmann::ordered_json& j, const char* text);
}  // namespace quillmoor::base::json_detail

template <std::size_t N>
struct nlohmann::adl_serializer<char[N], void> {
  static void to_json(nlohmann::ordered_json& j, const char* text) {
    quillmoor::base::json_detail::AssignText(j, text);
  }
};

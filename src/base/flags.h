// A command-line flag set with the rules every quillmoor command shares: one
// leading dash or two mean the same; a value follows an equals sign or is the
// next word; a switch is set by its name alone and turned off only with
// "=false"; parsing stops at the first word that is not a flag, or after "--".
// Complaints and the flag list are worded exactly as users have always seen
// them ("flag provided but not defined: -x", "  -C directory\n    \t...").
//
//   FlagSet fs("quillmoor");
//   fs.String(&dir, "C", ".", "`directory` to open");
//   fs.Bool(&quit, "quit", false, "stop a running instance");
//   auto st = fs.Parse(args);  // prints its own complaint and the usage
//   if (!st && base::Is(st.error(), kErrHelp)) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmoor::base {

// What Parse answers when -h or -help was asked for and not defined.
extern const Error kErrHelp;

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a switch / a text flag. The flag's current default is the value
  // the pointee gets now; the list shows it.
  void Bool(bool* p, std::string name, bool def, std::string usage);
  void String(std::string* p, std::string name, std::string def, std::string usage);
  // A whole number (decimal, 0x hexadecimal or 0 octal) / a duration ("90s", "1m30s").
  void Int(int64_t* p, std::string name, int64_t def, std::string usage);
  void Duration(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def,
                std::string usage);

  // Parses args (without the program's name). On a bad flag it writes the
  // complaint and then calls the usage printer; on -h or -help only the usage,
  // and answers kErrHelp.
  Status Parse(std::span<const std::string> args);
  // The words left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool Given(const std::string& name) const { return given_.contains(name); }

  // The flag list, one entry per flag sorted by name.
  std::string Defaults() const;
  // Where complaints and the usage go: standard error by default, a stream,
  // or a writer for callers that gather the text or write to a descriptor.
  void SetOutput(std::FILE* f);
  void SetOutput(std::function<void(std::string_view)> write) { write_ = std::move(write); }
  // Writes text where complaints go; usage printers use it.
  void Print(std::string_view text) const;
  // The usage printer; by default "Usage of <name>:" and the flag list.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    bool is_bool = false;
    bool* b = nullptr;
    std::string* s = nullptr;
    int64_t* i = nullptr;
    std::chrono::nanoseconds* d = nullptr;
    std::string usage;
    std::string def;  // the default as text
  };
  Status failf(std::string text);
  void callUsage();
  // One flag at args[i]; advances i. False with st set on error, false with
  // st ok when parsing ends.
  bool parseOne(std::span<const std::string> args, size_t& i, Status& st);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::set<std::string> given_;
  std::vector<std::string> rest_;
  std::function<void(std::string_view)> write_;
  std::function<void()> usage_;
};

// The strict boolean words: 1 t T TRUE true True, 0 f F FALSE false False.
bool ParseBoolWord(const std::string& s, bool* out);

}  // namespace quillmoor::base

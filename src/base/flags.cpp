/*
 * Turns a list of words into values written straight through the pointers given when the flags
 * were defined. Defining a flag puts its default in the caller's variable and a record in a map;
 * Parse then calls parseOne until it reports a stop, and keeps the words left over. Failures go
 * through failf, which prints the complaint, then the usage, and returns the same text as the
 * error. The variables must still exist when Parse runs.
 */
#include "base/flags.h"

#include <fmt/format.h>

#include "base/text.h"

namespace quillmoor::base {

const Error kErrHelp = NewSentinel("flag: help requested");

namespace {

// A 64-bit integer with an optional sign, in base 10, or 16 after "0x", or 8
// after a leading "0".
std::optional<int64_t> parseInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t used = 0;
  try {
    // Base 0 lets the prefix choose the base: "0x10" gives 16 and "010" gives 8. "08" is read as
    // octal and stops after the "0", so used is 1 of 2 and the word is refused.
    long long v = std::stoll(s, &used, 0);
    if (used != s.size()) return std::nullopt;
    return static_cast<int64_t>(v);
  } catch (const std::exception&) {
    // Both a word without digits and a number outside 64 bits end here, since stoll throws for
    // each.
    return std::nullopt;
  }
}

}  // namespace

// Leaves *out untouched when s is none of the words.
bool ParseBoolWord(const std::string& s, bool* out) {
  static const std::set<std::string> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (kTrue.contains(s)) {
    *out = true;
    return true;
  }
  if (kFalse.contains(s)) {
    *out = false;
    return true;
  }
  return false;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) { SetOutput(stderr); }

// The stream is borrowed, not owned, so it must stay open as long as the set may print. Each write
// is flushed at once.
void FlagSet::SetOutput(std::FILE* f) {
  write_ = [f](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
  };
}

void FlagSet::Print(std::string_view text) const { write_(text); }

void FlagSet::Bool(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  flags_[std::move(name)] =
      Flag{.is_bool = true, .b = p, .usage = std::move(usage), .def = def ? "true" : "false"};
}

void FlagSet::String(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  // def is moved from only here, after *p has taken its copy.
  flags_[std::move(name)] = Flag{.s = p, .usage = std::move(usage), .def = std::move(def)};
}

void FlagSet::Int(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  flags_[std::move(name)] = Flag{.i = p, .usage = std::move(usage), .def = std::to_string(def)};
}

void FlagSet::Duration(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def,
                       std::string usage) {
  *p = def;
  flags_[std::move(name)] = Flag{.d = p, .usage = std::move(usage), .def = FormatDuration(def)};
}

void FlagSet::callUsage() {
  if (usage_) {
    usage_();
    return;
  }
  Print((name_.empty() ? std::string("Usage:\n") : fmt::format("Usage of {}:\n", name_)) +
        Defaults());
}

Status FlagSet::failf(std::string text) {
  Print(text + "\n");
  callUsage();
  return Unexpected(Error::New(std::move(text)));
}

bool FlagSet::parseOne(std::span<const std::string> args, size_t& i, Status& st) {
  const std::string& s = args[i];
  // A plain word or a lone "-" ends the flags with i still on it, so Parse keeps it among the
  // remaining words.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is dropped
      ++i;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // "---x" leaves "-x" here and "-=x" leaves "=x"; both are refused.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    st = failf("bad flag syntax: " + s);
    return false;
  }
  ++i;
  bool has_value = false;
  std::string value;
  // Only the first equals sign splits, so "-C=a=b" gives C the value "a=b". "-C=" gives an empty
  // value, which still counts as one and does not take the next word.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name = name.substr(0, eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Looked at only after the map, so a set that defines its own "h" or "help" gets that flag
    // instead.
    if (name == "help" || name == "h") {
      callUsage();
      st = Unexpected(kErrHelp);
      return false;
    }
    st = failf("flag provided but not defined: -" + name);
    return false;
  }
  Flag& f = it->second;
  if (f.is_bool) {
    if (has_value) {
      // Parsed into a local first, so a bad word leaves the caller's variable as it was.
      bool v = false;
      if (!ParseBoolWord(value, &v)) {
        st =
            failf(fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
        return false;
      }
      *f.b = v;
    } else {
      *f.b = true;
    }
  } else {
    if (!has_value) {
      if (i >= args.size()) {
        st = failf("flag needs an argument: -" + name);
        return false;
      }
      value = args[i++];
    }
    if (f.i != nullptr) {
      auto n = parseInt(value);
      if (!n) {
        st = failf(fmt::format("invalid value {} for flag -{}: parse error", Quote(value), name));
        return false;
      }
      *f.i = *n;
    } else if (f.d != nullptr) {
      auto d = ParseDuration(value);
      if (!d) {
        st = failf(fmt::format("invalid value {} for flag -{}: parse error", Quote(value), name));
        return false;
      }
      *f.d = *d;
    } else {
      *f.s = value;
    }
  }
  // Reached only once the value was accepted; a refused value does not mark the flag as given.
  given_.insert(name);
  return true;
}

Status FlagSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  size_t i = 0;
  Status st;
  while (i < args.size()) {
    if (!parseOne(args, i, st)) break;
  }
  // After a failure the remaining words stay empty, but flags parsed before the bad one keep their
  // new values.
  if (!st) return st;
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return {};
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // The back-quoted word of the description names the value.
    std::string usage = f.usage;
    std::string value_name;
    if (auto a = usage.find('`'); a != std::string::npos) {
      if (auto b = usage.find('`', a + 1); b != std::string::npos) {
        // For "`directory` to open" the quotes are at 0 and 10, so the name is "directory" and the
        // text becomes "directory to open".
        value_name = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + value_name + usage.substr(b + 1);
      }
    }
    if (value_name.empty() && !f.is_bool) {
      value_name = f.i != nullptr ? "int" : f.d != nullptr ? "duration" : "string";
    }
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter switch keeps its description on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string indented;
    for (char c : usage) {
      indented += c;
      if (c == '\n') indented += "    \t";
    }
    line += indented;
    if (f.is_bool) {
      // A default equal to the type's zero value is not listed, here and in the branches below.
      if (f.def != "false") line += " (default " + f.def + ")";
    } else if (f.i != nullptr) {
      if (f.def != "0") line += " (default " + f.def + ")";
    } else if (f.d != nullptr) {
      if (f.def != "0s") line += " (default " + f.def + ")";
    } else if (!f.def.empty()) {
      line += " (default " + Quote(f.def) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace quillmoor::base

/*
 * Pins down the flag rules and the exact wording of complaints and usage. Most cases go through
 * parse, which runs a small fixed flag set over a temporary stream and returns everything a caller
 * could observe. The last two tests build their own sets, to cover the writer form of SetOutput,
 * the built-in usage text and the layout of the flag list.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/fs.h"
#include "testsupport/temp_state.h"

namespace quillmoor::base {
namespace {

struct Parsed {
  std::string dir;
  bool fresh = false;
  bool v = false;
  std::vector<std::string> rest;
  std::string err;  // the error's text, "help" for kErrHelp
  std::string out;  // what the set wrote
};

// Replaces the usage printer with one fixed line, so that tests can compare the whole output. That
// line goes to the same stream as the complaints, which makes their order visible too.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs("t");
  fs.String(&p.dir, "C", ".", "`directory` to open");
  fs.Bool(&p.fresh, "new", false, "start afresh");
  fs.Bool(&p.v, "v", false, "talk more");
  std::FILE* f = std::tmpfile();
  fs.SetOutput(f);
  fs.SetUsage([&] { std::fputs("USAGE\n", f); });
  auto st = fs.Parse(args);
  if (!st) p.err = Is(st.error(), kErrHelp) ? "help" : st.error().Text();
  p.rest = fs.Args();
  // C streams need a repositioning call between writing and reading; this one also takes the read
  // back to the start.
  std::rewind(f);
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  p.out.assign(buf, n);
  std::fclose(f);
  return p;
}

// The cases cover both dash forms, both ways to pass a value, and each way parsing can stop: a
// plain word, "--" (dropped) and a lone "-" (kept).
TEST(FlagSet, ParsesAsTheCommandLineAlwaysHas) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    bool fresh;
    std::vector<std::string> rest;
  };
  const std::vector<Case> cases = {
      {{"-C", "/x"}, "/x", false, {}},
      {{"--C=/y", "-new"}, "/y", true, {}},
      {{"-C", "-new"}, "-new", false, {}},  // a text flag takes the next word
      {{"-new=false"}, ".", false, {}},
      {{"-new=1", "word", "-v"}, ".", true, {"word", "-v"}},
      {{"-new", "--", "-v"}, ".", true, {"-v"}},
      {{"-", "-new"}, ".", false, {"-", "-new"}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.err, "") << c.args[0];
    EXPECT_EQ(p.dir, c.dir) << c.args[0];
    EXPECT_EQ(p.fresh, c.fresh) << c.args[0];
    EXPECT_EQ(p.rest, c.rest) << c.args[0];
  }
}

TEST(FlagSet, ComplaintsThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-new=yes"}, "invalid boolean value \"yes\" for -new: parse error"},
      {{"-C"}, "flag needs an argument: -C"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.err, c.err);
    // The output must be the error's own text, once, followed by the usage.
    EXPECT_EQ(p.out, c.err + "\nUSAGE\n");
  }
  // parse defines neither name, so these reach the built-in help, which prints no complaint.
  for (const char* h : {"-h", "--help", "-help"}) {
    Parsed p = parse({h});
    EXPECT_EQ(p.err, "help");
    EXPECT_EQ(p.out, "USAGE\n");
  }
}

// Callers that write to a descriptor gather the text through a writer; with no
// usage printer of their own they get the name and the flag list.
TEST(FlagSet, DefaultUsageGoesToTheWriter) {
  struct Case {
    std::string set_name;
    std::vector<std::string> args;
    std::string out;
  };
  // With an empty default the entry has no "(default ...)" part, and without back quotes the value
  // is called "string".
  const std::string list = "  -endpoint string\n    \twhere to post\n";
  const std::vector<Case> cases = {
      {"hook", {"-x"}, "flag provided but not defined: -x\nUsage of hook:\n" + list},
      {"hook", {"-endpoint"}, "flag needs an argument: -endpoint\nUsage of hook:\n" + list},
      {"hook", {"-h"}, "Usage of hook:\n" + list},
      {"", {"--help"}, "Usage:\n" + list},
      {"hook", {"-endpoint", "e", "w"}, ""},
  };
  for (const auto& c : cases) {
    FlagSet fs(c.set_name);
    std::string endpoint, out;
    fs.String(&endpoint, "endpoint", "", "where to post");
    fs.SetOutput([&](std::string_view s) { out += s; });
    (void)fs.Parse(c.args);
    EXPECT_EQ(out, c.out) << c.args[0];
  }
}

TEST(FlagSet, DefaultsListing) {
  FlagSet fs("t");
  std::string dir, name;
  bool x = false, on = false;
  fs.String(&dir, "C", ".", "`directory` to open\n(second line)");
  fs.String(&name, "name", "", "a name");
  fs.Bool(&x, "x", false, "one letter");
  fs.Bool(&on, "on", true, "set from the environment");
  // Entries follow the map's byte order, so capital C comes before the lower-case names. "  -x" is
  // four characters long and keeps its text on the line; "  -on" is five and does not.
  EXPECT_EQ(fs.Defaults(),
            "  -C directory\n"
            "    \tdirectory to open\n"
            "    \t(second line) (default \".\")\n"
            "  -name string\n"
            "    \ta name\n"
            "  -on\n"
            "    \tset from the environment (default true)\n"
            "  -x\tone letter\n");
}

}  // namespace
}  // namespace quillmoor::base

#include "legacyenv/legacyenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quillmoor::legacyenv {
namespace {

struct EnvGuard {
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }
  ~EnvGuard() {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }
  std::vector<std::string> names_;
};

TEST(GetWarnTest, OldNameWarnsOncePerNameAndNewNameWins) {
  EnvGuard g({"QUILLMOOR_PANE", "VESKO_PANE", "QUILLMOOR_API", "VESKO_API"});
  std::string said;
  Writer w = [&](std::string_view s) { said += s; };

  ::setenv("VESKO_PANE", "p1", 1);
  EXPECT_EQ(GetWarn(w, "PANE"), "p1");
  EXPECT_EQ(GetWarn(w, "PANE"), "p1");
  EXPECT_EQ(said,
            "quillmoor: VESKO_PANE is deprecated and will be removed after 17 April 2027; set "
            "QUILLMOOR_PANE instead\n");

  // The new name is read first and the old one is then not consulted.
  said.clear();
  ::setenv("QUILLMOOR_API", "http://127.0.0.1:1", 1);
  ::setenv("VESKO_API", "http://old", 1);
  EXPECT_EQ(GetWarn(w, "API"), "http://127.0.0.1:1");
  EXPECT_EQ(said, "");

  // Without a writer the old name is read silently, and a later read with a
  // writer still warns once.
  ::unsetenv("QUILLMOOR_API");
  EXPECT_EQ(GetWarn(nullptr, "API"), "http://old");
  EXPECT_EQ(said, "");
  EXPECT_EQ(GetWarn(w, "API"), "http://old");
  EXPECT_NE(said.find("VESKO_API is deprecated"), std::string::npos);
}

TEST(GetWarnTest, NeitherSetIsEmptyAndSilent) {
  EnvGuard g({"QUILLMOOR_TOKEN", "VESKO_TOKEN"});
  std::string said;
  EXPECT_EQ(GetWarn([&](std::string_view s) { said += s; }, "TOKEN"), "");
  EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace quillmoor::legacyenv

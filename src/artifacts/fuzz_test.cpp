// A bounded mutation loop over the path rules, run under the sanitizers:
// every request either gives a file inside the root under a clean relative
// name, or a refusal that reads "artifact unavailable"; nothing crashes.
#include <gtest/gtest.h>
#include <unistd.h>

#include "artifacts/root.h"
#include "base/fs.h"
#include "base/text.h"
#include "testsupport/mutate.h"
#include "testsupport/temp_state.h"

namespace quillmoor::artifacts {
namespace {

// Each request goes through the lexical rule alone and then through Open, which also meets the
// real files. The seeds mix good names with climbs, absolute paths, backslashes and odd
// characters, so that mutation starts close to the rules' edges.
TEST(PathRulesFuzz, MutatedRequests) {
  testsupport::TempState state;
  std::string dir = state.home() + "/served";
  ASSERT_TRUE(base::MkdirAll(dir + "/a/b", 0700));
  ASSERT_TRUE(base::WriteFile(dir + "/a/b/f.cast", "x"));
  ASSERT_TRUE(base::WriteFile(dir + "/top", "y"));
  ASSERT_TRUE(base::WriteFile(state.root() + "/secret-outside", "z"));
  // From the folder a, the three steps lead up to served, to home() and to its parent, so the name
  // looks harmless but the target is outside the root.
  ASSERT_EQ(::symlink("../../../secret-outside", (dir + "/a/out").c_str()), 0);
  auto root = Root::New(dir);
  ASSERT_TRUE(root) << root.error().Text();
  const std::string real = (*root)->Path();
  std::vector<std::string> seeds = {
      "a/b/f.cast",
      "top",
      "a/../top",
      "../secret-outside",
      "a/out",
      dir + "/a/b/f.cast",
      "a/b/../../..",
      "./a/./b//f.cast",
      "a\\b",
      "C:\\x",
      "caf\xc3\xa9/\xe2\x80\xa8",
      "PROGRA~1",
      "a/.env",
      "/",
      "",
      "a/b/f.cast/",
      std::string(300, 'a'),
  };
  auto runs = testsupport::FuzzFor("artifact path rules", seeds, [&](std::string_view req) {
    Reason reason;
    std::string rel = lexicalRel(req, real, dir, &reason);
    if (!rel.empty()) {
      ASSERT_NE(rel[0], '/');
      ASSERT_FALSE(rel == ".." || rel.starts_with("../"));
      ASSERT_EQ(base::CleanPath(rel), rel);
    } else {
      // An empty name means refusal, and then the reason must have been set.
      ASSERT_TRUE(reason == "lexical" || reason == "outside") << reason;
    }
    auto f = (*root)->Open(req);
    if (f) {
      // These are the only regular files made inside the root, so a success with another name
      // means a rule gave way.
      ASSERT_TRUE((*f)->Rel == "a/b/f.cast" || (*f)->Rel == "top") << (*f)->Rel;
      ASSERT_TRUE((*f)->Close());
    } else {
      ASSERT_TRUE(base::Is(f.error(), ErrUnavailable));
      ASSERT_EQ(f.error().Text(), "artifact unavailable");
    }
  });
  // Without this, a loop that ran no request would pass.
  EXPECT_GT(runs, 0);
}

}  // namespace
}  // namespace quillmoor::artifacts

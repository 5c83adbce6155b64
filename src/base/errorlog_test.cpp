/*
 * Checks that registered secrets stay out of the log by either route, a direct append or a panic
 * report, in raw and escaped form.
 */
#include "base/errorlog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/fs.h"

namespace quillmoor::base {
namespace {

TEST(ErrorLogTest, EveryLineMasksEveryRegisteredSecretInEachForm) {
  char tmpl[] = "/tmp/qmerrlogXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/error.log";
  RegisterLogSecret("window-tok3n");
  RegisterLogSecret("api tok/en");
  // The empty secret must change nothing, or the exact text expected from MaskLogSecrets at the
  // end would not hold.
  RegisterLogSecret("");
  ASSERT_TRUE(AppendErrorLog(path, "GET /?t=window-tok3n failed"));
  ASSERT_TRUE(
      AppendErrorLog(path, "bearer api tok/en, in a query api+tok%2Fen, in a path api%20tok%2Fen"));
  SetErrorLogPath(path);
  EXPECT_TRUE(LogPanic("serving window-tok3n", "what api tok/en"));
  SetErrorLogPath("");
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("window-tok3n"), std::string::npos) << *text;
  EXPECT_EQ(text->find("api tok/en"), std::string::npos) << *text;
  EXPECT_EQ(text->find("api+tok%2Fen"), std::string::npos) << *text;
  EXPECT_EQ(text->find("api%20tok%2Fen"), std::string::npos) << *text;
  // Shows that the panic line did arrive with its secrets replaced; the searches above would also
  // pass on an empty log.
  EXPECT_NE(text->find("panic serving …: what …"), std::string::npos) << *text;
  EXPECT_EQ(MaskLogSecrets("x window-tok3n y"), "x … y");
}

}  // namespace
}  // namespace quillmoor::base

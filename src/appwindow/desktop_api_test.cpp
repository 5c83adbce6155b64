#include "appwindow/desktop_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillmoor::appwindow {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A desktop without the libraries, or with a build of them that lacks a
// function, gets an error the window's caller reports before falling back to
// the browser; nothing is called through a missing entry.
TEST(LoadDesktopApi, SaysWhatIsMissing) {
  struct Case {
    const char* webkit;
    const char* gtk;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"libquillmoor-absent-webkit.so.9", kGtkLibrary, "libquillmoor-absent-webkit.so.9"},
      {"libc.so.6", "libquillmoor-absent-gtk.so.9", "libquillmoor-absent-gtk.so.9"},
      {"libc.so.6", "libc.so.6", "libc.so.6 lacks gtk_init_check"},
  };
  for (const auto& c : cases) {
    auto api = LoadDesktopApi(c.webkit, c.gtk);
    ASSERT_FALSE(api) << c.says;
    EXPECT_THAT(api.error().Text(), StartsWith("the window libraries could not be loaded: "));
    EXPECT_THAT(api.error().Text(), HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace quillmoor::appwindow

/*
 * Tests the embedded table through All and Find: its order, the types and first bytes of known
 * files, paths that must miss, and whether the page's own links resolve. The tests read the real
 * table, so a change to the front-end files can break them.
 */
#include "webui/webui.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmoor::webui {
namespace {

TEST(WebuiTest, TheTableIsSortedAndEveryFileHasBytesAndAType) {
  const auto files = All();
  // Stops here on a short table, as the loop below would pass on an empty one.
  ASSERT_GT(files.size(), 10u);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(std::string(files[i].path));
    EXPECT_FALSE(files[i].data.empty());
    EXPECT_FALSE(files[i].content_type.empty());
    EXPECT_NE(files[i].path.front(), '/');
    if (i > 0) {
      // Strictly less, so a path listed twice fails as well as one out of order; Find's binary
      // search needs this order.
      EXPECT_LT(files[i - 1].path, files[i].path);
    }
  }
}

TEST(WebuiTest, FindsTheFilesThePageLoadsByTheirAddresses) {
  struct Case {
    std::string_view path;
    std::string_view type;
    std::string_view starts;
  };
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8", "<!doctype html>"},
      {"assets/app.css", "text/css; charset=utf-8", ""},
      {"assets/app.js", "text/javascript; charset=utf-8", "// Quillmoor page script"},
      {"assets/xterm/xterm.js", "text/javascript; charset=utf-8", ""},
      {"assets/xterm/xterm.css", "text/css; charset=utf-8", ""},
      {"assets/xterm/addon-fit.js", "text/javascript; charset=utf-8", ""},
      {"assets/xterm/addon-search.js", "text/javascript; charset=utf-8", ""},
      {"assets/xterm/addon-webgl.js", "text/javascript; charset=utf-8", ""},
      {"assets/fonts/ibm-plex-sans-400.woff2", "font/woff2", "wOF2"},
      {"assets/fonts/jetbrains-mono-800.woff2", "font/woff2", "wOF2"},
      {"assets/icons/favicon.svg", "image/svg+xml", "<svg"},
      {"assets/icons/favicon-32.png", "image/png", "\x89PNG"},
      {"assets/icon-256.png", "image/png", "\x89PNG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    const File* f = Find(c.path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->path, c.path);
    EXPECT_EQ(f->content_type, c.type);
    EXPECT_TRUE(f->data.starts_with(c.starts));
  }
}

TEST(WebuiTest, UnknownAndNearMissPathsAreNotFound) {
  // "index.htm" sorts just before "index.html", so only Find's final comparison rejects it.
  for (std::string_view p : {"", "/index.html", "index.htm", "app.js", "assets/", "assets/app.js/",
                             "ASSETS/app.css", "assets/../index.html"}) {
    EXPECT_EQ(Find(p), nullptr) << p;
  }
}

TEST(WebuiTest, PageScriptIsOneScopeAndEveryLinkedAssetIsEmbedded) {
  const File* js = Find("assets/app.js");
  ASSERT_NE(js, nullptr);
  EXPECT_NE(js->data.find("(() => {\n'use strict';"), std::string_view::npos);
  EXPECT_TRUE(js->data.ends_with("})();\n"));

  // Every src= and href= of the page that points into assets/ must resolve.
  const File* page = Find("index.html");
  ASSERT_NE(page, nullptr);
  std::string_view html = page->data;
  int checked = 0;
  for (std::string_view attr : {"src=\"", "href=\""}) {
    for (size_t at = html.find(attr); at != std::string_view::npos; at = html.find(attr, at + 1)) {
      const size_t start = at + attr.size();
      // The value runs up to the next quote: src="assets/app.js" gives assets/app.js.
      const std::string_view ref = html.substr(start, html.find('"', start) - start);
      // Other links, such as page anchors or full addresses, are not looked up.
      if (!ref.starts_with("assets/")) continue;
      EXPECT_NE(Find(ref), nullptr) << ref;
      ++checked;
    }
  }
  // Keeps the test from passing because the search matched nothing.
  EXPECT_GE(checked, 10);
}

}  // namespace
}  // namespace quillmoor::webui

// The threads of a running instance, as the kernel lists them from inside:
// a fixed number (the pools of base/pools.h, the I/O threads, the loop, the
// timers) plus one per pane, however many windows are open.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "cmd/parts.h"
#include "net/ws_test_client.h"
#include "testsupport/temp_state.h"

namespace quillmoor::cmd {
namespace {

using namespace std::chrono_literals;

constexpr size_t kFixedThreads = 40;

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Whether the count settles at or below most: threads that end (a start's
// helpers) are let go of asynchronously.
bool settlesAtMost(size_t most) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (threadCount() > most) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Reads states from w until one lists n panes.
bool panesShown(net::WsTestClient& w, size_t n) {
  for (int i = 0; i < 200; ++i) {
    net::WsTestClient::Outcome out = net::WsTestClient::kOther;
    auto m = base::Parse(w.Read(nullptr, &out));
    if (out != net::WsTestClient::kOk) return false;
    if (!m || !m->is_object() || m->value("type", "") != "state") continue;
    if ((*m)["panes"].is_object() && (*m)["panes"].size() == n) return true;
  }
  return false;
}

TEST(InstanceThreads, AFixedNumberPlusOnePerPaneWhateverTheWindows) {
  testsupport::TempState state;
  const std::string project = state.root() + "/project";
  ASSERT_TRUE(base::MkdirAll(project, 0700).has_value());
  const char* had_shell = std::getenv("SHELL");
  const std::string old_shell = had_shell != nullptr ? had_shell : "";
  ::setenv("SHELL", "/bin/sh", 1);

  const size_t before = threadCount();
  {
    auto parts = NewInstanceParts();
    ASSERT_TRUE(parts->NewWorkspace(project).has_value());
    parts->FirstTab(true);
    ASSERT_TRUE(parts->NewServer().has_value());
    parts->InstallCallbacks();
    const std::string url = parts->BaseURL();
    const auto port = static_cast<uint16_t>(std::atoi(url.substr(url.rfind(':') + 1).c_str()));
    const std::string control = "/ws/control?t=" + parts->Token();

    net::WsTestClient first(port);
    ASSERT_EQ(first.Handshake(control), net::WsTestClient::kOk);
    ASSERT_TRUE(panesShown(first, 1));
    EXPECT_TRUE(settlesAtMost(before + kFixedThreads + 1)) << threadCount() - before;

    constexpr size_t kPanes = 5;
    for (size_t n = 2; n <= kPanes; ++n) {
      ASSERT_EQ(first.Write(R"({"cmd":"splitPane","dir":"v","kind":"shell"})"),
                net::WsTestClient::kOk);
      ASSERT_TRUE(panesShown(first, n));
    }
    std::vector<std::unique_ptr<net::WsTestClient>> windows;
    for (int i = 0; i < 10; ++i) {
      windows.push_back(std::make_unique<net::WsTestClient>(port));
      ASSERT_EQ(windows.back()->Handshake(control), net::WsTestClient::kOk);
      ASSERT_TRUE(panesShown(*windows.back(), kPanes));
    }
    EXPECT_TRUE(settlesAtMost(before + kFixedThreads + kPanes)) << threadCount() - before;

    windows.clear();
    (void)parts->CloseServer(std::chrono::steady_clock::now() + 10s);
    parts->CloseWorkspace();
  }
  if (had_shell != nullptr) {
    ::setenv("SHELL", old_shell.c_str(), 1);
  } else {
    ::unsetenv("SHELL");
  }
}

}  // namespace
}  // namespace quillmoor::cmd

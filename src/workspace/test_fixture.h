// For the workspace's tests only: a temporary state folder with a fixture
// agent catalog, fixture agent programs on a private PATH, and a workspace
// built on a temporary project.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/test_env.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/worker_pool.h"
#include "testsupport/temp_state.h"
#include "workspace/workspace.h"

namespace quillmoor::workspace::fixture {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

inline constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
inline constexpr char kApi[] = "http://127.0.0.1:9";
inline constexpr char kPayloads[] = "/work/shared/tools/claude-code-payloads/";

// The fixture agent: answers the settings writer's version probe, writes its
// arguments and environment where the test can read them, then stays up
// until the pane is closed.
inline constexpr char kAgentScript[] = R"sh(#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.0 (Claude Code)";
exit 0; fi
out="$FIXTURE_OUT/${QUILLMOOR_PANE:-nopane}"
for a in "$@";
do printf '%s\n' "$a"; done > "$out.argv.tmp" && mv "$out.argv.tmp" "$out.argv"
env > "$out.env.tmp" && mv "$out.env.tmp" "$out.env"
exec sleep 600
)sh";

// An agent that reports its lifecycle the way Claude Code's hook command
// does: every body queued for it is posted to the local agent API named in
// its environment, with its own pane id, launch token and API token filled
// in, and the answer is written beside it.
inline constexpr char kTalkerScript[] = R"sh(#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.0 (Claude Code)"; exit 0; fi
q="$FIXTURE_OUT/$QUILLMOOR_PANE.q"
mkdir -p "$q.tmp" && mv "$q.tmp" "$q"
while :; do
  for f in "$q"/*.json; do
    [ -e "$f" ] || continue
    sed -e "s/@PANE@/$QUILLMOOR_PANE/g" -e "s/@LAUNCH@/$QUILLMOOR_LAUNCH/g" \
        -e "s/@TOKEN@/$QUILLMOOR_TOKEN/g" "$f" |
      curl -s -w '\n%{http_code}' --data-binary @- "$QUILLMOOR_API/hook" > "$f.tmp"
    mv "$f.tmp" "${f%.json}.out"
    rm -f "$f"
  done
  sleep 0.05
done
)sh";

inline constexpr char kAgentsJSON[] = R"({
  "defaults": {"agent": "fixture"},
  "agents": [
    {"id": "fixture", "name": "Fixture", "exe": "fakeagent", "defaultModel": "m1",
     "env": ["FIXTURE_FLAG=1"],
     "caps": {"hooks": true, "resume": true},
     "args": [{"args": [{"value": "--session-id"}, {"value": "{{session}}"}], "if": "session"},
              {"args": [{"value": "--settings"}, {"value": "{{settings}}"}], "if": "settings"},
              {"args": [{"value": "--model"}, {"value": "{{model}}"}], "if": "model"},
              {"value": "{{prompt}}", "if": "prompt"}],
     "resumeArgs": [{"args": [{"value": "--resume"}, {"value": "{{session}}"}], "if": "session"},
                    {"args": [{"value": "--model"}, {"value": "{{model}}"}], "if": "model"}]},
    {"id": "talker", "name": "Talker", "exe": "faketalker", "caps": {"hooks": true},
     "args": [{"args": [{"value": "--settings"}, {"value": "{{settings}}"}], "if": "settings"}]},
    {"id": "ghost", "name": "Ghost", "exe": "ghostcli", "install": "see ghost.example"}
  ]
})";

inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

inline std::map<std::string, std::string> readEnv(const std::string& path) {
  std::map<std::string, std::string> env;
  for (const auto& l : readLines(path)) {
    auto eq = l.find('=');
    if (eq != std::string::npos) env[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return env;
}

// One of Claude Code's recorded hook inputs, and the event it was recorded for.
inline std::string payload(const std::string& file) {
  std::ifstream in(std::string(kPayloads) + file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline std::string eventName(const std::string& file) { return file.substr(0, file.find('.')); }

// Waits for a file the pane's program writes. Bounded so that a program that
// never starts fails the test instead of hanging it.
inline bool waitForFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = state_.root() + "/bin";
    out_ = state_.root() + "/out";
    project_ = state_.root() + "/project";
    for (const auto& d : {bin_, out_, project_, state_.StateDir()}) {
      ASSERT_TRUE(base::MkdirAll(d, 0700).has_value());
    }
    ASSERT_TRUE(base::WriteFile(bin_ + "/fakeagent", kAgentScript, 0755).has_value());
    ASSERT_TRUE(base::WriteFile(bin_ + "/fakeshell", kAgentScript, 0755).has_value());
    ASSERT_TRUE(base::WriteFile(bin_ + "/faketalker", kTalkerScript, 0755).has_value());
    writeAgents(kAgentsJSON);
    path_ = std::make_unique<agent::ScopedEnv>("PATH", (bin_ + ":" + base::Getenv("PATH")).c_str());
    shell_ = std::make_unique<agent::ScopedEnv>("SHELL", (bin_ + "/fakeshell").c_str());
    fixture_out_ = std::make_unique<agent::ScopedEnv>("FIXTURE_OUT", out_.c_str());
    claudecode_ = std::make_unique<agent::ScopedEnv>("CLAUDECODE", "1");
  }

  void TearDown() override {
    if (ws_) ws_->Close();
    ws_.reset();
  }

  void writeAgents(const std::string& json) {
    ASSERT_TRUE(base::WriteFile(state_.StateDir() + "/agents.json", json, 0600).has_value());
  }

  Workspace& make(Options o = {}) {
    o.root = project_;
    if (o.self.empty()) o.self = "/usr/bin/true";
    if (!o.post) o.post = [](std::function<void()> fn) { fn(); };
    if (with_api_) o.api = {kApi, kToken};
    o.wake = [this] { ++wakes_; };
    auto w = Workspace::New(std::move(o));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Text());
    ws_ = std::move(*w);
    return *ws_;
  }

  // Runs the workspace's background jobs on a worker pool, as the instance
  // does, instead of in place.
  void onWorkers(Options& o) {
    if (!workers_)
      workers_ =
          std::make_unique<base::WorkerPool>(base::WorkerPool::Options{.threads = 4, .queue = 256});
    o.background = [w = workers_.get()](std::function<void()> fn) {
      return w->Submit(std::move(fn), "running a workspace job in a test");
    };
  }

  Workspace::PaneRef newPane(session::Kind kind, const std::string& agent = "") {
    Tab* t = ws_->NewTabWith(kind, agent, "", "", "");
    return ws_->Pane(t->Focus);
  }

  std::string file(const Workspace::PaneRef& p, const std::string& what) {
    return out_ + "/" + p->ID + "." + what;
  }

  // The program's argument and environment files of the pane's current start.
  std::map<std::string, std::string> envOf(const Workspace::PaneRef& p) {
    EXPECT_TRUE(waitForFile(file(p, "env")));
    return readEnv(file(p, "env"));
  }

  testsupport::TempState state_;
  std::string bin_, out_, project_;
  std::unique_ptr<agent::ScopedEnv> path_, shell_, fixture_out_, claudecode_;
  std::unique_ptr<base::WorkerPool> workers_;  // outlives the workspace
  std::unique_ptr<Workspace> ws_;
  std::atomic<int> wakes_{0};
  bool with_api_ = true;
};

}  // namespace quillmoor::workspace::fixture

// What the protocol client's tests share: a handler that records what the
// agent sent and answers permission requests as a test says, and the ways to
// start the two kinds of peer (the scripted agent written with the protocol's
// SDK, and a raw peer of a few lines of Python for what a conforming agent
// never sends).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "acp/client.h"
#include "base/lookpath.h"

namespace quillmoor::acp::testpeer {

// Long enough for a loaded build machine; a wait that reaches it fails.
inline constexpr std::chrono::seconds kPatience(90);

class Recorder : public Handler {
 public:
  std::function<std::string(std::stop_token, const PermissionRequest&)> on_permission;
  std::function<void(const acp::Update&)> on_update;

  std::string Permission(std::stop_token withdrawn, const PermissionRequest& req) override {
    {
      std::lock_guard lk(mu_);
      ++asking_;
      asked_.push_back(req);
    }
    cv_.notify_all();
    std::string answer = on_permission ? on_permission(withdrawn, req) : "";
    {
      std::lock_guard lk(mu_);
      --asking_;
    }
    cv_.notify_all();
    return answer;
  }
  void Update(const acp::Update& u) override {
    if (on_update) on_update(u);
    {
      std::lock_guard lk(mu_);
      updates_.push_back(u);
    }
    cv_.notify_all();
  }
  // Waits until pred (called under the lock) holds; false at kPatience.
  bool WaitUntil(const std::function<bool()>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, pred);
  }
  int asking() const {
    std::lock_guard lk(mu_);
    return asking_;
  }
  std::vector<acp::Update> updates() const {
    std::lock_guard lk(mu_);
    return updates_;
  }
  std::vector<PermissionRequest> asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }
  // The texts of the agent's message chunks, in order.
  std::vector<std::string> said() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& u : updates_) {
      if (u.Kind == "agent_message_chunk" && u.Content) out.push_back(u.Content->Text);
    }
    return out;
  }
  // For predicates given to WaitUntil, which run under the lock.
  int askingLocked() const { return asking_; }
  size_t updateCountLocked() const { return updates_.size(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int asking_ = 0;
  std::vector<PermissionRequest> asked_;
  std::vector<acp::Update> updates_;
};

inline std::string program(const char* name) {
  auto p = base::LookPath(name);
  EXPECT_TRUE(p.has_value()) << name << " is installed by scripts/deps";
  return p ? *p : std::string();
}

// The scripted agent of tests/acp/agent.mjs, playing scenario; journal is
// the folder the session-keeping scenarios keep their sessions in.
inline Config sdkAgent(const std::string& scenario, std::shared_ptr<Handler> handler,
                       const std::string& journal = "") {
  Config c;
  c.Path = program("node");
  c.Args = {std::string(QM_ACP_PEERS) + "/agent.mjs", scenario};
  if (!journal.empty()) c.Args.push_back(journal);
  c.Handler = std::move(handler);
  return c;
}

// A raw peer: a Python program given as text, unbuffered.
inline Config rawPeer(const std::string& script, std::shared_ptr<Handler> handler) {
  Config c;
  c.Path = program("python3");
  c.Args = {"-u", "-c", script};
  c.Handler = std::move(handler);
  return c;
}

// A thread-safe list of texts (tap lines, standard-error lines, protocol
// errors) with a wait for a condition on it.
class Lines {
 public:
  void Add(std::string_view s) {
    {
      std::lock_guard lk(mu_);
      lines_.emplace_back(s);
    }
    cv_.notify_all();
  }
  std::vector<std::string> Get() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return pred(lines_); });
  }
  bool WaitFor(const std::string& needle) {
    return WaitUntil([&](const std::vector<std::string>& ls) {
      for (const auto& l : ls) {
        if (l.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace quillmoor::acp::testpeer

// What the control connection's tests share: a socket double, a model the
// state reads, a loop and hub wired as the window server wires them, and the
// commands the tests send.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "server/control.h"
#include "server/loop.h"
#include "server/snapshot.h"
#include "testsupport/temp_state.h"

namespace quillmoor::server::testing {

using namespace std::chrono_literals;

// A socket double for the writer's rules: records what the hub writes and can
// pretend that the peer stopped reading.
class FakeWs : public net::WebSocket {
 public:
  void Start(std::function<void(std::string_view, bool)> on_message,
             std::function<void(int, std::string)> on_close) override {
    std::lock_guard lk(mu_);
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
  }
  void SendText(std::string data) override {
    std::lock_guard lk(mu_);
    sent_.push_back(std::move(data));
    cv_.notify_all();
  }
  void SendBinary(std::string) override {}
  // A stuck peer holds the write's completion until it reads again.
  void Send(bool, std::string data, std::function<void(bool)> done) override {
    bool ok = false;
    {
      std::lock_guard lk(mu_);
      sent_.push_back(std::move(data));
      cv_.notify_all();
      if (stuck_) {
        held_.push_back(std::move(done));
        return;
      }
      ok = !dropped_;  // read under the lock: the hub may drop the socket meanwhile
    }
    if (done) done(ok);
  }
  void PauseReading() override {
    std::lock_guard lk(mu_);
    paused_ = true;
  }
  void ResumeReading() override {
    std::lock_guard lk(mu_);
    paused_ = false;
  }
  bool Paused() {
    std::lock_guard lk(mu_);
    return paused_;
  }
  size_t Queued() const override {
    std::lock_guard lk(mu_);
    return held_.size();
  }
  void Ping() override {}
  void Close(uint16_t, std::string) override { Drop(); }
  void Drop() override {
    std::lock_guard lk(mu_);
    dropped_ = true;
    cv_.notify_all();
  }

  void SetStuck(bool stuck) {
    std::vector<std::function<void(bool)>> held;
    {
      std::lock_guard lk(mu_);
      stuck_ = stuck;
      if (!stuck) held.swap(held_);
    }
    for (auto& d : held) {
      if (d) d(true);
    }
  }
  void Peer(const std::string& frame) {
    std::function<void(std::string_view, bool)> f;
    {
      std::lock_guard lk(mu_);
      f = on_message_;
    }
    f(frame, false);
  }
  void PeerJson(const base::Json& cmd) { Peer(base::MarshalCompact(cmd)); }
  // The index-th frame written, waiting for it.
  std::string Frame(size_t index) {
    std::unique_lock lk(mu_);
    bool ok = cv_.wait_for(lk, 20s, [&] { return sent_.size() > index; });
    return ok ? sent_[index] : std::string("<no frame>");
  }
  // The next frame written that match accepts, waiting for it; frames passed
  // over are not looked at again. Null when none comes within a minute.
  base::Json Next(const std::function<bool(const base::Json&)>& match) {
    std::unique_lock lk(mu_);
    base::Json found;
    cv_.wait_for(lk, 60s, [&] {
      for (; read_ < sent_.size(); ++read_) {
        auto v = base::Parse(sent_[read_]);
        if (v && v->is_object() && match(*v)) {
          found = *v;
          ++read_;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The next frame of one of the types.
  base::Json Next(const std::set<std::string>& types) {
    return Next([&](const base::Json& v) { return types.contains(v.value("type", "")); });
  }
  bool Dropped() {
    std::lock_guard lk(mu_);
    return dropped_;
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return sent_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::function<void(std::string_view, bool)> on_message_;
  std::function<void(int, std::string)> on_close_;
  std::vector<std::string> sent_;
  std::vector<std::function<void(bool)>> held_;
  size_t read_ = 0;
  bool stuck_ = false;
  bool paused_ = false;
  bool dropped_ = false;
};

inline std::string typeOf(const std::string& frame) { return MessageType(frame); }

inline base::Json parse(const std::string& frame) {
  auto v = base::Parse(frame);
  return v ? *v : base::Json();
}

// Commands the tests send, for a test's hub to add (the fixture's hub has
// them).
inline std::vector<CommandEntry> TestCommands() {
  return {
      {.name = "testEcho",
       .runs = Runs::kReader,
       .relay = relay::kFullDevices,
       .handler =
           [](CommandContext& ctx, const Command& c) {
             base::Json m = base::Json::object();
             m["type"] = "hello";  // a type every window may receive
             m["echo"] = c.text;
             ctx.hub.Send(*ctx.window, base::MarshalCompact(m));
           }},
      {.name = "testThrowOnLoop",
       .runs = Runs::kLoop,
       .relay = relay::kFullDevices,
       .handler = [](CommandContext&, const Command&) { throw std::runtime_error("boom"); }},
      {.name = "testThrowOnReader",
       .runs = Runs::kReader,
       .relay = relay::kFullDevices,
       .handler = [](CommandContext&, const Command&) { throw std::runtime_error("bang"); }},
      {.name = "testAThirtyCharacterLongCommand",
       .runs = Runs::kReader,
       .relay = relay::kFullDevices,
       .handler = [](CommandContext&, const Command&) { throw std::runtime_error("cut"); }},
      {.name = "testChange",
       .runs = Runs::kLoop,
       .relay = relay::kFullDevices,
       .handler = [](CommandContext& ctx, const Command&) { ctx.hub.MarkAsked(); }},
  };
}

// A model the snapshot reads: a root text changed on the loop.
struct RootModel {
  std::mutex mu;
  std::string root = "/start";
  int builds = 0;
  std::condition_variable cv;

  std::shared_ptr<const StateMsg> Snapshot() {
    std::lock_guard lk(mu);
    auto m = std::make_shared<StateMsg>();
    m->root = root;
    ++builds;
    cv.notify_all();
    return m;
  }
  void Set(std::string r) {
    std::lock_guard lk(mu);
    root = std::move(r);
  }
  void WaitBuilds(int n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 20s, [&] { return builds >= n; });
  }
  int Builds() {
    std::lock_guard lk(mu);
    return builds;
  }
};

// The hub hooks of a test that drives a window server's commands: windows are
// greeted with a bare hello, have full access, and frames go out unscrubbed.
inline ControlHooks PlainHooks(const std::string& log_dir) {
  ControlHooks h;
  h.hello = [](ControlClient&) { return std::string(R"({"type":"hello"})"); };
  h.access_of = [](const std::string&) { return DeviceAccess{"full", false}; };
  h.scrub = [](const ControlClient&, std::string_view, std::string frame) {
    return std::optional<std::string>(std::move(frame));
  };
  h.log_dir = log_dir;
  h.print = [](std::string_view) {};
  return h;
}

struct Fixture {
  testsupport::TempState temp;
  RootModel model;
  std::vector<std::string> printed;
  std::mutex print_mu;
  std::unique_ptr<Loop> loop;
  std::unique_ptr<ControlHub> hub;
  ControlHooks made_with;

  // with_state false: windows are greeted without a state.
  explicit Fixture(ControlHooks hooks = {}, bool with_state = true) {
    loop = std::make_unique<Loop>([this](std::string_view label, std::string_view what) {
      hub->ReportPanic(nullptr, label, what);
    });
    hooks.hello = [](ControlClient&) { return std::string(R"({"type":"hello"})"); };
    if (with_state) hooks.snapshot = [this] { return model.Snapshot(); };
    if (hooks.log_dir.empty()) hooks.log_dir = temp.root();
    hooks.print = [this](std::string_view s) {
      std::lock_guard lk(print_mu);
      printed.emplace_back(s);
    };
    made_with = hooks;
    hub = std::make_unique<ControlHub>(*loop, std::move(hooks));
    hub->AddCommands(TestCommands());
  }
  // A hub's table is built once: a test that installs commands again gets a
  // new hub, made as the first was, its windows gone with the old one.
  void NewHub() {
    hub->Close();
    hub = std::make_unique<ControlHub>(*loop, made_with);
    hub->AddCommands(TestCommands());
  }
  ~Fixture() {
    loop->Close();
    loop->Wait();
    hub->Close();
  }
  std::shared_ptr<FakeWs> Connect(WindowInfo info = {}) {
    auto ws = std::make_shared<FakeWs>();
    net::Request req;
    hub->Accept(ws, req, info);
    return ws;
  }
  std::shared_ptr<ControlClient> Client(size_t i = 0) {
    auto list = hub->ListClients(false);
    return i < list.size() ? list[i] : nullptr;
  }
  std::string ErrorLog() {
    std::ifstream in(temp.root() + "/error.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

}  // namespace quillmoor::server::testing

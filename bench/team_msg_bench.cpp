// One agent's message to another through a running instance's agent API (the
// request `quillmoor msg` makes), with 100 and 2,000 messages already stored,
// paired with a minimal loopback HTTP server answering the same request with
// the same bytes: the floor of a loopback request and its answer. The pairs
// alternate their order; the median ratio and its range are reported. A
// message the case sent is read by its receiver between the pairs, so that
// the receiving inbox never fills.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "harness.h"
#include "hooks/team_client.h"
#include "paired.h"
#include "team/messages.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace base = quillmoor::base;
namespace hooks = quillmoor::hooks;
namespace team = quillmoor::team;

// A stand-in agent that writes its pane's variables where the benchmark
// reads them, then waits.
struct Tools {
  std::string dir = "/tmp/qmbench-msg.XXXXXX";
  bool Make() {
    if (::mkdtemp(dir.data()) == nullptr) return false;
    return base::WriteFile(dir + "/claude",
                           "#!/bin/sh\n[ \"$1\" = --version ] && echo '2.1.0 (Claude Code)' && "
                           "exit 0\nenv | grep '^QUILLMOOR_' > \"" +
                               dir + "/$QUILLMOOR_PANE.env.tmp\"\nmv \"" + dir +
                               "/$QUILLMOOR_PANE.env.tmp\" \"" + dir +
                               "/$QUILLMOOR_PANE.env\"\nexec sleep 100000\n",
                           0755)
        .has_value();
  }
  ~Tools() { (void)base::RemoveAll(dir); }
};

// The pane callers whose variables the stand-in wrote, by pane id.
std::map<std::string, hooks::Caller> Callers(const std::string& dir) {
  std::map<std::string, hooks::Caller> out;
  auto names = base::ReadDirNames(dir);
  if (!names) return out;
  for (const auto& n : *names) {
    if (!base::HasSuffix(n, ".env")) continue;
    auto text = base::ReadFile(dir + "/" + n);
    if (!text) continue;
    hooks::Caller c;
    for (const auto& line : base::Split(*text, "\n")) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string k = std::string(line.substr(0, eq)), v = std::string(line.substr(eq + 1));
      if (k == "QUILLMOOR_API") c.api = v;
      if (k == "QUILLMOOR_TOKEN") c.token = v;
      if (k == "QUILLMOOR_PANE") c.pane = v;
      if (k == "QUILLMOOR_LAUNCH") c.launch = v;
    }
    if (!c.pane.empty()) out[c.pane] = c;
  }
  return out;
}

// messages.json holding n messages in inboxes of panes that are not open
// (100 to an inbox, the most one holds), sent now.
std::string Stored(int n) {
  team::Store s;
  for (int i = 0; i < n; ++i) {
    team::Sender from;
    from.Pane = "stored-from";
    from.Name = "stored";
    (void)s.Send(from, "stored-" + std::to_string(i / 100),
                 "a message kept from earlier, about as long as most: " + std::to_string(i));
  }
  return s.Snapshot().value_or("");
}

// A loopback HTTP server that answers every request, whatever it asks, with
// one fixed JSON body and closes the connection: the least an answer costs.
class Floor {
 public:
  explicit Floor(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Floor() {
    stop_ = true;
    if (port_ != 0) {
      // Wakes the accept with a connection of its own.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port_);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::close(c);
    }
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ != 0; }

 private:
  void serve() {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                               body_;
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      size_t want = std::string::npos;
      while (req.size() < want) {
        ssize_t r = ::read(c, buf, sizeof buf);
        if (r <= 0) break;
        req.append(buf, static_cast<size_t>(r));
        if (want == std::string::npos) {
          auto end = req.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          auto cl = base::ToLowerASCII(req.substr(0, end)).find("content-length:");
          want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 15)));
        }
      }
      if (!stop_) (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }
  std::string body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double msSince(SteadyClock::time_point t) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t).count();
}

void BM_MsgAgainstMinimalServer(benchmark::State& state) {
  const int stored = static_cast<int>(state.range(0));
  Tools tools;
  if (!tools.Make()) return state.SkipWithError("no tools folder");
  bench::Instance inst;
  inst.path_prefix = tools.dir;
  struct Stop {
    bench::Instance& i;
    ~Stop() { i.Stop(); }
  } stop{inst};
  // The stored messages are in the state folder before the instance starts.
  inst.before_start = [stored](const std::string& dir) {
    return base::MkdirAll(dir + "/config/quillmoor", 0700).has_value() &&
           base::WriteFile(dir + "/config/quillmoor/messages.json", Stored(stored), 0600)
               .has_value();
  };
  if (!inst.Start()) return state.SkipWithError("the instance did not start");
  auto win = inst.Window();
  if (!win) return state.SkipWithError("no window");
  for (int i = 0; i < 2; ++i) {
    if (!win->Send(R"({"cmd":"splitPane","dir":"v","kind":"agent"})", false)) {
      return state.SkipWithError("split failed");
    }
  }
  std::map<std::string, hooks::Caller> callers;
  for (auto until = SteadyClock::now() + 30s; SteadyClock::now() < until;) {
    if ((callers = Callers(tools.dir)).size() >= 2) break;
    (void)win->Read(100ms);  // the states as they come, while waiting
  }
  if (callers.size() < 2) return state.SkipWithError("the agent panes did not start");
  hooks::Caller from = callers.begin()->second;
  hooks::Caller to = std::next(callers.begin())->second;

  const std::string text = "please look at the failing test in the parser when you can";
  auto first = hooks::Msg(from, to.pane, text);
  if (!first) {
    const std::string why = "msg: " + first.error().Text();
    return state.SkipWithError(why.c_str());
  }
  Floor floor(*first);
  if (!floor.ok()) return state.SkipWithError("no floor server");
  hooks::Caller floorCaller = from;
  floorCaller.api = floor.URL();

  // Reads what the receiver has unread, untimed, so its inbox never fills.
  auto readAll = [&to]() -> bool {
    auto list = hooks::Inbox(to, false);
    if (!list) return false;
    auto v = base::Parse(*list);
    if (!v || !v->is_object()) return false;
    for (const auto& m : (*v)["messages"]) {
      if (!hooks::ReadMessage(to, m.value("id", int64_t{0}))) return false;
    }
    return true;
  };
  if (!readAll()) return state.SkipWithError("inbox read failed");

  bench::Paired pairs;
  bool floorFirst = false;
  for (auto _ : state) {
    double c = 0, f = 0;
    auto runCase = [&] {
      auto t = SteadyClock::now();
      bool ok = hooks::Msg(from, to.pane, text).has_value();
      c = msSince(t);
      return ok;
    };
    auto runFloor = [&] {
      auto t = SteadyClock::now();
      bool ok = hooks::Msg(floorCaller, to.pane, text).has_value();
      f = msSince(t);
      return ok;
    };
    bool ok = floorFirst ? (runFloor() && runCase()) : (runCase() && runFloor());
    floorFirst = !floorFirst;
    if (!ok) return state.SkipWithError("a request failed");
    pairs.Add(c, f);
    state.PauseTiming();
    ok = readAll();
    state.ResumeTiming();
    if (!ok) return state.SkipWithError("inbox read failed");
  }
  pairs.Report(state);
  state.counters["stored"] = stored;
}
BENCHMARK(BM_MsgAgainstMinimalServer)
    ->Arg(100)
    ->Arg(2000)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

/*
 * Hands addresses and files to the desktop by running its command-line programs. OpenDefault
 * starts xdg-open and leaves the child to a process-wide collector. RevealFile instead runs each
 * program to its end, first a D-Bus call to the file manager with the address from FileURL, then
 * xdg-open on the containing folder.
 */
#include <fcntl.h>
#include <sys/wait.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "appwindow/window.h"
#include "base/lookpath.h"
#include "base/text.h"
#include "base/utf8.h"
#include "proctree/process.h"

namespace quillmoor::appwindow {

namespace {

// Collects programs started without waiting for them, so none is left a
// zombie. Each child has a task that waits for it; the tasks stop (leaving
// the child to the system) when the program ends.
class Collector {
 public:
  void Adopt(proctree::Process p) {
    std::lock_guard lk(mu_);
    // Tasks whose program has ended are joined here, so a long run that
    // opens many links keeps none of them.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // The flag is the task's last action, so the join returns almost at once and the lock is not
      // held for a program still running.
      if (it->second->load()) {
        it->first.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    // Shared by the list entry and the task, so the flag lives as long as either uses it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.emplace_back(std::jthread([proc = std::move(p), done](std::stop_token stop) mutable {
                          while (!stop.stop_requested()) {
                            // Waiting in slices of 200 ms lets the task notice a stop request
                            // between them; one unbounded wait would hold up the end of the
                            // program until the child exits.
                            if (proc.WaitFor(std::chrono::milliseconds(200))) break;
                          }
                          done->store(true);
                        }),
                        done);
  }

 private:
  std::mutex mu_;
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> tasks_;
};

Collector& collector() {
  // Destroyed at normal exit, when each jthread is asked to stop and then joined.
  static Collector c;
  return c;
}

proctree::Command quiet(std::string path, std::vector<std::string> args) {
  return proctree::Command{.path = std::move(path), .args = std::move(args)};
}

// The bytes FileURL copies unchanged. Comma and percent are left out, so they become %2C and %25,
// as does every byte above ASCII in its own hex form.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == '/' ||
         c == ':' || c == ';' || c == '=' || c == '@';
}

}  // namespace

base::Status OpenDefault(const std::string& address) {
  auto exe = base::LookPath("xdg-open");
  if (!exe) return base::Unexpected(base::Errorf("start xdg-open: {}", exe.error()));
  // The first argument is the program's own name, by the argv convention.
  auto p = proctree::Spawn(quiet(*exe, {"xdg-open", address}));
  if (!p) return base::Unexpected(base::Errorf("start xdg-open: {}", p.error()));
  collector().Adopt(std::move(*p));
  return {};
}

bool OpensOutside(std::string_view address) {
  auto scheme = [&](std::string_view s) {
    return address.size() > s.size() && base::utf8::EqualFold(address.substr(0, s.size()), s);
  };
  return scheme("http://") || scheme("https://");
}

std::string FileURL(std::string_view path) {
  std::string out = "file://";
  // Unsigned, so that a byte such as 0xC3 prints as %C3 and not as a negative number.
  for (unsigned char c : path) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::Status RevealFile(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return base::Unexpected(base::Errorf("{} is not an absolute path", base::Quote(path)));
  }
  // The length 3 is needed because the literal starts with a NUL, which would otherwise end the
  // view at once.
  if (path[0] == '-' || path.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return base::Unexpected(base::Errorf("{} is not a path that can be shown", base::Quote(path)));
  }
  // Each failed attempt overwrites this, so the error returned at the end describes the last
  // program tried, xdg-open.
  std::string last_error;
  auto attempt = [&](const char* name, std::vector<std::string> args) {
    auto exe = base::LookPath(name);
    if (!exe) {
      last_error = fmt::format("start {}: {}", name, exe.error().Text());
      return false;
    }
    auto r = proctree::Output(quiet(*exe, std::move(args)), std::chrono::seconds(5),
                              std::chrono::seconds(1));
    if (r.Success()) return true;
    // The exit status is only read for a program that started and finished in time.
    if (!r.started) {
      last_error = fmt::format("start {}", name);
    } else if (r.timed_out) {
      last_error = fmt::format("{} did not answer within 5s", name);
    } else {
      last_error = fmt::format("{}: {}", name, proctree::ExitText(r.wait_status));
    }
    return false;
  };
  std::string url = FileURL(path);
  std::string commas;
  // dbus-send splits array values at commas, so a raw one would turn a single file into two.
  for (char c : url) commas += c == ',' ? std::string("%2C") : std::string(1, c);
  // With --print-reply dbus-send waits for the answer, so a missing file manager shows up as a
  // failure and leads to the fallback.
  if (attempt("dbus-send",
              {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
               "--type=method_call", "/org/freedesktop/FileManager1",
               "org.freedesktop.FileManager1.ShowItems", "array:string:" + commas, "string:"})) {
    return {};
  }
  // The path starts with a slash, so rfind always finds one. "/home/a/n.md" gives "/home/a";
  // "/n.md" gives an empty string, which the next line turns into the root.
  std::string parent = path.substr(0, path.rfind('/'));
  if (parent.empty()) parent = "/";
  if (attempt("xdg-open", {"xdg-open", parent})) return {};
  return base::Unexpected(base::Error::New(last_error));
}

}  // namespace quillmoor::appwindow

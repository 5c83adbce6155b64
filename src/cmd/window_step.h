// The instance's window step: the native window on a one-time link, the
// default browser when no window can be made, and the serving lines that tell
// a user of a headless or detached instance where to point a browser.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "appwindow/window.h"
#include "base/clock.h"
#include "base/error.h"
#include "cmd/entry.h"

namespace quillmoor::cmd {

struct WindowConfig {
  std::string name;         // "Quillmoor", also the window's title
  std::string description;  // "Runs your coding agents on hardware you control."
  std::string icon;         // the embedded icon's bytes; empty when the build has none
};
WindowConfig windowConfig();

// What the window step needs of the window server.
struct ServingView {
  std::function<std::string()> url;         // the token address, "http://.../?t=..."
  std::function<std::string()> window_url;  // a fresh one-time link
  std::function<int()> local_clients;       // connected windows not through the relay
  std::function<bool()> detached;
  // Installs what runs each time the last local window goes away.
  std::function<void(std::function<void()>)> on_last_client_gone;
};

// The last-window rule: each time the last local window goes, a timer waits
// 3 s and begins the quit unless a window came back or the server detached.
// A later going restarts the wait: one timer, however many reloads.
class LastWindowRule {
 public:
  LastWindowRule(ServingView view, std::function<void()> quit,
                 base::Clock& clock = base::RealClock())
      : view_(std::move(view)), quit_(std::move(quit)), clock_(clock) {}
  ~LastWindowRule();
  void Fire();

 private:
  ServingView view_;
  std::function<void()> quit_;
  base::Clock& clock_;
  std::mutex mu_;
  std::unique_ptr<base::Timer> timer_;
  bool closing_ = false;
};

// The window step of the start-up. With -no-window or -detach it prints the
// serving lines and answers no window; otherwise it opens the native window
// (installing the last-window rule in rule; the server holds it weakly, so
// dropping rule ends it) or falls back to the browser and
// the serving lines.
std::unique_ptr<appwindow::Window> ShowWindow(bool recorded, const ServingView& view,
                                              const Options& opts,
                                              std::shared_ptr<LastWindowRule>& rule,
                                              std::function<void()> quit);

void PrintServing(bool recorded, const std::string& address, const Options& opts);
// "quillmoor: the window did not open: ..." on standard error and in error.log.
void NoteWindowFailed(const base::Error& err);

// For a joining start: opens the window on link and runs it until it ends.
// second is false when the window could not be opened (first is then why).
std::pair<base::Status, bool> RunJoinWindow(const std::string& link);
base::Status OpenBrowser(const std::string& link);

}  // namespace quillmoor::cmd

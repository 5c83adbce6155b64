/*
 * Puts the running program in front of the user: in its own window if one opens, otherwise in the
 * default browser, and failing that as an address to open by hand. ShowWindow also sets up a
 * LastWindowRule, which quits the program when no client has come back within a short grace time.
 * RunJoinWindow opens a window on a given link without such a rule.
 */
#include "cmd/window_step.h"

#include <cstdio>

#include "base/fs.h"
#include "cmd/failure.h"
#include "webui/webui.h"

namespace quillmoor::cmd {

namespace {

// Leaves a client time to come back, as a page does when it is reloaded.
constexpr auto kLastWindowGrace = std::chrono::seconds(3);

}  // namespace

WindowConfig windowConfig() {
  WindowConfig c{.name = "Quillmoor",
                 .description = "Runs your coding agents on hardware you control.",
                 .icon = {}};
  // The first icon found is used. If neither is there, the icon stays empty.
  for (const char* p : {"assets/icon-256.png", "assets/icons/favicon-256.png"}) {
    if (const webui::File* f = webui::Find(p)) {
      c.icon = std::string(f->data);
      break;
    }
  }
  return c;
}

// closing_ is set under the same lock Fire takes, so a late Fire starts no new timer. The old one
// is moved out and destroyed after the lock is released, so a wait for its check does not hold up
// Fire.
LastWindowRule::~LastWindowRule() {
  std::unique_ptr<base::Timer> timer;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    timer = std::move(timer_);
  }
  // Destroying the timer cancels it, or waits for a check under way.
}

// Starts the grace time afresh. If the last client goes at 0 s and again at 2 s, the check runs at
// 5 s, not at 3 s.
void LastWindowRule::Fire() {
  std::unique_ptr<base::Timer> earlier;  // let go outside the lock
  std::lock_guard lk(mu_);
  if (closing_) return;
  earlier = std::move(timer_);
  timer_ = base::AfterFunc(clock_, kLastWindowGrace, [this] {
    // Looks at the state when the grace time ends: a client that is back, or a detached program,
    // means it keeps running.
    if (view_.local_clients() > 0 || view_.detached()) return;
    quit_();
  });
}

void PrintServing(bool recorded, const std::string& address, const Options& opts) {
  std::string s = "quillmoor serving at:\n  " + address + "\n";
  // Tested first, so a separate instance gets this text even when it is detached, since `quillmoor
  // -quit` would not reach it.
  if (!recorded) {
    s += "This is a separate instance (-solo): `quillmoor` and `quillmoor -quit` reach the one "
         "already running, not this one.\n"
         "To stop this one, open the address above and choose Quit in the command palette "
         "(Ctrl+Shift+K).\n";
  } else if (opts.detach) {
    s += "Running detached. Attach with `quillmoor`, stop with `quillmoor -quit`.\n";
  } else {
    s += "Press Ctrl+C, or run `quillmoor -quit`, to stop.\n";
  }
  Print(s);
}

void NoteWindowFailed(const base::Error& err) {
  std::string text = "the window did not open: " + err.Text() +
                     "\nRun `quillmoor -no-window` and open the address it prints instead.";
  Say(text);
  LogError(text);
}

// Without any display a browser has nowhere to show the page either, and
// saying it was opened would send the user looking for a window that never
// comes; the caller then tells where to point a browser instead.
base::Status OpenBrowser(const std::string& link) {
  if (base::Getenv("DISPLAY").empty() && base::Getenv("WAYLAND_DISPLAY").empty()) {
    return base::Unexpected(base::Error::New("there is no display for a browser to open on"));
  }
  return appwindow::OpenDefault(link);
}

// Returns null when there is no window to run, and the address has then been printed. The rule is
// set only if a window opened, and the caller has to keep it for as long as it should act.
std::unique_ptr<appwindow::Window> ShowWindow(bool recorded, const ServingView& view,
                                              const Options& opts,
                                              std::shared_ptr<LastWindowRule>& rule,
                                              std::function<void()> quit) {
  if (opts.noWindow || opts.detach) {
    PrintServing(recorded, view.url(), opts);
    return nullptr;
  }
  WindowConfig cfg = windowConfig();
  auto w = appwindow::Open(cfg.name, cfg.description, cfg.icon, view.window_url());
  if (w) {
    rule = std::make_shared<LastWindowRule>(view, std::move(quit));
    // Holds the rule weakly, so the view does not keep it alive, and a call after the caller let
    // go of it does nothing.
    view.on_last_client_gone([weak = std::weak_ptr<LastWindowRule>(rule)] {
      if (auto r = weak.lock()) r->Fire();
    });
    return std::move(*w);
  }
  if (auto b = OpenBrowser(view.window_url()); !b) {
    // Reports why the window failed; the browser's own error is not shown.
    NoteWindowFailed(w.error());
  } else {
    Print("Could not open Quillmoor's own window (" + w.error().Text() +
          "); opened in your default browser instead.\n");
  }
  PrintServing(recorded, view.url(), opts);
  return nullptr;
}

// The flag tells the two kinds of failure apart: false means no window opened, true means the
// status is what running the window returned.
std::pair<base::Status, bool> RunJoinWindow(const std::string& link) {
  WindowConfig cfg = windowConfig();
  auto w = appwindow::Open(cfg.name, cfg.description, cfg.icon, link);
  if (!w) return {base::Unexpected(w.error()), false};
  return {(*w)->Run(), true};
}

}  // namespace quillmoor::cmd

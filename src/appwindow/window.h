// The desktop side of the front end: one native window that embeds a web view
// on the window server's address, the desktop's default browser as the way
// out when no window can be made, and showing a file in the file manager.
//
//   auto w = appwindow::Open("Quillmoor", "Runs your coding agents ...", icon, url);
//   if (w) (*w)->Run();   // on the main thread, until the window closes
//   ... from another thread: (*w)->Close();
//
// The window belongs to the thread that opened it (GTK's rule); Run runs its
// main loop there. Close may be called from any other thread and waits until
// the main thread has taken the window down.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"

namespace quillmoor::appwindow {

class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Runs the main loop on the calling thread until the window is closed (by
  // the user or by Close), then fires ended(). Returns the loop's failure.
  base::Status Run();
  // Takes the window down from any thread but the one running it, waiting
  // until that is done; nothing once the window has ended.
  void Close();
  // Fired once Run has returned.
  base::Signal& ended() { return ended_; }

 private:
  struct Impl;
  friend base::Result<std::unique_ptr<Window>> Open(std::string_view, std::string_view,
                                                    std::string_view, const std::string&);
  Window();
  std::unique_ptr<Impl> impl_;
  base::Signal ended_;
};

// Creates the desktop application and its one window, 1440 by 900 on the dark
// background, loading address. Fails when there is no display, when the
// desktop libraries cannot be loaded, and on a second call in the same process.
base::Result<std::unique_ptr<Window>> Open(std::string_view name, std::string_view description,
                                           std::string_view icon, const std::string& address);

// Starts xdg-open on address without waiting for it; only a failure to start
// it is an error.
base::Status OpenDefault(const std::string& address);

// Whether the window hands address to the desktop's browser when the page
// opens it in a new window: http and https addresses only.
bool OpensOutside(std::string_view address);

// Shows the file in the desktop's file manager, or opens its folder.
base::Status RevealFile(const std::string& path);

// The address the file manager is given for path: "file://" and the path
// escaped as a URL path, with every comma as "%2C".
std::string FileURL(std::string_view path);

}  // namespace quillmoor::appwindow

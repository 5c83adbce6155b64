#include "appwindow/window.h"

#include <atomic>

#include "appwindow/desktop_api.h"

namespace quillmoor::appwindow {

namespace {

std::atomic<bool> g_opened{false};

constexpr int kWidth = 1440;
constexpr int kHeight = 900;
// The page's own background, so the window does not flash white while it loads.
constexpr GdkRGBA kBackground{15.0f / 255.0f, 20.0f / 255.0f, 24.0f / 255.0f, 1.0f};

}  // namespace

struct Window::Impl {
  const DesktopApi* api = nullptr;
  GtkApplication* app = nullptr;
  std::string title;
  std::string address;

  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  bool close_asked = false;  // Close came before Run
  bool ended = false;
  bool close_done = false;

  static void onActivate(GtkApplication* app, void* data) {
    auto* self = static_cast<Impl*>(data);
    const DesktopApi& g = *self->api;
    GtkWidget* win = g.gtk_application_window_new(app);
    g.gtk_window_set_title(win, self->title.c_str());
    g.gtk_window_set_default_size(win, kWidth, kHeight);
    GtkWidget* view = g.webkit_web_view_new();
    g.webkit_web_view_set_background_color(view, &kBackground);
    g.g_signal_connect_data(view, "create", reinterpret_cast<GCallback>(&Impl::onCreate), self,
                            nullptr, 0);
    g.gtk_window_set_child(win, view);
    g.webkit_web_view_load_uri(view, self->address.c_str());
    g.gtk_window_present(win);
  }

  // A link the page opens in a new window (help, GitHub, a terminal's link)
  // goes to the desktop's browser; the view makes no second window.
  static GtkWidget* onCreate(void* /*view*/, void* action, void* data) {
    auto* self = static_cast<Impl*>(data);
    const DesktopApi& g = *self->api;
    void* request = g.webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? g.webkit_uri_request_get_uri(request) : nullptr;
    if (uri != nullptr && OpensOutside(uri)) (void)OpenDefault(uri);
    return nullptr;
  }

  // Runs on the main thread: ends the application (its windows with it).
  static gboolean closeOnMain(void* data) {
    auto* self = static_cast<Impl*>(data);
    const DesktopApi& g = *self->api;
    for (GList* l = g.gtk_application_get_windows(self->app); l != nullptr;) {
      GList* next = l->next;
      g.gtk_window_destroy(l->data);
      l = next;
    }
    g.g_application_quit(self->app);
    std::lock_guard lk(self->mu);
    self->close_done = true;
    self->cv.notify_all();
    return kSourceRemove;
  }
};

Window::Window() : impl_(std::make_unique<Impl>()) {}

Window::~Window() {
  if (impl_->app != nullptr) impl_->api->g_object_unref(impl_->app);
}

base::Result<std::unique_ptr<Window>> Open(std::string_view name, std::string_view description,
                                           std::string_view icon, const std::string& address) {
  (void)description;
  (void)icon;  // GTK 4 takes window icons from the icon theme, not from bytes
  if (g_opened.exchange(true)) {
    return base::Unexpected(base::Error::New("appwindow: Open was already called in this process"));
  }
  auto api = Desktop();
  if (!api) return base::Unexpected(api.error());
  const DesktopApi& g = **api;
  if (!g.gtk_init_check()) {
    return base::Unexpected(base::Error::New(
        "no display to open a window on (neither DISPLAY nor WAYLAND_DISPLAY leads to one)"));
  }
  std::string app_name(name);
  g.g_set_application_name(app_name.c_str());
  std::unique_ptr<Window> w(new Window());
  w->impl_->api = &g;
  // Not unique on the session bus: a second quillmoor that joins a running
  // instance must open a window of its own, not poke the first process.
  w->impl_->app = g.gtk_application_new(nullptr, kApplicationNonUnique);
  if (w->impl_->app == nullptr) {
    return base::Unexpected(base::Error::New("the desktop application could not be created"));
  }
  w->impl_->title = app_name;
  w->impl_->address = address;
  g.g_signal_connect_data(w->impl_->app, "activate",
                          reinterpret_cast<GCallback>(&Window::Impl::onActivate), w->impl_.get(),
                          nullptr, 0);
  return w;
}

base::Status Window::Run() {
  bool skip;
  {
    std::lock_guard lk(impl_->mu);
    impl_->running = true;
    skip = impl_->close_asked;
  }
  int status = skip ? 0 : impl_->api->g_application_run(impl_->app, 0, nullptr);
  {
    std::lock_guard lk(impl_->mu);
    impl_->ended = true;
    impl_->cv.notify_all();
  }
  ended_.Fire();
  if (status != 0) {
    return base::Unexpected(base::Errorf("the window's main loop ended with status {}", status));
  }
  return {};
}

void Window::Close() {
  std::unique_lock lk(impl_->mu);
  if (impl_->ended) return;
  if (!impl_->running) {
    impl_->close_asked = true;
    return;
  }
  impl_->api->g_main_context_invoke(nullptr, &Window::Impl::closeOnMain, impl_.get());
  impl_->cv.wait(lk, [&] { return impl_->ended || impl_->close_done; });
}

}  // namespace quillmoor::appwindow

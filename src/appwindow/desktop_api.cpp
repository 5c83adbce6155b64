/*
 * Fills a table of function pointers from two shared libraries opened at run time. Both libraries
 * are opened before any symbol is looked up, and the first failure ends the work. Desktop keeps
 * one such result, table or error, for the whole process.
 */
#include "appwindow/desktop_api.h"

#include <dlfcn.h>

namespace quillmoor::appwindow {

namespace {

// Reading dlerror also clears it, so this must run once, straight after the failed call.
const char* lastDlError() {
  const char* e = dlerror();
  return e == nullptr ? "unknown reason" : e;
}

base::Result<void*> openLibrary(const char* name) {
  // RTLD_NOW makes unresolved functions fail here instead of at a later call; RTLD_LOCAL keeps the
  // library's names out of lookups by others.
  void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    return base::Unexpected(
        base::Errorf("the window libraries could not be loaded: {}", lastDlError()));
  }
  return h;
}

// Fn comes from the table's field, so the declaration in DesktopApi must match the C function
// exactly; dlsym knows no types.
template <typename Fn>
base::Status resolve(void* lib, const char* lib_name, const char* symbol, Fn*& slot) {
  void* p = dlsym(lib, symbol);
  if (p == nullptr) {
    return base::Unexpected(
        base::Errorf("the window libraries could not be loaded: {} lacks {}", lib_name, symbol));
  }
  slot = reinterpret_cast<Fn*>(p);
  return {};
}

}  // namespace

base::Result<DesktopApi> LoadDesktopApi(const char* webkit_library, const char* gtk_library) {
  auto webkit = openLibrary(webkit_library);
  if (!webkit) return base::Unexpected(webkit.error());
  auto gtk = openLibrary(gtk_library);
  if (!gtk) return base::Unexpected(gtk.error());
  // GLib's functions come in with GTK, on which both libraries depend.
  DesktopApi api{};
  base::Status st;
// The field name doubles as the symbol name, so each must be spelled as the library exports it.
// Once st holds an error the remaining lookups are skipped, which keeps the first missing name.
#define QM_RESOLVE(lib, lib_name, fn) \
  if (st) st = resolve(*lib, lib_name, #fn, api.fn)
  QM_RESOLVE(gtk, gtk_library, gtk_init_check);
  QM_RESOLVE(gtk, gtk_library, gtk_application_new);
  QM_RESOLVE(gtk, gtk_library, gtk_application_get_windows);
  QM_RESOLVE(gtk, gtk_library, gtk_application_window_new);
  QM_RESOLVE(gtk, gtk_library, gtk_window_set_title);
  QM_RESOLVE(gtk, gtk_library, gtk_window_set_default_size);
  QM_RESOLVE(gtk, gtk_library, gtk_window_set_child);
  QM_RESOLVE(gtk, gtk_library, gtk_window_present);
  QM_RESOLVE(gtk, gtk_library, gtk_window_destroy);
  QM_RESOLVE(webkit, webkit_library, webkit_web_view_new);
  QM_RESOLVE(webkit, webkit_library, webkit_web_view_set_background_color);
  QM_RESOLVE(webkit, webkit_library, webkit_web_view_load_uri);
  QM_RESOLVE(webkit, webkit_library, webkit_navigation_action_get_request);
  QM_RESOLVE(webkit, webkit_library, webkit_uri_request_get_uri);
  QM_RESOLVE(gtk, gtk_library, g_set_application_name);
  QM_RESOLVE(gtk, gtk_library, g_application_run);
  QM_RESOLVE(gtk, gtk_library, g_application_quit);
  QM_RESOLVE(gtk, gtk_library, g_signal_connect_data);
  QM_RESOLVE(gtk, gtk_library, g_object_unref);
  QM_RESOLVE(gtk, gtk_library, g_main_context_invoke);
#undef QM_RESOLVE
  if (!st) return base::Unexpected(st.error());
  return api;
}

base::Result<const DesktopApi*> Desktop() {
  // Initialised once even when threads race here. The returned pointer refers to this static, so
  // callers must not free it.
  static const base::Result<DesktopApi> loaded = LoadDesktopApi(kWebKitLibrary, kGtkLibrary);
  if (!loaded) return base::Unexpected(loaded.error());
  return &*loaded;
}

}  // namespace quillmoor::appwindow

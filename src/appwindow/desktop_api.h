// The few GTK, GLib and WebKit functions the window uses, looked up at run
// time. The desktop libraries map close to two hundred shared objects; loading
// them only when a window is opened keeps every other start of the program
// (the hook commands run on each tool call of each agent) quick, and a desktop
// without them falls back to the browser like one without a display.
#pragma once

#include <string>

#include "base/error.h"

namespace quillmoor::appwindow {

// The C types, declared only as far as the window needs them.
struct GtkApplication;
struct GtkWidget;
struct GMainContext;
struct GList {  // laid out as GLib's doubly linked list node
  void* data;
  GList* next;
  GList* prev;
};
struct GdkRGBA {
  float red, green, blue, alpha;
};
using gboolean = int;
using GCallback = void (*)();
using GSourceFunc = gboolean (*)(void*);
using GClosureNotify = void (*)(void*, void*);

constexpr unsigned kApplicationNonUnique = 1u << 5;  // G_APPLICATION_NON_UNIQUE
constexpr gboolean kSourceRemove = 0;                // G_SOURCE_REMOVE

// Objects are passed as void* where the C API takes a base class (GtkWindow,
// GApplication, GObject): the C macros that cast them only add type checks.
struct DesktopApi {
  gboolean (*gtk_init_check)();
  GtkApplication* (*gtk_application_new)(const char*, unsigned);
  GList* (*gtk_application_get_windows)(GtkApplication*);
  GtkWidget* (*gtk_application_window_new)(GtkApplication*);
  void (*gtk_window_set_title)(void*, const char*);
  void (*gtk_window_set_default_size)(void*, int, int);
  void (*gtk_window_set_child)(void*, GtkWidget*);
  void (*gtk_window_present)(void*);
  void (*gtk_window_destroy)(void*);
  GtkWidget* (*webkit_web_view_new)();
  void (*webkit_web_view_set_background_color)(void*, const GdkRGBA*);
  void (*webkit_web_view_load_uri)(void*, const char*);
  void* (*webkit_navigation_action_get_request)(void*);
  const char* (*webkit_uri_request_get_uri)(void*);
  void (*g_set_application_name)(const char*);
  int (*g_application_run)(void*, int, char**);
  void (*g_application_quit)(void*);
  unsigned long (*g_signal_connect_data)(void*, const char*, GCallback, void*, GClosureNotify, int);
  void (*g_object_unref)(void*);
  gboolean (*g_main_context_invoke)(GMainContext*, GSourceFunc, void*);
};

// The sonames the window needs.
inline constexpr const char* kWebKitLibrary = "libwebkitgtk-6.0.so.4";
inline constexpr const char* kGtkLibrary = "libgtk-4.so.1";

// Loads the two libraries and resolves every entry, or says which one is
// missing. The libraries stay loaded for the life of the process: GTK cannot
// be unloaded once it has run.
base::Result<DesktopApi> LoadDesktopApi(const char* webkit_library, const char* gtk_library);

// The table for the real libraries, loaded on the first call; later calls
// answer the same table or the same failure.
base::Result<const DesktopApi*> Desktop();

}  // namespace quillmoor::appwindow

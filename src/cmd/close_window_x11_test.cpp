// For the window test: closing a window over X11 the way a window manager
// does. Kept apart because Xlib's macros clash with the test framework's.
#include <X11/Xlib.h>

#include <string>

namespace quillmoor::cmd {

// Sends WM_DELETE_WINDOW to every shown top-level window whose _NET_WM_NAME
// is title (the toolkit's hidden leader window carries the name too). False
// when no such window exists.
bool closeWindowTitled(const std::string& display, const std::string& title) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  bool sent = false;
  if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n) != 0) {
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes attrs;
      if (XGetWindowAttributes(d, kids[i], &attrs) == 0 || attrs.map_state != IsViewable) continue;
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* prop = nullptr;
      if (XGetWindowProperty(d, kids[i], net_name, 0, 256, False, utf8, &type, &format, &items,
                             &after, &prop) == Success &&
          prop != nullptr) {
        if (std::string(reinterpret_cast<char*>(prop), items) == title) {
          XEvent ev{};
          ev.xclient.type = ClientMessage;
          ev.xclient.window = kids[i];
          ev.xclient.message_type = protocols;
          ev.xclient.format = 32;
          ev.xclient.data.l[0] = static_cast<long>(del);
          ev.xclient.data.l[1] = CurrentTime;
          XSendEvent(d, kids[i], False, NoEventMask, &ev);
          XFlush(d);
          sent = true;
        }
        XFree(prop);
      }
    }
    if (kids != nullptr) XFree(kids);
  }
  XCloseDisplay(d);
  return sent;
}

}  // namespace quillmoor::cmd

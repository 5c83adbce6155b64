// The kind of window a connection comes from, worked out by the window server
// from the listener and the request before it hands the connection to a route
// or to the control or terminal hub.
//
// A loopback window is a page on this machine. A relay window came through
// remote access: it carries the paired device it runs on (empty when the
// relay named none), the role it was given when that is fixed for the
// connection (otherwise the device's access is looked up at each use), which
// of the device's end-to-end keys its page holds, and whether its socket is
// sealed end to end. A new kind of window is a new alternative here and the
// listener that makes it (KindOf).
//
//   WindowKind kind = RelayKindOf(req);
//   if (const RelayWindow* r = kind.relay()) Lookup(r->device);
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quillmoor::net {
struct Request;
}

namespace quillmoor::server {

// Which of a paired device's two end-to-end keys a page holds: its relay's
// own client ("usual") or the full interface served from this machine
// ("desk", header Quillmoor-Remote-Origin).
enum class KeyOrigin : int { kUsual = 0, kDesk = 1 };

// Whether a relay socket's frames are sealed end to end.
enum class E2EState { kPlain, kSealed };

struct RelayWindow {
  std::string device;
  // Empty: the device's current access is looked up at each use.
  std::string role;
  KeyOrigin key_origin = KeyOrigin::kUsual;
  E2EState e2e = E2EState::kPlain;
};

class WindowKind {
 public:
  // A loopback window.
  WindowKind() = default;
  static WindowKind Loopback() { return {}; }
  static WindowKind Relay(RelayWindow w) {
    WindowKind k;
    k.relay_ = std::move(w);
    return k;
  }
  static WindowKind Relay(std::string device, std::string role = "") {
    RelayWindow w;
    w.device = std::move(device);
    w.role = std::move(role);
    return Relay(std::move(w));
  }

  // Null for a loopback window.
  const RelayWindow* relay() const { return relay_ ? &*relay_ : nullptr; }
  RelayWindow* relay() { return relay_ ? &*relay_ : nullptr; }
  bool is_relay() const { return relay_.has_value(); }
  // The relay window's device; empty for a loopback window.
  const std::string& device() const;

 private:
  std::optional<RelayWindow> relay_;
};

// How a listener tells the kind of window each of its requests comes from.
using KindOf = WindowKind (*)(const net::Request&);
// Loopback listeners: every request is a loopback window's.
WindowKind LoopbackKindOf(const net::Request&);
// Streams carried from the relay: the device and key origin from the headers
// the relay sets (Quillmoor-Remote-Device, Quillmoor-Remote-Origin).
WindowKind RelayKindOf(const net::Request& req);

struct WindowInfo {
  WindowKind kind;
  // The Origin header the window's page sent, empty when none.
  std::string origin;
};

}  // namespace quillmoor::server

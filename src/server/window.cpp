/*
 * Sorts connections into loopback windows and relay windows, whose device and key origin come from
 * request headers.
 */
#include "server/window.h"

#include "net/http.h"

namespace quillmoor::server {

const std::string& WindowKind::device() const {
  // Static, because device() returns a reference that must outlive the call.
  static const std::string kNone;
  return relay_ ? relay_->device : kNone;
}

WindowKind LoopbackKindOf(const net::Request&) { return WindowKind::Loopback(); }

WindowKind RelayKindOf(const net::Request& req) {
  RelayWindow w;
  w.device = req.Get("Quillmoor-Remote-Device");
  w.key_origin = req.Get("Quillmoor-Remote-Origin") == "desk" ? KeyOrigin::kDesk : KeyOrigin::kUsual;
  return WindowKind::Relay(std::move(w));
}

}  // namespace quillmoor::server

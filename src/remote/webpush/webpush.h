// Web push to paired devices: a notification is shrunk until it fits,
// sealed on this machine for each device with the Web Push message
// encryption of RFC 8291 (content coding "aes128gcm", RFC 8188), and handed
// to the relay, which forwards the sealed bodies to the devices' push
// services and never sees the text. Every sealed body is the same size
// whatever it says.
//
//   auto r = webpush::PushTo(ctx, client, allowed, title, body, url, tag);
//   if (r.err) ... show r.err as the push state ...
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/client.h"

namespace quillmoor::remote::webpush {

// The encoded notification must be shorter than this.
inline constexpr size_t kMaxNotification = 1023;
// A pass seals for at most this many devices.
inline constexpr size_t kPassDevices = 32;

struct PushDevice {
  std::string deviceId{};
  std::string p256dh{};  // the device's P-256 key, uncompressed point, base64url
  std::string auth{};    // its 16-byte authentication secret, base64url
};

// {"title","body"(when not empty),"url","tag"}: compact, no HTML escaping,
// shortened (the body to nothing first, then the title, each halved with
// "…") until it is at most kMaxNotification bytes.
base::Result<std::string> fitNotification(std::string_view title, std::string_view body,
                                          std::string_view url, std::string_view tag);

// The sealed body for one device, in base64url without padding (always
// 1,126 bytes, 1,502 characters).
base::Result<std::string> Seal(std::string_view p256dh, std::string_view auth,
                               std::string_view payload);

base::Result<std::vector<PushDevice>> PushDevices(const Context& ctx, const Client& client);

struct Sent {
  int sent = 0;  // how many the relay delivered to push services
  base::Error err{};
};
// filter: whether a device (by id) may get the push; null means every one.
Sent PushTo(const Context& ctx, const Client& client,
            const std::function<bool(std::string_view)>& filter, std::string_view title,
            std::string_view body, std::string_view url, std::string_view tag);
Sent Push(const Context& ctx, const Client& client, std::string_view title, std::string_view body,
          std::string_view url, std::string_view tag);

// Base64url read leniently: blanks around it and trailing "=" removed.
std::optional<std::string> decodeB64URL(std::string_view s);
std::string encodeB64URL(std::string_view bytes);

}  // namespace quillmoor::remote::webpush

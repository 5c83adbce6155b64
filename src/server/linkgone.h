// One-time window links: a window can be opened without the token in its
// address by a link that works once, within a minute; using it sets the
// token cookie. What became of each link (used, expired) is remembered for a
// while so that the page for a link that no longer works can say which.
//
//   WindowLinks links(&pool);
//   std::string id = links.Create();          // ...?w=<id>
//   if (!links.Redeem(id)) reply(LinkGone(links.FateOf(id), LogNote));
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "net/http.h"

namespace quillmoor::server {

enum class LinkFate { kUsed = 0, kExpired = 1 };

class WindowLinks {
 public:
  static constexpr std::chrono::seconds kLife{60};
  static constexpr std::chrono::minutes kFateMemory{10};

  // pool runs the expiry timers (none without a pool: a link then expires
  // only when it is presented late).
  explicit WindowLinks(net::IoPool* pool, base::Clock* clock = nullptr,
                       std::chrono::milliseconds life = kLife);
  ~WindowLinks();
  WindowLinks(const WindowLinks&) = delete;
  WindowLinks& operator=(const WindowLinks&) = delete;

  // A fresh link id: 26 characters of the base32 alphabet from the secure
  // random source.
  static std::string NewID();

  // Makes a link good for the link life and returns its id.
  std::string Create();
  // True when id names a link not yet used and not expired; uses it up in
  // any case, recording its fate.
  bool Redeem(const std::string& id);
  // The link's timer fired: a link not yet used expires.
  void Expire(const std::string& id);
  // Forgets every link not yet used (no fates are recorded).
  void Clear();

  void RecordFate(const std::string& id, LinkFate fate);
  std::optional<LinkFate> FateOf(const std::string& id) const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

// The 403 page for a link that cannot be used, worded by its fate; log gets
// the line for error.log ("window link " and the fate's word).
net::Response LinkGone(std::optional<LinkFate> fate,
                       const std::function<void(const std::string&)>& log);

// Appends one line to error.log in the state directory; any failure is
// ignored.
void LogNote(const std::string& text);

}  // namespace quillmoor::server

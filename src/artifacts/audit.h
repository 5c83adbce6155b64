// remote-artifacts.log in the state directory: one JSON line for every socket
// admitted, every recording opened, every refusal (thinned by the caller) and
// every change at the desk to what devices may view. It is for the person to
// read; nothing reads it back. It is kept small by rotation into .1 and .2.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmoor::artifacts {

// Outside text made fit to log or show: control and format characters and
// line separators become spaces, at most 200 characters, trimmed.
std::string tidy(std::string_view text);

struct AuditEvent {
  std::chrono::system_clock::time_point time{};  // now when left zero
  std::string event;
  std::string device;
  std::string deviceName;
  std::string kind;
  std::string pane;
  std::string name;
  int64_t bytes = 0;
  std::string reason;
  int suppressed = 0;
};

// The line's JSON, keys in the log's order, empty members left out.
std::string auditLine(const AuditEvent& e);

class AuditLog {
 public:
  // folder: where the log lives (the state directory when empty); cap: the
  // size past which it rotates (1 MiB when below 1).
  explicit AuditLog(std::function<base::Result<std::string>()> folder = {}, int64_t cap = 0);
  base::Status write(AuditEvent e);

  static constexpr std::string_view kFileName = "remote-artifacts.log";

 private:
  std::mutex mu_;
  std::function<base::Result<std::string>()> folder_;
  int64_t cap_;
};

}  // namespace quillmoor::artifacts

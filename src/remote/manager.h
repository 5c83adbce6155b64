// The remote manager: the one object of a running instance that owns remote
// access. It holds the enrolment last read from remote.json, the tunnel
// connector built from it, and the locks that keep enrolment changes,
// reloads and shutdown from overlapping (taken in the order enrolling,
// reloading, mu). The window server reaches the relay through it, as its
// Access.
//
//   remote::Manager m({.version = v, .pool = &io, .serve = serve, .changed = wake});
//   m.Reload();           // at start-up, and after remote.json changed
//   auto [st, enrolled] = m.Status();
//   m.Close();            // at shutdown, before the window server closes
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "remote/client.h"
#include "remote/config.h"
#include "remote/connector.h"
#include "remote/enrol.h"

namespace quillmoor::net {
class IoPool;
}

namespace quillmoor::remote {

// The remote side as the window server sees it.
class Access {
 public:
  virtual ~Access() = default;
  // The connection's status, and whether this machine is enrolled at all.
  virtual std::pair<remote::Status, bool> Status() const = 0;
  // An API client for the enrolment, or why there is none.
  virtual base::Result<remote::Client> Client() const = 0;
  // Brings the running state in line with remote.json.
  virtual base::Status Reload() = 0;
  // The Try again button.
  virtual base::Status Reconnect() = 0;
  virtual base::Status Disable() = 0;
};

// Told when there is no enrolment to make a client for.
extern const char kNotEnabled[];

class Manager final : public Access {
 public:
  struct Options {
    std::string version{};
    net::IoPool* pool = nullptr;  // required: the tunnel's I/O
    Connector::Serve serve{};
    std::function<void()> changed{};
    // Reads the enrolment; remote::Load when empty.
    std::function<base::Result<std::optional<Config>>()> load{};
    ConnectorOptions connector{};
  };

  explicit Manager(Options opts);
  ~Manager() override;  // closes
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::pair<remote::Status, bool> Status() const override;
  base::Result<remote::Client> Client() const override;
  base::Status Reload() override;
  base::Status Reconnect() override;
  base::Status Disable() override;

  // The enrolment operations, each followed by a reload.
  base::Result<bool> Enable(const Context& ctx, const EnableRequest& req);
  // The old relay's warning (or none), and the reload's error.
  std::pair<base::Error, base::Status> Move(const Context& ctx, const EnableRequest& req);
  std::pair<base::Error, base::Status> Remove(const Context& ctx, bool force);
  base::Status Rename(const Context& ctx, std::string_view name);

  // Stops the tunnel; Reload does nothing afterwards.
  void Close();

 private:
  base::Status reloadLocked();

  const Options opts_;
  std::mutex enrolling_;
  std::mutex reloading_;
  bool closed_ = false;  // under reloading_
  mutable std::mutex mu_;
  std::optional<Config> cfg_;          // under mu_
  std::shared_ptr<Connector> conn_;    // under mu_
};

}  // namespace quillmoor::remote

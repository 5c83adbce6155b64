/*
 * Keeps one Connector in step with the enrolment in remote.json. An enrolment operation holds
 * enrolling_, changes the file through the free function of the same name, and has Reload read it
 * back and keep, replace or drop the connector. Status and Client take only mu_ and work from the
 * copy last loaded, so they do not wait for a relay request. Close ends this for good.
 */
#include "remote/manager.h"

namespace quillmoor::remote {

const char kNotEnabled[] =
    "Quillmoor Remote is not enabled on this machine; turn it on from Quillmoor Remote… in the "
    "command palette, or with `quillmoor remote enable`";

namespace {

constexpr char kTurnedOff[] =
    "Quillmoor Remote is turned off on this machine; turn it on again first, or run `quillmoor "
    "remote enable`";

// Whether a connector for a can go on serving the enrolment b: everything
// but the name agrees.
bool sameTunnel(const Config& a, const Config& b) {
  return a.Relay == b.Relay && a.HostID == b.HostID && a.AccountID == b.AccountID &&
         a.Token == b.Token && a.Disabled == b.Disabled;
}

// A connector in another state is replaced by the next reload even if the enrolment is unchanged.
bool running(const std::string& state) {
  return state == "error" || state == "connecting" || state == "connected";
}

}  // namespace

Manager::Manager(Options opts) : opts_(std::move(opts)) {}

Manager::~Manager() { Close(); }

std::pair<Status, bool> Manager::Status() const {
  // Holding a shared_ptr keeps the connector alive if a reload replaces it after mu_ is released.
  std::shared_ptr<Connector> conn;
  std::optional<Config> cfg;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
    cfg = cfg_;
  }
  if (conn) return {conn->Status(), true};
  if (cfg && cfg->Disabled) {
    remote::Status s;
    s.State = "disabled";
    s.Relay = cfg->Relay;
    s.HostID = cfg->HostID;
    s.Name = cfg->Name;
    return {s, true};
  }
  return {remote::Status{}, false};
}

base::Result<Client> Manager::Client() const {
  std::lock_guard lk(mu_);
  // A turned-off enrolment still gets a client; only a missing one is refused.
  if (!cfg_) return base::Unexpected(base::Error::New(kNotEnabled));
  return remote::Client{.Relay = cfg_->Relay, .Token = cfg_->Token, .Version = opts_.version};
}

base::Status Manager::Reload() {
  std::lock_guard rl(reloading_);
  return reloadLocked();
}

// The caller holds reloading_. If the load fails, the current tunnel and configuration stay
// untouched.
base::Status Manager::reloadLocked() {
  if (closed_) return {};
  auto loaded = opts_.load ? opts_.load() : Load();
  if (!loaded) return base::Unexpected(loaded.error());
  std::optional<Config> next = std::move(*loaded);
  const bool on = next && !next->Disabled;

  std::shared_ptr<Connector> old, fresh;
  {
    std::lock_guard lk(mu_);
    if (on && cfg_ && sameTunnel(*cfg_, *next) && conn_ && running(conn_->Status().State)) {
      const bool renamed = cfg_->Name != next->Name;
      cfg_ = next;
      // Nothing visible changed, so changed is not called.
      if (!renamed) return {};
      conn_->setName(next->Name);
      // The tunnel stays up; the windows hear of the new name below.
    } else {
      // With the enrolment absent or turned off, fresh stays null and conn_ ends up empty.
      if (on) {
        fresh = std::make_shared<Connector>(*opts_.pool, opts_.version, opts_.serve,
                                            opts_.changed, *next, opts_.connector);
      }
      old = std::move(conn_);
      cfg_ = next;
      conn_ = fresh;
    }
  }
  // Start and Stop run outside mu_, so Status and Client are not held up by them.
  if (fresh) fresh->Start();
  if (old) old->Stop();
  // reloading_ is still held here, so the callback must not call Reload or Close; Status and
  // Client are fine, as mu_ is free.
  if (opts_.changed) opts_.changed();
  return {};
}

base::Status Manager::Reconnect() {
  std::shared_ptr<Connector> conn;
  std::optional<Config> cfg;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
    cfg = cfg_;
  }
  if (conn) {
    const std::string state = conn->Status().State;
    if (state == "connected") return {};
    if (state == "connecting" || state == "error") {
      conn->RetryNow();
      return {};
    }
    // The connector has stopped by itself, so retrying it is no use; Reload builds a new one
    // because running() is false.
    return Reload();
  }
  if (cfg && cfg->Disabled) return base::Unexpected(base::Error::New(kTurnedOff));
  return base::Unexpected(base::Error::New(kNotEnabled));
}

base::Status Manager::Disable() {
  std::lock_guard el(enrolling_);
  Changed c = remote::Disable();
  if (c.err) return base::Unexpected(c.err);
  return Reload();
}

base::Result<bool> Manager::Enable(const Context& ctx, const EnableRequest& req) {
  std::lock_guard el(enrolling_);
  auto r = remote::Enable(ctx, EnrolOptions{.Version = opts_.version}, req);
  if (!r) return base::Unexpected(r.error());
  if (auto st = Reload(); !st) return base::Unexpected(st.error());
  return r->reenrolled;
}

std::pair<base::Error, base::Status> Manager::Move(const Context& ctx, const EnableRequest& req) {
  std::lock_guard el(enrolling_);
  base::Status reloaded;
  // Reloading inside the callback brings up the tunnel to the new relay before the old one is
  // told.
  auto r = remote::Move(
      ctx, EnrolOptions{.Version = opts_.version}, [&] { reloaded = Reload(); }, req);
  if (!r) return {base::Error(), base::Unexpected(r.error())};
  return {r->warning, reloaded};
}

std::pair<base::Error, base::Status> Manager::Remove(const Context& ctx, bool force) {
  std::lock_guard el(enrolling_);
  auto cur = opts_.load ? opts_.load() : Load();
  // Refused before the tunnel is touched, so a damaged file costs no connection.
  if (!cur && !force) return {base::Error(), base::Unexpected(cur.error())};
  {
    // The tunnel is down before the relay is told.
    std::lock_guard rl(reloading_);
    std::shared_ptr<Connector> conn;
    {
      std::lock_guard lk(mu_);
      // Emptying conn_ also makes the later Reload build a new connector if the enrolment stayed.
      // reloading_ must be released before that, since Reload takes it.
      conn = std::move(conn_);
    }
    if (conn) conn->Stop();
  }
  Changed c = remote::Remove(ctx, EnrolOptions{.Version = opts_.version}, force);
  // After a removal this stops everything; after a refusal it brings the
  // tunnel of the enrolment that stayed back up.
  base::Status reloaded = Reload();
  if (c.err) return {base::Error(), base::Unexpected(c.err)};
  return {c.warning, reloaded};
}

base::Status Manager::Rename(const Context& ctx, std::string_view name) {
  std::lock_guard el(enrolling_);
  auto r = remote::Rename(ctx, EnrolOptions{.Version = opts_.version}, name);
  if (!r) return base::Unexpected(r.error());
  // Only the name differs, so a running tunnel is kept.
  return Reload();
}

void Manager::Close() {
  std::lock_guard rl(reloading_);
  // Set under reloading_, so a running reload finishes first and a later one cannot start a
  // tunnel. enrolling_ is not taken, so closing does not wait for a relay's answer. Closing twice
  // is harmless: conn_ is then null.
  closed_ = true;
  std::shared_ptr<Connector> conn;
  {
    std::lock_guard lk(mu_);
    conn = std::move(conn_);
  }
  if (conn) conn->Stop();
}

}  // namespace quillmoor::remote

#include "server/bgviews.h"

#include "base/json.h"
#include "server/loop.h"
#include "server/snapshot.h"
#include "session/background_view.h"

namespace quillmoor::server {

void FillBackground(PaneView& v, int tasks, int verified,
                    const std::vector<session::BackgroundWork>& running,
                    const std::vector<session::BackgroundEnded>& ended) {
  std::optional<base::Json> view = session::BackgroundView(tasks, verified, running, ended);
  if (!view) return;
  v.background = tasks;
  v.background_unverified = tasks - verified;
  auto list = [&](const char* key) -> std::string {
    const base::Json* items = base::Find(*view, key);
    if (items == nullptr || !items->is_array() || items->empty()) return "";
    return base::MarshalCompact(*items);
  };
  v.background_work_json = list("backgroundWork");
  v.background_ended_json = list("backgroundEnded");
}

BackgroundChecks::BackgroundChecks(Loop& loop, std::function<std::vector<BackgroundCheck>()> due,
                                   base::Clock* clock)
    : loop_(loop),
      due_(std::move(due)),
      clock_(clock != nullptr ? *clock : base::RealClock()) {
  Arm();
}

BackgroundChecks::~BackgroundChecks() {
  Close();
  std::lock_guard lk(life_->mu);
  life_->alive = false;
}

void BackgroundChecks::Arm() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  // The timer's function sets the next one, which replaces it: a timer may
  // end its own Timer from inside its function.
  timer_ = base::AfterFunc(clock_, kInterval, [this] {
    loop_.Post([this, life = life_] {
      std::lock_guard lk(life->mu);
      if (life->alive) Collect();
    });
    Arm();
  });
}

void BackgroundChecks::Collect() {
  if (!due_) return;
  std::vector<BackgroundCheck> checks = due_();
  if (checks.empty()) return;
  StartBatch(std::move(checks));
}

void BackgroundChecks::StartBatch(std::vector<BackgroundCheck> checks) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  std::erase_if(batches_, [](Batch& b) {
    if (!b.done->load()) return false;
    b.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  batches_.push_back(
      Batch{std::jthread([this, checks = std::move(checks), done](std::stop_token st) {
              for (const BackgroundCheck& check : checks) {
                if (st.stop_requested()) break;
                // A failing check must not end the process; the
                // loop's guard reports it.
                loop_.Guard("checking background work", [&] { check(clock_.Now()); });
              }
              done->store(true);
            }),
            done});
}

void BackgroundChecks::Close() {
  std::unique_ptr<base::Timer> timer;
  std::vector<Batch> batches;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    timer = std::move(timer_);
    batches.swap(batches_);
  }
  if (timer) timer->Stop();
  for (Batch& b : batches) b.thread.request_stop();
  for (Batch& b : batches) {
    if (b.thread.joinable()) b.thread.join();
  }
}

}  // namespace quillmoor::server

#include "server/bgviews.h"

#include "base/aligned_timer.h"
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

BackgroundChecks::BackgroundChecks(Loop& loop, base::WorkerPool& workers,
                                   std::function<std::vector<BackgroundCheck>()> due,
                                   base::Clock* clock)
    : loop_(loop),
      workers_(workers),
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
  timer_ = base::AfterFuncAligned(clock_, kInterval, [this] {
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

namespace {

// One batch of checks as a job of the pool. Whatever did not run when the
// last hold on it goes (run to the end, stopped, or dropped by the pool
// unrun) is skipped, and the batch counts itself down.
struct CheckBatch {
  std::vector<BackgroundCheck> checks;
  size_t next = 0;
  std::function<void()> done;
  ~CheckBatch() {
    for (; next < checks.size(); ++next) {
      if (checks[next].skip) checks[next].skip();
    }
    done();
  }
};

}  // namespace

void BackgroundChecks::StartBatch(std::vector<BackgroundCheck> checks) {
  std::shared_ptr<Batches> b = batches_;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      for (auto& c : checks) {
        if (c.skip) c.skip();
      }
      return;
    }
    std::lock_guard count(b->mu);
    ++b->live;
  }
  auto batch = std::make_shared<CheckBatch>();
  batch->checks = std::move(checks);
  batch->done = [b] {
    std::lock_guard lk(b->mu);
    --b->live;
    b->cv.notify_all();
  };
  // A refused batch is skipped: its checks come due again at a later tick.
  (void)workers_.Submit(
      [this, b, batch] {
        for (; batch->next < batch->checks.size() && !b->stop.load(); ++batch->next) {
          // A failing check must not end the process; the loop's guard
          // reports it.
          loop_.Guard("checking background work",
                      [&] { batch->checks[batch->next].run(clock_.Now()); });
        }
      },
      "checking background work");
}

void BackgroundChecks::Close() {
  std::unique_ptr<base::Timer> timer;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    batches_->stop.store(true);
    timer = std::move(timer_);
  }
  if (timer) timer->Stop();
  std::unique_lock lk(batches_->mu);
  batches_->cv.wait(lk, [&] { return batches_->live == 0; });
}

}  // namespace quillmoor::server

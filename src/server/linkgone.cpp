/*
 * Keeps unspent links in one map and the recorded fates of spent ones in another, each under its
 * own mutex. Create adds a link and, given a pool, a timer; Redeem, Expire and Clear compete to
 * take it out, and whichever removes it under link_mu decides what became of it. Redeem and Expire
 * then record a fate, which FateOf returns and LinkGone words as a page. FateOf therefore tells
 * something about a link only after one of them has run.
 */
#include "server/linkgone.h"

#include <fmt/format.h>

#include "base/errorlog.h"
#include "base/random.h"
#include "store/store.h"

namespace quillmoor::server {

// Held by shared pointer so that timer callbacks can keep a weak one: a timer that fires after
// WindowLinks is gone finds nothing to lock and does nothing.
struct WindowLinks::Inner {
  Inner(net::IoPool* p, base::Clock& c, std::chrono::milliseconds l) : pool(p), clock(c), life(l) {}
  net::IoPool* pool;
  base::Clock& clock;
  std::chrono::milliseconds life;

  struct Entry {
    // Monotonic time, so a change of the wall clock neither shortens nor extends a link's life.
    base::Clock::MonoTime until;
    std::unique_ptr<net::PoolTimer> timer;
  };
  std::mutex link_mu;  // guards links
  std::map<std::string, Entry> links;

  struct FateEntry {
    LinkFate fate;
    base::Clock::MonoTime at;
  };
  mutable std::mutex spent_mu;  // guards spent; never held with link_mu
  std::map<std::string, FateEntry> spent;

  void Expire(const std::string& id) {
    // Declared outside the locked block so that the entry and its timer are destroyed after
    // link_mu is released.
    std::optional<Entry> was;
    {
      std::lock_guard lk(link_mu);
      auto it = links.find(id);
      if (it != links.end()) {
        was = std::move(it->second);
        links.erase(it);
      }
    }
    // A link that Redeem took first is not found here, so a late timer cannot turn a used link
    // into an expired one.
    if (was) RecordFate(id, LinkFate::kExpired);
  }

  void RecordFate(const std::string& id, LinkFate fate) {
    auto now = clock.Mono();
    std::lock_guard lk(spent_mu);
    // Old fates are dropped only here, when another is recorded; until then FateOf still returns
    // them, however old. One exactly ten minutes old is kept.
    std::erase_if(spent, [&](const auto& kv) { return now - kv.second.at > kFateMemory; });
    spent[id] = {fate, now};
  }
};

// Without a clock the real one is used. A clock passed in is kept by reference and must outlive
// this object and its timers.
WindowLinks::WindowLinks(net::IoPool* pool, base::Clock* clock, std::chrono::milliseconds life)
    : inner_(std::make_shared<Inner>(pool, clock ? *clock : base::RealClock(), life)) {}

WindowLinks::~WindowLinks() { Clear(); }

std::string WindowLinks::NewID() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string bytes = base::RandomBytes(26);  // 5 bits each: 130 bits
  std::string id;
  id.reserve(bytes.size());
  // 256 is a multiple of 32, so each letter comes from exactly 8 byte values and none is favoured;
  // byte 33 gives index 1, "B". The unsigned type keeps the index from being negative.
  for (unsigned char b : bytes) id.push_back(kAlphabet[b % 32]);
  return id;
}

std::string WindowLinks::Create() {
  std::string id = NewID();
  std::unique_ptr<net::PoolTimer> timer;
  if (inner_->pool) {
    std::weak_ptr<Inner> weak = inner_;
    // The timer is stored inside Inner, so a shared pointer here would make a cycle and keep Inner
    // alive.
    timer = net::After(*inner_->pool, inner_->life, [weak, id] {
      if (auto in = weak.lock()) in->Expire(id);
    });
  }
  std::lock_guard lk(inner_->link_mu);
  inner_->links[id] = Inner::Entry{inner_->clock.Mono() + inner_->life, std::move(timer)};
  return id;
}

bool WindowLinks::Redeem(const std::string& id) {
  std::optional<Inner::Entry> found;
  {
    std::lock_guard lk(inner_->link_mu);
    auto it = inner_->links.find(id);
    if (it != inner_->links.end()) {
      found = std::move(it->second);
      inner_->links.erase(it);
    }
  }
  // An unknown or already spent id records nothing, so a second try leaves the first fate in
  // place.
  if (!found) return false;
  if (found->timer) found->timer->Cancel();
  // Checked even though timers exist: there may be no pool, or the timer may be late. With a 60 s
  // life, 59 s passes and exactly 60 s does not.
  if (inner_->clock.Mono() < found->until) {
    RecordFate(id, LinkFate::kUsed);
    return true;
  }
  RecordFate(id, LinkFate::kExpired);
  return false;
}

void WindowLinks::Expire(const std::string& id) { inner_->Expire(id); }

void WindowLinks::Clear() {
  std::map<std::string, Inner::Entry> old;
  {
    std::lock_guard lk(inner_->link_mu);
    old.swap(inner_->links);
  }
  // Dropping the entries cancels their timers, outside the lock.
}

void WindowLinks::RecordFate(const std::string& id, LinkFate fate) { inner_->RecordFate(id, fate); }

std::optional<LinkFate> WindowLinks::FateOf(const std::string& id) const {
  std::lock_guard lk(inner_->spent_mu);
  auto it = inner_->spent.find(id);
  if (it == inner_->spent.end()) return std::nullopt;
  return it->second.fate;
}

net::Response LinkGone(std::optional<LinkFate> fate,
                       const std::function<void(const std::string&)>& log) {
  std::string_view word, heading, explanation;
  // No fate covers an id never given out, one dropped by Clear and one whose fate has been
  // forgotten.
  if (!fate) {
    word = "not recognised";
    heading = "This link isn't valid";
    explanation =
        "It may have come from an older run, or somewhere else entirely. Quit Quillmoor and "
        "start it again to get a new one.";
  } else if (*fate == LinkFate::kExpired) {
    word = "expired";
    heading = "This link has expired";
    explanation =
        "Links like this last about a minute, so that one lying around unused for longer is no "
        "good to anybody. Quit Quillmoor and start it again to open a new window.";
  } else {
    word = "already used";
    heading = "This link has already been used";
    explanation =
        "If you didn't just open another Quillmoor window yourself, someone else on this "
        "computer may have opened this one first. Quit Quillmoor and start it again -- that ends "
        "this session, and whichever window got to it, along with it.";
  }
  // Logs the fate's word only, not the link's id.
  if (log) log(fmt::format("window link {}", word));
  net::Response r;
  r.status = 403;
  r.Set("Content-Type", "text/html; charset=utf-8");
  r.Set("Cache-Control", "no-store");
  // Braces in the CSS are doubled because fmt reads single ones as fields. The heading fills both
  // the title and the h1. Nothing is HTML-escaped, so both arguments must stay fixed text like
  // that above.
  r.body = fmt::format(
      R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{0} - Quillmoor</title>
<style>
:root {{ color-scheme: dark; }}
body {{ margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; background: #0F1418; color: #E6EDF1; font: 15px/1.5 "Segoe UI", -apple-system, BlinkMacSystemFont, Ubuntu, "Helvetica Neue", sans-serif; }}
main {{ max-width: 32rem; padding: 2.5rem; }}
h1 {{ font-size: 1.25rem; margin: 0 0 .75rem; color: #E6EDF1; }}
p {{ margin: 0 0 .75rem; color: #93A1A9; }}
.accent {{ color: #4FD1DB; }}
</style>
</head>
<body>
<main>
<h1>{0}</h1>
<p>{1}</p>
<p class="accent">Quillmoor</p>
</main>
</body>
</html>
)",
      heading, explanation);
  return r;
}

void LogNote(const std::string& text) {
  auto dir = store::Dir();
  // With no state directory the line is dropped.
  if (!dir) return;
  (void)base::AppendErrorLog(*dir + "/error.log", text);
}

}  // namespace quillmoor::server

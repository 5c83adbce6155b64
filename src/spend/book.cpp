/*
 * Keeps what each pane has spent and how full its accounts' usage windows are, and turns both into
 * views for display. Add folds a report into the pane's entry and into the windows, which are
 * stored by account and name and so shared by panes on the same account. Pane joins the two again
 * through the accounts the entry has gathered. Retain drops panes that are gone, and WithContext
 * lays an agent's own context and cost figures over a view. One lock guards panes and windows
 * together.
 */
#include "spend/book.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "base/utf8.h"

namespace quillmoor::spend {

namespace {

bool isSet(const base::Time& t) { return !t.IsZero(); }

void addAccount(std::vector<std::string>& accounts, const std::string& account) {
  if (account.empty()) return;
  if (std::find(accounts.begin(), accounts.end(), account) == accounts.end()) {
    accounts.push_back(account);
  }
}

// Counts come from agents' reports: a sum past the largest count stays there
// instead of wrapping round.
int64_t add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // A sum overflows just when both numbers have the same sign, so the sign of b tells which end
  // was passed.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

Tokens sum(const Tokens& a, const Tokens& b) {
  return Tokens{add(a.In, b.In),
                add(a.Out, b.Out),
                add(a.CacheRead, b.CacheRead),
                add(a.CacheWrite5m, b.CacheWrite5m),
                add(a.CacheWrite1h, b.CacheWrite1h),
                add(a.Reasoning, b.Reasoning)};
}

}  // namespace

// Four decimals: 1.23456 becomes 1.2346, and 0.00004 becomes 0.
double round4(double v) { return std::round(v * 10000) / 10000; }

void Book::Add(const base::Time& now, const Report& r) {
  if (r.Pane.empty()) return;
  std::lock_guard lock(mu_);
  Entry& e = panes_[r.Pane];

  if (!r.Conversation.empty()) {
    if (!e.conversation.empty() && e.conversation != r.Conversation) {
      // A new conversation starts its figures from nothing, but the accounts stay, because the
      // windows belong to them and would otherwise vanish from the pane's view.
      std::vector<std::string> accounts = std::move(e.accounts);
      e = Entry{};
      e.accounts = std::move(accounts);
    }
    e.conversation = r.Conversation;
  }
  if (!r.Model.empty()) e.model = r.Model;
  addAccount(e.accounts, r.Account);

  // Taken after the reset above, so the first tokens of a new conversation count as a change.
  const Tokens before = e.tokens;
  // A cumulative report replaces the totals, and its empty parts leave the stored ones alone.
  // Other reports are added up; one without a price marks the pane unpriced until a cumulative
  // cost or a new conversation clears it.
  if (r.Cumulative) {
    if (!r.Tokens.Zero()) e.tokens = r.Tokens;
    if (r.Cost.Known) {
      e.usd = r.Cost.USD;
      e.unpriced = false;
      e.source = r.Cost.Source;
      e.checked = r.Cost.Checked;
    }
  } else if (!r.Tokens.Zero()) {
    e.tokens = sum(e.tokens, r.Tokens);
    if (!r.Cost.Known) {
      e.unpriced = true;
      if (!r.Cost.Source.empty()) e.unpricedWhy = r.Cost.Source;
    } else {
      e.usd += r.Cost.USD;
      e.source = r.Cost.Source;
      e.checked = r.Cost.Checked;
    }
  }
  const bool tokensChanged = !(e.tokens == before);

  for (Window w : r.Windows) {
    if (w.Account.empty() || w.Name.empty()) continue;
    if (isSet(w.ResetsAt) && !(w.ResetsAt > now)) continue;  // already reset
    w.Seen = now;
    auto key = std::make_pair(w.Account, w.Name);
    auto it = windows_.find(key);
    bool replace = it == windows_.end();
    if (!replace) {
      const Window& old = it->second;
      // A later reset time means a new period, so its figure wins even when lower. Within a period
      // use just grows: after 40, a report of 35 is taken as late and ignored. An equal figure
      // refreshes Seen when the pane's tokens changed, which shows that the report is new.
      if (w.ResetsAt > old.ResetsAt) {
        replace = true;
      } else if (w.ResetsAt == old.ResetsAt) {
        replace = w.Used > old.Used || (w.Used == old.Used && tokensChanged);
      }
    }
    if (replace) windows_[key] = w;
    addAccount(e.accounts, w.Account);
  }
}

void Book::Retain(const std::function<bool(const std::string&)>& keep) {
  // keep calls into its owner (the workspace's pane lookup), so it never runs
  // under the book's lock: the panes are listed, asked about, then dropped.
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    names.reserve(panes_.size());
    for (const auto& kv : panes_) names.push_back(kv.first);
  }
  std::vector<std::string> gone;
  for (const auto& n : names) {
    if (!keep(n)) gone.push_back(n);
  }
  if (gone.empty()) return;
  std::lock_guard lock(mu_);
  // A pane first added while keep was being asked is not in this list, so it stays.
  for (const auto& n : gone) panes_.erase(n);
}

std::optional<PaneView> Book::Pane(const std::string& pane, const base::Time& now) {
  std::lock_guard lock(mu_);
  auto it = panes_.find(pane);
  if (it == panes_.end()) return std::nullopt;
  const Entry& e = it->second;

  PaneView v;
  // The total is input plus output; cache reads and reasoning are shown apart from it.
  v.Tokens = add(e.tokens.In, e.tokens.Out);
  v.In = e.tokens.In;
  v.Out = e.tokens.Out;
  v.CacheRead = e.tokens.CacheRead;
  v.Reasoning = e.tokens.Reasoning;
  if (e.unpriced && v.Tokens > 0) {
    v.Unpriced = true;
    v.UnpricedWhy = e.unpricedWhy;
  }
  if (e.usd > 0) {
    v.USD = round4(e.usd);
    v.Source = e.source;
    v.Checked = e.checked;
  }

  for (auto w = windows_.begin(); w != windows_.end();) {
    const Window& win = w->second;
    // A window that resets exactly now is over. Expired ones are erased here whichever account
    // they belong to.
    if (isSet(win.ResetsAt) && !(win.ResetsAt > now)) {
      w = windows_.erase(w);
      continue;
    }
    if (win.Percent &&
        std::find(e.accounts.begin(), e.accounts.end(), win.Account) != e.accounts.end()) {
      WindowView wv;
      wv.Name = win.Name;
      // Rounding comes before the levels, so 94.5 becomes 95 and is "full", and 79.5 becomes 80
      // and is "warn".
      wv.Pct = static_cast<int64_t>(std::round(std::clamp(win.Used, 0.0, 100.0)));
      if (wv.Pct >= 95) {
        wv.Level = "full";
      } else if (wv.Pct >= 80) {
        wv.Level = "warn";
      }
      if (isSet(win.Seen)) {
        int64_t s = win.Seen.unix_sec;
        // Rounds down to the whole minute, also before 1970: 125 gives 120, and -5 gives -60.
        wv.AsOf = s - ((s % 60) + 60) % 60;
      }
      if (isSet(win.ResetsAt)) wv.ResetsAt = win.ResetsAt.unix_sec;
      v.Windows.push_back(std::move(wv));
    }
    ++w;
  }
  // The fullest window comes first; equal ones go by name, so their order does not jump between
  // calls.
  std::stable_sort(v.Windows.begin(), v.Windows.end(),
                   [](const WindowView& a, const WindowView& b) {
                     if (a.Pct != b.Pct) return a.Pct > b.Pct;
                     return a.Name < b.Name;
                   });

  if (v.USD != 0 || v.Tokens != 0 || !v.Windows.empty()) return v;
  return std::nullopt;
}

std::optional<PaneView> WithContext(const std::optional<PaneView>& view, const Context& ctx) {
  PaneView v = view.value_or(PaneView{});
  v.Partial = true;
  v.ContextUsed = std::max<int64_t>(ctx.Used, 0);
  v.ContextSize = std::max<int64_t>(ctx.Size, 0);
  std::string currency = base::utf8::ToUpper(base::TrimSpace(ctx.Currency));
  // Rejects costs that are not finite, not positive or above a million, and those without a
  // currency; the view's own cost then stays.
  if (std::isfinite(ctx.Cost) && ctx.Cost > 0 && ctx.Cost <= 1'000'000 && !currency.empty()) {
    if (currency == "USD") {
      double usd = round4(ctx.Cost);
      // A cost that rounds to 0 does not overwrite the dollars already in the view.
      if (usd > 0) {
        v.USD = usd;
        v.Source = "agent";
      }
    } else {
      v.Cost = ctx.Cost;
      v.Currency = currency;
    }
  }
  if (v.USD == 0 && v.Cost == 0 && v.ContextUsed == 0 && v.ContextSize == 0 && v.Tokens == 0 &&
      v.Windows.empty()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace quillmoor::spend

/*
 * Serves stored conversations to windows and feeds the panes' reply previews, through one View per
 * pane. Hook events, the settle read that follows them and the poll all end in refresh, which
 * reads the view's stream, updates the preview cache and sends watchers an append or a reset page.
 * Window commands arrive through the handlers installed at the end and answer from the same view
 * under its lock. The map of views and the timers are under mu_, while a view's stream and
 * watchers are under View::mu. Whatever takes mu_ runs with no view locked, and timer callbacks
 * leave work that needs a view's lock to the pool.
 */
#include "server/conversation.h"

#include <algorithm>

#include "base/aligned_timer.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "server/commands.h"
#include "server/control.h"
#include "server/per_hub.h"
#include "server/preview.h"

namespace quillmoor::server {

namespace transcript = session::transcript;

namespace {

constexpr size_t kQueryRunes = 200;
constexpr size_t kMaxHits = 50;
// Signed, so that subtracting it from a match near the start of a text goes below zero and can be
// clamped, instead of wrapping.
constexpr int64_t kSnippetSide = 60;

// An empty list becomes JSON null, not [], so a reader of "entries" has to accept both null and an
// array.
base::Json entriesJSON(const std::vector<transcript::Entry>& entries) {
  if (entries.empty()) return nullptr;
  base::Json list = base::Json::array();
  for (const auto& e : entries) list.push_back(transcript::EntryJSON(e));
  return list;
}

// The answer for an open pane with no known agent, or for an agent whose conversation has no
// stream. It has no cursor, as there is nothing to continue from.
std::string unsupportedPage(const std::string& pane) {
  base::Json m = base::Json::object();
  m["type"] = "conversationPage";
  m["id"] = pane;
  m["supported"] = false;
  m["entries"] = nullptr;
  return base::MarshalCompact(m);
}

// Fields left out have a meaning: no "atStart" or "reset" stands for false, and no "cursor" for a
// page without any id to continue from.
std::string pageMessage(const std::string& pane, const std::string& agent,
                        const ConversationPage& p) {
  base::Json m = base::Json::object();
  m["type"] = "conversationPage";
  m["id"] = pane;
  m["supported"] = true;
  if (!agent.empty()) m["agent"] = agent;
  m["entries"] = entriesJSON(p.entries);
  if (!p.cursor.empty()) m["cursor"] = p.cursor;
  if (p.atStart) m["atStart"] = true;
  if (p.reset) m["reset"] = true;
  return base::MarshalCompact(m);
}

// The last page of a view, as a refresh that replaced or emptied it sends.
ConversationPage lastPage(const std::vector<transcript::Entry>& all) {
  ConversationPage p;
  const size_t from = all.size() > ConversationHub::kPage ? all.size() - ConversationHub::kPage : 0;
  p.entries.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  p.atStart = from == 0;
  if (!p.entries.empty()) p.cursor = p.entries.back().ID;
  p.reset = true;
  return p;
}

// The string's byte count is at least its number of code points, so the reserved space suffices.
// Decode reports through n how many bytes it used, and that moves the loop on.
std::u32string codePoints(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    out.push_back(base::utf8::Decode(s.substr(i), &n));
    i += n;
  }
  return out;
}

std::string utf8Of(std::u32string_view s) {
  std::string out;
  for (char32_t r : s) base::utf8::Append(out, r);
  return out;
}

// The text an entry is searched in: a prompt's words, a reply, a tool's label
// and summary; nothing for the other kinds.
std::string searchableText(const transcript::Entry& e) {
  if (e.Kind == "prompt") return e.Text;
  if (e.Kind == "reply") return e.Markdown;
  if (e.Kind == "tool") {
    // The joining space is added only when both parts are present, so a snippet of a tool with one
    // part has no stray space at its edge. With both, a query can match across the two.
    if (e.Label.empty()) return e.Summary;
    if (e.Summary.empty()) return e.Label;
    return e.Label + " " + e.Summary;
  }
  return "";
}

}  // namespace

// A known `after` gives everything behind it, however many entries that is, with neither flag set.
// Otherwise the page is the last kPage entries: of 120 entries e1 to e120, from is 70 and the page
// runs from e71 to e120. If an `after` was given but not found, reset is set too, since the
// window's entries cannot be joined to this page.
ConversationPage pageFor(const std::vector<transcript::Entry>& entries, const std::string& after) {
  ConversationPage p;
  if (!after.empty()) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const transcript::Entry& e) { return e.ID == after; });
    if (it != entries.end()) {
      p.entries.assign(it + 1, entries.end());
      // With nothing newer the cursor stays at `after`, so a window that is up to date keeps its
      // place.
      p.cursor = p.entries.empty() ? after : p.entries.back().ID;
      return p;
    }
  }
  const size_t from =
      entries.size() > ConversationHub::kPage ? entries.size() - ConversationHub::kPage : 0;
  p.entries.assign(entries.begin() + static_cast<std::ptrdiff_t>(from), entries.end());
  p.atStart = from == 0;
  p.reset = !after.empty();
  p.cursor = !p.entries.empty() ? p.entries.back().ID : after;
  return p;
}

// Folding maps one code point to one code point, so a position in the folded copy is also valid in
// the original text. It also means that "Straße" does not match "strasse": the query has 7 code
// points, the text 6, and a query longer than the text gives -1.
int64_t indexFold(const std::u32string& text, const std::u32string& query) {
  const size_t n = text.size(), m = query.size();
  if (m == 0 || m > n) return -1;
  std::u32string t(text), q(query);
  for (auto& r : t) r = base::utf8::ToLower(r);
  for (auto& r : q) r = base::utf8::ToLower(r);
  // Written as i + m <= n because these are unsigned sizes; the check above has already ruled out
  // m > n.
  for (size_t i = 0; i + m <= n; ++i) {
    if (t.compare(i, m, q) == 0) return static_cast<int64_t>(i);
  }
  return -1;
}

// Cuts by code points, so no UTF-8 sequence is split, and takes the snippet from the unfolded
// text. For "Needle" between two runs of 100 x, i is 100, start 40 and end 166: the snippet is 126
// code points long and the match lies at offset 60 in it. Near either end of the text the snippet
// is just shorter.
std::optional<SearchHit> findSnippet(std::string_view text, std::string_view query) {
  if (text.empty() || query.empty()) return std::nullopt;
  const std::u32string t = codePoints(text), q = codePoints(query);
  const int64_t i = indexFold(t, q);
  if (i < 0) return std::nullopt;
  const int64_t n = static_cast<int64_t>(t.size()), m = static_cast<int64_t>(q.size());
  const int64_t start = std::max<int64_t>(i - kSnippetSide, 0);
  const int64_t end = std::min<int64_t>(i + m + kSnippetSide, n);
  return SearchHit{.snippet = utf8Of(std::u32string_view(t).substr(
                       static_cast<size_t>(start), static_cast<size_t>(end - start))),
                   .offset = i - start};
}

// ---- The hub ----

struct ConversationHub::View {
  // Guards spec, sessionID, supported, stream and watchers. The two atomics below are there to be
  // used without it.
  std::mutex mu;
  agent::Spec spec;
  std::string sessionID;
  bool supported = false;
  std::unique_ptr<transcript::Stream> stream;
  // Keyed by address so that a command holding only a reference can remove its window; the
  // shared_ptr keeps the window alive while it is listed. Each change must also update `watching`,
  // or the poll misjudges whether anyone is looking.
  std::map<ControlClient*, std::shared_ptr<ControlClient>> watchers;
  // watchers.size(), for the clock's timers, which must never wait for a
  // view's lock: it is held through a whole transcript's read.
  std::atomic<size_t> watching{0};
  // The pane closed: its preview went with it, and a pane that takes up the
  // conversation again (a resume) must find it from the whole conversation,
  // not from what this view had not read yet. Set without the view's lock.
  std::atomic<bool> reread{false};
};

// The hub, the preview cache and a given clock are held by reference and must outlive this object.
// A null clock selects the real one.
ConversationHub::ConversationHub(ControlHub& hub, PreviewCache& preview, ConversationDeps deps,
                                 base::Clock* clock)
    : hub_(hub),
      preview_(preview),
      deps_(std::move(deps)),
      clock_(clock ? *clock : base::RealClock()) {}

ConversationHub::~ConversationHub() { Close(); }

// Sets closed_ under mu_, so no schedule function can arm a timer afterwards, then moves the
// timers out. They are destroyed only after mu_ is released: a timer's destructor waits for its
// running function, and the settle and poll functions take mu_ themselves, so destroying them
// under it could deadlock. A second call finds nothing left to stop.
void ConversationHub::Close() {
  std::map<const View*, std::unique_ptr<base::Timer>> timers, settles;
  std::unique_ptr<base::Timer> poll;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    timers = std::move(light_);
    settles = std::move(settle_);
    poll = std::move(poll_timer_);
  }
  timers.clear();  // each waits for a run in progress
  settles.clear();
  poll.reset();
}

// Makes the view if there is none. Views are not removed from views_ again, so the addresses that
// key light_ and settle_ stay unique.
std::shared_ptr<ConversationHub::View> ConversationHub::get(const std::string& pane) {
  std::lock_guard lk(mu_);
  auto& v = views_[pane];
  if (!v) v = std::make_shared<View>();
  return v;
}

// Unlike get, makes nothing: a command for a pane that was never opened finds null and leaves no
// empty view behind.
std::shared_ptr<ConversationHub::View> ConversationHub::lookup(const std::string& pane) {
  std::lock_guard lk(mu_);
  auto it = views_.find(pane);
  return it == views_.end() ? nullptr : it->second;
}

// Without the views' locks: one is held through a whole transcript's read,
// and waiting for it here would hold mu_, which the clock's timers and the
// agents' hooks take.
std::vector<std::string> ConversationHub::watched() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [pane, v] : views_) {
    if (v->watching.load() > 0) out.push_back(pane);
  }
  return out;
}

// Needs v.mu held. The same conversation keeps its stream, with all it has read, and only changes
// its lightness; another one replaces the stream. A view whose stream was null comes past the
// first test, so each call tries again to get one.
void ConversationHub::syncLocked(View& v, bool light, const ResolvedPane& r) {
  if (v.stream && v.sessionID == r.sessionID) {
    v.stream->SetLight(light);
    return;
  }
  v.spec = r.spec;
  v.sessionID = r.sessionID;
  v.stream = deps_.stream_for(v.spec, v.sessionID);
  v.supported = v.stream != nullptr;
  if (v.stream) v.stream->SetLight(light);
}

// Runs on the pool, since resolve waits for the command loop and the first read may be long. The
// task holds its own shared_ptr to the window, which may disconnect meanwhile.
void ConversationHub::Open(const std::shared_ptr<ControlClient>& w, const std::string& pane,
                           const std::string& after) {
  if (pane.empty() || !w) return;
  hub_.SpawnFor(w.get(), [this, w, pane, after](std::stop_token) {
    bool watching = false;
    hub_.GuardFor(w.get(), "opening a conversation", [&] {
      // Resolved before any view is locked, so the wait for the command loop holds up nobody who
      // needs the view.
      ResolvedPane r = deps_.resolve(pane);
      if (!r.found) {
        // An open pane without a known agent is answered as unsupported; a pane that does not
        // exist gets no answer.
        if (r.exists) hub_.Send(*w, unsupportedPage(pane));
        return;
      }
      auto v = get(pane);
      std::lock_guard lk(v->mu);
      syncLocked(*v, false, r);
      if (!v->supported) {
        hub_.Send(*w, unsupportedPage(pane));
        return;
      }
      // DropClient may already have passed this view. A window added after that would stay listed,
      // and keep the poll going, with nothing left to remove it.
      if (w->gone()) return;
      v->watchers[w.get()] = w;
      v->watching = v->watchers.size();
      (void)v->stream->Refresh();
      (void)v->stream->Reset();
      // Sent with the view still locked: a refresh needs the same lock, so it cannot send this
      // window an append before its first page.
      hub_.Send(*w, pageMessage(pane, r.spec.ID, pageFor(v->stream->Snapshot(), after)));
      watching = true;
    });
    // The guarded work has let go of the view's lock by now, as startPoll takes mu_, which comes
    // first in the lock order. Early returns leave the flag false and start no poll.
    if (watching) startPoll();
  });
}

// Answers from the entries the view holds, without reading more, and is silent if `before` is not
// among them. The page ends just ahead of `before`: at index 70 it covers indexes 20 to 69, at
// index 10 it covers 0 to 9 and sets atStart.
void ConversationHub::Older(ControlClient& w, const std::string& pane, const std::string& before) {
  if (pane.empty() || before.empty()) return;
  auto v = lookup(pane);
  if (!v) return;
  std::lock_guard lk(v->mu);
  if (!v->supported || !v->stream) return;
  auto all = v->stream->Snapshot();
  auto it = std::find_if(all.begin(), all.end(),
                         [&](const transcript::Entry& e) { return e.ID == before; });
  if (it == all.end()) return;
  const auto i = static_cast<size_t>(it - all.begin());
  const size_t from = i > kPage ? i - kPage : 0;
  ConversationPage p;
  p.entries.assign(all.begin() + static_cast<std::ptrdiff_t>(from), it);
  // The page is empty only when `before` is the very first entry; its id is then returned as the
  // cursor.
  p.cursor = p.entries.empty() ? before : p.entries.back().ID;
  p.atStart = from == 0;
  hub_.Send(w, pageMessage(pane, v->spec.ID, p));
}

// An entry the stream has no detail for gets no reply at all, so a window cannot count on one
// answer per request.
void ConversationHub::Detail(ControlClient& w, const std::string& pane, const std::string& entry) {
  if (pane.empty() || entry.empty()) return;
  auto v = lookup(pane);
  if (!v) return;
  std::lock_guard lk(v->mu);
  if (!v->supported || !v->stream) return;
  auto d = v->stream->DetailOf(entry);
  if (!d) return;
  base::Json m = base::Json::object();
  m["type"] = "conversationDetail";
  m["id"] = pane;
  m["entry"] = entry;
  m["detail"] = transcript::DetailJSON(*d);
  hub_.Send(w, base::MarshalCompact(m));
}

void ConversationHub::CloseView(ControlClient& w, const std::string& pane) {
  auto v = lookup(pane);
  if (!v) return;
  bool none = false;
  {
    std::lock_guard lk(v->mu);
    v->watchers.erase(&w);
    v->watching = v->watchers.size();
    none = v->watchers.empty();
  }
  // Called after the view's lock is released, because scheduleLight takes mu_.
  if (none) scheduleLight(v);
}

// Copies the views out under mu_ and then locks them one by one without it. A view in a long read
// then delays only this call, not the timers and hooks that need mu_.
void ConversationHub::DropClient(ControlClient& w) {
  std::vector<std::shared_ptr<View>> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& [pane, v] : views_) all.push_back(v);
  }
  for (const auto& v : all) {
    bool left_empty = false;
    {
      std::lock_guard lk(v->mu);
      // True only if this window was the last watcher. A view it did not watch is left alone, so
      // its pending light timer is not started over.
      left_empty = v->watchers.erase(&w) > 0 && v->watchers.empty();
      v->watching = v->watchers.size();
    }
    if (left_empty) scheduleLight(v);
  }
}

// Storing a new timer drops the view's earlier one, so the delay counts from the latest close:
// closed at 0 s, reopened, and closed again at 10 s, the view goes light at 40 s. Reopening
// cancels nothing; the task checks for watchers when it runs. The weak pointer keeps a pending
// timer from owning the view.
void ConversationHub::scheduleLight(const std::shared_ptr<View>& v) {
  std::weak_ptr<View> weak = v;
  std::unique_ptr<base::Timer> spent;  // the view's previous timer, let go outside mu_
  std::lock_guard lk(mu_);
  if (closed_) return;
  spent = std::exchange(light_[v.get()],
                        std::make_unique<base::Timer>(clock_, kLightAfter, [this, weak] {
                          // The view's lock is the pool's to wait for, not
                          // the clock's.
                          (void)hub_.Spawn([weak](std::stop_token) {
                            auto view = weak.lock();
                            if (!view) return;
                            std::lock_guard vl(view->mu);
                            if (view->watchers.empty() && view->stream)
                              view->stream->SetLight(true);
                          });
                        }));
}

// Runs on the caller's thread and returns after the read. A known view needs no resolve, as
// refresh itself notices a changed conversation; only the first event of an unknown pane asks the
// command loop.
void ConversationHub::HookEvent(const std::string& pane) {
  auto v = lookup(pane);
  if (!v) {
    // A busy loop holds no agent's hook: the view is made at a later event.
    std::optional<ResolvedPane> now =
        deps_.resolve_now ? deps_.resolve_now(pane) : std::optional(deps_.resolve(pane));
    if (!now) return;
    ResolvedPane r = std::move(*now);
    if (!r.found) return;
    v = get(pane);
    std::lock_guard lk(v->mu);
    syncLocked(*v, true, r);
  }
  {
    std::lock_guard lk(v->mu);
    refresh(pane, *v);
  }
  // Armed even if the read found nothing, since the reply may still be on its way to the store.
  scheduleSettle(pane, v);
}

// Each event replaces the view's pending timer, so a burst is followed by one read: events at 0, 1
// and 1.5 s lead to a single read at 3.5 s.
void ConversationHub::scheduleSettle(const std::string& pane, const std::shared_ptr<View>& v) {
  std::weak_ptr<View> weak = v;
  std::unique_ptr<base::Timer> spent;  // the view's previous timer, let go outside mu_
  std::lock_guard lk(mu_);
  if (closed_) return;
  spent = std::exchange(settle_[v.get()],
                        std::make_unique<base::Timer>(clock_, kSettle, [this, weak, pane] {
                          {
                            // Held only for the check, and released before the pool is asked to
                            // take the task.
                            std::lock_guard closing(mu_);
                            if (closed_) return;
                          }
                          // The read is the pool's work, not the clock's.
                          (void)hub_.Spawn([weak, pane, this](std::stop_token) {
                            auto view = weak.lock();
                            if (!view) return;
                            std::lock_guard vl(view->mu);
                            refresh(pane, *view);
                          });
                        }));
}

// Needs the view's lock held and a stream present. The frame is built once and shared by all
// watchers.
void ConversationHub::sendResetPage(const std::string& pane, View& v) {
  const std::string frame = pageMessage(pane, v.spec.ID, lastPage(v.stream->Snapshot()));
  for (const auto& [raw, w] : v.watchers) hub_.Send(*w, frame);
}

// Only raises a flag, so closing a pane does not wait for a read in progress. The next refresh
// acts on it.
void ConversationHub::PaneClosed(const std::string& pane) {
  if (auto v = lookup(pane)) v->reread.store(true);
}

std::vector<transcript::Entry> ConversationHub::readNew(View& v) {
  if (!v.watchers.empty()) return v.stream->Refresh();
  // Nobody watches: of what is new, only the newest reply is of use (to the
  // preview), and the first reading of a long conversation must not hold
  // every entry of it at once.
  std::optional<transcript::Entry> reply;
  // Each later reply overwrites the one before: of a1, a prompt and a2, only a2 is returned. The
  // entries left out are not missed, since refresh sends no append when nobody watches.
  v.stream->RefreshEach([&](transcript::Entry&& e) {
    if (e.Kind == "reply") reply = std::move(e);
  });
  std::vector<transcript::Entry> out;
  if (reply) out.push_back(std::move(*reply));
  return out;
}

// A new preview alone changes what the windows are shown: the state is
// pushed for it, not left for the next change of something else.
void ConversationHub::notePreview(const std::string& pane,
                                  const std::vector<transcript::Entry>& fresh) {
  if (preview_.NotePreview(pane, fresh)) hub_.MarkStale();
}

// Needs the view's lock held. It either switches to another conversation and sends a reset page,
// or reads on in the present one and sends what is new.
void ConversationHub::refresh(const std::string& pane, View& v) {
  // Clearing the id makes the comparison below fail, so even the same conversation gets a new
  // stream that reads from the beginning. If the pane has no conversation yet, the id stays empty
  // and the switch happens at a later refresh.
  if (v.reread.exchange(false)) v.sessionID.clear();
  const std::string now = deps_.conversation_of(pane);
  if (!now.empty() && now != v.sessionID) {
    v.sessionID = now;
    v.stream = deps_.stream_for(v.spec, now);
    v.supported = v.stream != nullptr;
    if (!v.stream) {
      // The preview belonged to the former conversation, so it is dropped; the state is pushed
      // only if there was one to drop.
      if (preview_.Drop(pane)) hub_.MarkStale();
      for (const auto& [raw, w] : v.watchers) hub_.Send(*w, unsupportedPage(pane));
      return;
    }
    // Set before the first read, so that with nobody watching the stream does not gather the
    // entries of the whole conversation.
    v.stream->SetLight(v.watchers.empty());
    notePreview(pane, readNew(v));
    (void)v.stream->Reset();
    // Watchers still hold entries of the former conversation, which an append could not replace.
    sendResetPage(pane, v);
    return;
  }
  if (!v.supported || !v.stream) return;
  auto fresh = readNew(v);
  notePreview(pane, fresh);
  // When the stream reports a reset, the new entries do not continue what the windows hold, so
  // they get a fresh last page instead of an append.
  if (v.stream->Reset()) {
    sendResetPage(pane, v);
    return;
  }
  // Also protects fresh.back() below, which needs at least one entry.
  if (fresh.empty() || v.watchers.empty()) return;
  base::Json m = base::Json::object();
  m["type"] = "conversationAppend";
  m["id"] = pane;
  m["entries"] = entriesJSON(fresh);
  m["cursor"] = fresh.back().ID;
  const std::string frame = base::MarshalCompact(m);
  for (const auto& [raw, w] : v.watchers) hub_.Send(*w, frame);
}

// Always answers, with null matches for an empty query or an unknown pane. The query is sent back
// as it was used, trimmed and cut, so "  NUMBER 5 " returns as "NUMBER 5". Only entries the view
// holds are searched, so a light view finds nothing.
void ConversationHub::Search(ControlClient& w, const std::string& pane, const std::string& query) {
  std::string q = base::TrimSpace(query);
  // Cut by code points rather than bytes, so a multi-byte character is not split.
  if (base::utf8::RuneCount(q) > kQueryRunes) q = std::string(base::utf8::CutRunes(q, kQueryRunes));
  base::Json m = base::Json::object();
  m["type"] = "conversationSearch";
  m["id"] = pane;
  m["q"] = q;
  base::Json hits = nullptr;
  bool more = false;
  std::shared_ptr<View> v = pane.empty() || q.empty() ? nullptr : lookup(pane);
  if (v) {
    std::lock_guard lk(v->mu);
    if (v->supported && v->stream) {
      auto all = v->stream->Snapshot();
      // Goes from newest to oldest, so the limit drops the oldest hits. An entry counts once,
      // however often it matches.
      for (auto it = all.rbegin(); it != all.rend(); ++it) {
        auto hit = findSnippet(searchableText(*it), q);
        if (!hit) continue;
        // Tested only after one more match was found: exactly 50 matches leave `more` false, and
        // the 51st sets it.
        if (hits.is_array() && hits.size() == kMaxHits) {
          more = true;
          break;
        }
        if (hits.is_null()) hits = base::Json::array();
        base::Json h = base::Json::object();
        h["entryId"] = it->ID;
        h["kind"] = it->Kind;
        h["snippet"] = hit->snippet;
        h["offset"] = hit->offset;
        hits.push_back(std::move(h));
      }
    }
  }
  m["matches"] = std::move(hits);
  m["more"] = more;
  hub_.Send(w, base::MarshalCompact(m));
}

// ---- The poll: a timer on the clock's service, the reads on the pool ----
//
// The poll runs only while some window watches a conversation: an instance
// nobody looks at has nothing to refresh and is not woken every 2 s for it.
// Open starts it; a tick that finds no view watched lets it lapse.

void ConversationHub::startPoll() {
  std::unique_ptr<base::Timer> spent;  // a lapsed timer, let go outside mu_
  std::lock_guard lk(mu_);
  if (closed_ || poll_armed_) return;
  poll_armed_ = true;
  spent = std::exchange(poll_timer_, pollTimer());
}

// Both callers hold mu_. Each timer fires once, and its tick arms the next before handing the
// reading to the pool, so a slow read does not delay the ticks.
std::unique_ptr<base::Timer> ConversationHub::pollTimer() {
  return base::AfterFuncAligned(clock_, kPoll, [this] {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      // Checked and cleared under the same mu_ that startPoll takes. Open counts its watcher
      // before calling startPoll, so either this tick sees the watcher and goes on, or startPoll
      // finds the poll unarmed and starts it.
      if (!anyWatchedLocked()) {
        poll_armed_ = false;
        return;
      }
      // A timer may replace its own Timer from inside its function.
      poll_timer_ = pollTimer();
    }
    // One poll at a time; a tick that finds one running is skipped.
    if (!polling_.exchange(true)) {
      if (!hub_.Spawn([this](std::stop_token) {
            poll();
            polling_ = false;
          })) {
        // The pool did not take the task, so nothing else would clear the flag and every later
        // tick would be skipped.
        polling_ = false;
      }
    }
  });
}

bool ConversationHub::anyWatchedLocked() {
  for (const auto& [pane, v] : views_) {
    if (v->watching.load() > 0) return true;
  }
  return false;
}

void ConversationHub::poll() {
  auto panes = watched();
  if (panes.empty()) return;
  // Asked with no lock held, as it waits for the command loop. Watched panes that are not working
  // are not read here; hook events and the settle read cover them.
  for (const auto& pane : deps_.working(panes)) {
    auto v = lookup(pane);
    if (!v) continue;
    // Locks one view at a time and for its own refresh only.
    std::lock_guard lk(v->mu);
    refresh(pane, *v);
  }
}

// ---- Commands ----

namespace {

// Null once the part has been erased, and the handlers then do nothing. The returned shared_ptr
// keeps the object alive through the call, even if it is uninstalled meanwhile.
std::shared_ptr<ConversationHub> convosOf(ControlHub& hub) {
  auto p = hub.parts().Of<std::shared_ptr<ConversationHub>>();
  return p ? *p : nullptr;
}

}  // namespace

// Stores the views as a part of the hub, found again by its type. The handlers capture nothing and
// look it up at each command.
void InstallConversationCommands(ControlHub& hub, std::shared_ptr<ConversationHub> convos) {
  hub.parts().Set<std::shared_ptr<ConversationHub>>(
      std::make_shared<std::shared_ptr<ConversationHub>>(std::move(convos)));
  hub.AddCommands({
      {.name = "conversationOpen",
       .runs = Runs::kReader,
       .relay = relay::kPaneWatchersDeskText,
       .handler =
           [](CommandContext& ctx, const Command& c) {
             // Takes the window as a shared_ptr because the work outlives this handler; the other
             // commands finish within the call and take a reference.
             if (auto h = convosOf(ctx.hub)) h->Open(ctx.window, c.id, c.after);
           }},
      {.name = "conversationOlder",
       .runs = Runs::kReader,
       .relay = relay::kPaneWatchersDeskText,
       .handler =
           [](CommandContext& ctx, const Command& c) {
             if (auto h = convosOf(ctx.hub)) h->Older(*ctx.window, c.id, c.before);
           }},
      {.name = "conversationDetail",
       .runs = Runs::kReader,
       .relay = relay::kPaneWatchersDeskText,
       .handler =
           [](CommandContext& ctx, const Command& c) {
             if (auto h = convosOf(ctx.hub)) h->Detail(*ctx.window, c.id, c.entry);
           }},
      {.name = "conversationClose",
       .runs = Runs::kReader,
       .relay = relay::kPaneWatchers,
       .handler =
           [](CommandContext& ctx, const Command& c) {
             if (auto h = convosOf(ctx.hub)) h->CloseView(*ctx.window, c.id);
           }},
      {.name = "conversationSearch",
       .runs = Runs::kReader,
       .relay = relay::kPaneWatchersDeskText,
       .handler =
           [](CommandContext& ctx, const Command& c) {
             if (auto h = convosOf(ctx.hub)) h->Search(*ctx.window, c.id, c.q);
           }},
  });
}

// Removes only the hub's part, not the commands themselves, which from then on find no views and
// do nothing. It does not call Close.
void UninstallConversationCommands(ControlHub& hub) {
  hub.parts().Erase<std::shared_ptr<ConversationHub>>();
}

}  // namespace quillmoor::server

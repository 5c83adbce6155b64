// The live view of each agent pane's stored conversation, served to the
// windows that watch it: a first page of entries, older pages on request, new
// entries as they are written, one entry's full detail, and a search. The
// same per-pane views, kept light (holding no entries) while nobody watches,
// feed the last-reply preview of every agent pane.
//
// A view moves on the pane's hook events (on the thread that delivers them)
// and, while a window watches a working pane, every 2 s: the poll is a timer
// of the clock's timer service whose refreshes run on the worker pool, never
// on the command loop. A view left without watchers goes light 30 s later.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "session/transcript/transcript.h"

namespace quillmoor::base {
class WorkerPool;
}

namespace quillmoor::server {

class ControlClient;
class ControlHub;
class PreviewCache;

// A pane as the views need it, read on the command loop.
struct ResolvedPane {
  agent::Spec spec;
  std::string sessionID;
  bool found = false;   // the pane runs an agent whose spec is known
  bool exists = false;  // a pane with this id is open
};

struct ConversationDeps {
  // Asks the command loop (and waits): the pane's agent and conversation; all
  // empty when the loop closed first.
  std::function<ResolvedPane(const std::string& pane)> resolve;
  // The same for a hook event, which an agent waits for: gives up (nullopt)
  // when the loop does not take it up promptly. Unset: resolve.
  std::function<std::optional<ResolvedPane>(const std::string& pane)> resolve_now;
  // Any thread: the pane's current conversation id ("" for no such pane).
  std::function<std::string(const std::string& pane)> conversation_of;
  // Asks the command loop: which of these panes are open and working.
  std::function<std::set<std::string>(const std::vector<std::string>& panes)> working;
  std::function<std::unique_ptr<session::transcript::Stream>(const agent::Spec&,
                                                             const std::string&)>
      stream_for = session::transcript::StreamFor;
};

// One page of a view: the entries, whether it starts at the first entry, the
// newest id on it (or the id asked after), and whether the window must drop
// what it holds.
struct ConversationPage {
  std::vector<session::transcript::Entry> entries;
  bool atStart = false;
  std::string cursor;
  bool reset = false;
};
// The page a window opening the view gets: what follows `after` when it is
// known, else the last 50 entries.
ConversationPage pageFor(const std::vector<session::transcript::Entry>& entries,
                         const std::string& after);

// One search hit: where the match lies in a snippet of the entry's text.
struct SearchHit {
  std::string snippet;
  int64_t offset = 0;  // in code points
};
// The first case-folded match of query in text, with up to 60 code points
// on either side; none when there is none.
std::optional<SearchHit> findSnippet(std::string_view text, std::string_view query);
// The position (in code points) of the first case-folded match; -1 for none.
int64_t indexFold(const std::u32string& text, const std::u32string& query);

class ConversationHub {
 public:
  static constexpr size_t kPage = 50;
  static constexpr std::chrono::seconds kPoll{2};
  static constexpr std::chrono::seconds kLightAfter{30};
  // A hook event's view is read once more this long after the last event of
  // a burst: an agent may write its last reply just after its turn-end hook
  // returned, and an idle pane is not polled.
  static constexpr std::chrono::seconds kSettle{2};

  ConversationHub(ControlHub& hub, PreviewCache& preview, ConversationDeps deps,
                  base::Clock* clock = nullptr);
  // Closes.
  ~ConversationHub();
  ConversationHub(const ConversationHub&) = delete;
  ConversationHub& operator=(const ConversationHub&) = delete;

  // The window commands; Open hands its work to the worker pool.
  void Open(const std::shared_ptr<ControlClient>& w, const std::string& pane,
            const std::string& after);
  void Older(ControlClient& w, const std::string& pane, const std::string& before);
  void Detail(ControlClient& w, const std::string& pane, const std::string& entry);
  void CloseView(ControlClient& w, const std::string& pane);
  void Search(ControlClient& w, const std::string& pane, const std::string& query);

  // The workspace accepted a hook event of the pane; waits for the refresh.
  void HookEvent(const std::string& pane);
  // A window's connection ended.
  void DropClient(ControlClient& w);
  // The pane closed; its view reads its conversation afresh if the pane
  // comes back.
  void PaneClosed(const std::string& pane);

  // Stops the poll and the light timers; idempotent.
  void Close();

 private:
  struct View;
  std::shared_ptr<View> get(const std::string& pane);
  std::shared_ptr<View> lookup(const std::string& pane);
  std::vector<std::string> watched();
  void syncLocked(View& v, bool light, const ResolvedPane& r);
  void refresh(const std::string& pane, View& v);
  // What the view's refresh found new (only the newest reply when nobody
  // watches), and the preview moved by it; the view's mutex held.
  std::vector<session::transcript::Entry> readNew(View& v);
  void notePreview(const std::string& pane, const std::vector<session::transcript::Entry>& fresh);
  void sendResetPage(const std::string& pane, View& v);
  void scheduleLight(const std::shared_ptr<View>& v);
  void scheduleSettle(const std::string& pane, const std::shared_ptr<View>& v);
  // Arms the poll unless it runs; a tick re-arms it while a view is watched.
  void startPoll();
  std::unique_ptr<base::Timer> pollTimer();
  bool anyWatchedLocked();  // mu_ held
  void poll();

  ControlHub& hub_;
  PreviewCache& preview_;
  ConversationDeps deps_;
  base::Clock& clock_;

  // Guards views_, light_, settle_, closed_, poll_timer_ and poll_armed_;
  // taken before View::mu.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<View>> views_;
  // Each view's pending light timer, in a slot of its own: a view that is
  // closed again replaces only its own timer, never another view's.
  std::map<const View*, std::unique_ptr<base::Timer>> light_;
  // Each view's pending read after its last hook event, likewise.
  std::map<const View*, std::unique_ptr<base::Timer>> settle_;
  bool closed_ = false;
  std::unique_ptr<base::Timer> poll_timer_;
  bool poll_armed_ = false;  // a poll tick is due
  std::atomic<bool> polling_{false};
};

// Installs the conversation commands of the hub's windows.
void InstallConversationCommands(ControlHub& hub, std::shared_ptr<ConversationHub> convos);
void UninstallConversationCommands(ControlHub& hub);

}  // namespace quillmoor::server

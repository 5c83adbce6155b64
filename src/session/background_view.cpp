/*
 * Turns the register's running and ended items into JSON members for display. The overload for a
 * session reads the counts and lists and hands them to the one that builds the object, where
 * itemJSON shapes each item. Texts are bounded and empty ones mostly left out, so the result stays
 * small however much work there is.
 */
#include "session/background_view.h"

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::session {

namespace {

// Applies to each list by itself: the first eight running items and the last eight ended ones.
constexpr size_t kListed = 8;
constexpr size_t kTextBytes = 200;
constexpr std::string_view kEllipsis = "…";

// At most 200 bytes, cut at a character start, the ellipsis included.
std::string bounded(std::string_view s) {
  if (s.size() <= kTextBytes) return std::string(s);
  // The ellipsis takes three bytes in UTF-8, which leaves 197 for the text.
  std::string out(base::utf8::CutBytes(s, kTextBytes - kEllipsis.size()));
  out += kEllipsis;
  return out;
}

// RFC 3339, or nothing for a time never set.
std::string stampText(base::Clock::WallTime t) {
  if (t == base::Clock::WallTime{}) return "";
  return base::FormatRFC3339(base::Time::FromSysUTC(t));
}

// A stated type wins; otherwise the id's prefix serves, so "shell:1" gives "shell" and "agent:1"
// gives "subagent". An empty result leaves the member out.
std::string kindOf(const BackgroundWork& w) {
  if (!w.Info.Type.empty()) return w.Info.Type;
  size_t c = w.ID.find(':');
  if (c == std::string::npos) return "";
  std::string prefix = w.ID.substr(0, c);
  if (prefix == "agent") return "subagent";
  if (prefix == "task") return "";
  return prefix;
}

void putText(base::Json& item, const char* key, std::string_view v) {
  if (!v.empty()) item[key] = bounded(v);
}

// A null end means the item is still running, and that decides which closing members it gets.
base::Json itemJSON(const BackgroundWork& w, const BackgroundEnded* end) {
  base::Json item = base::Json::object();
  size_t c = w.ID.find(':');
  item["id"] = bounded(c == std::string::npos ? w.ID : w.ID.substr(c + 1));
  putText(item, "kind", kindOf(w));
  putText(item, "agentType", w.Info.AgentType);
  putText(item, "description", w.Info.Description);
  putText(item, "command", w.Info.Command);
  item["since"] = stampText(w.Since);
  if (w.Listed) item["listed"] = true;
  if (end == nullptr) {
    putText(item, "confirmed", stampText(w.Confirmed));
    putText(item, "confirmedBy", w.ConfirmedBy);
    if (w.Unverified) item["unverified"] = true;
  } else {
    putText(item, "evidence", end->Evidence);
    putText(item, "ended", stampText(end->At));
  }
  return item;
}

}  // namespace

std::optional<base::Json> BackgroundView(int count, int verified,
                                         const std::vector<BackgroundWork>& running,
                                         const std::vector<BackgroundEnded>& ended) {
  if (count <= 0 && running.empty() && ended.empty()) return std::nullopt;
  base::Json v = base::Json::object();
  v["background"] = count;
  // With 5 running and 3 verified this is 2; the count covers all items, not just those listed.
  v["backgroundUnverified"] = count - verified;
  base::Json work = base::Json::array();
  for (size_t i = 0; i < running.size() && i < kListed; ++i) {
    work.push_back(itemJSON(running[i], nullptr));
  }
  base::Json done = base::Json::array();
  // Ended items come oldest first, so the tail is the newest: of 11, numbers 3 to 10 are shown.
  const size_t from = ended.size() > kListed ? ended.size() - kListed : 0;
  for (size_t i = from; i < ended.size(); ++i) done.push_back(itemJSON(ended[i].Work, &ended[i]));
  v["backgroundWork"] = std::move(work);
  v["backgroundEnded"] = std::move(done);
  return v;
}

std::optional<base::Json> BackgroundView(const Session& s) {
  return BackgroundView(s.BackgroundTasks(), s.BackgroundVerified(), s.ListBackgroundWork(),
                        s.ListBackgroundEnded());
}

}  // namespace quillmoor::session

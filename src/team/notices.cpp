/*
 * Decides when a pane is told about unread mail and words the line it gets. The notifier keeps,
 * under one lock, the highest id told, the time of the last line and the number of reminders for
 * each pane. HookNotice asks Pending first, then passes the unread list to Take and stamps those
 * messages in the store. The text functions share one sender format and end with the same caution.
 */
#include "team/notices.h"

#include "team/text.h"

namespace quillmoor::team {

Notifier::Notifier(base::Clock* clock) : clock_(clock ? clock : &base::RealClock()) {}

// Reads the maps without locking, so the caller must hold mu_. At exactly 300 seconds a reminder
// is due; after two of them it stays false until new mail resets the count.
bool Notifier::due(const std::string& pane) {
  auto at = at_.find(pane);
  if (at == at_.end()) return false;
  auto rep = repeats_.find(pane);
  int repeats = rep == repeats_.end() ? 0 : rep->second;
  return repeats < kMaxReminders && clock_->Now() - at->second >= kReminderAfter;
}

// Relies on ascending ids: the last message above the told id is taken as the newest. With 3 told
// and 4, 5, 6 unread, the count is 3 and the newest is 6.
std::string Notifier::Take(const std::string& pane, const std::vector<Message>& unread) {
  std::lock_guard lock(mu_);
  auto t = told_.find(pane);
  int64_t told = t == told_.end() ? 0 : t->second;
  int count = 0;
  const Message* newest = nullptr;
  for (const auto& m : unread) {
    if (m.ID > told) {
      ++count;
      newest = &m;
    }
  }
  if (newest) {
    told_[pane] = newest->ID;
    at_[pane] = clock_->Now();
    // New mail starts a fresh round of reminders.
    repeats_[pane] = 0;
    return Notice(count, *newest);
  }
  if (!unread.empty() && due(pane)) {
    at_[pane] = clock_->Now();
    ++repeats_[pane];
    return Reminder(static_cast<int>(unread.size()), unread.back());
  }
  return "";
}

// Changes nothing, so asking does not use up a notice.
bool Notifier::Pending(const std::string& pane, int64_t newest) {
  std::lock_guard lock(mu_);
  auto t = told_.find(pane);
  int64_t told = t == told_.end() ? 0 : t->second;
  if (newest > told) return true;
  return newest > 0 && due(pane);
}

std::optional<base::Clock::WallTime> Notifier::LastNotice(const std::string& pane) {
  std::lock_guard lock(mu_);
  auto at = at_.find(pane);
  if (at == at_.end()) return std::nullopt;
  return at->second;
}

void Notifier::Forget(const std::string& pane) {
  std::lock_guard lock(mu_);
  told_.erase(pane);
  at_.erase(pane);
  repeats_.erase(pane);
}

std::string HookNotice(Store& store, Notifier& notifier, const std::string& pane) {
  if (!notifier.Pending(pane, store.NewestUnread(pane))) return "";
  std::vector<Message> unread = store.List(pane, false);
  std::string text = notifier.Take(pane, unread);
  // Mail may have been read between Pending and List, so Take can still have nothing to say.
  if (text.empty()) return "";
  std::vector<int64_t> ids;
  ids.reserve(unread.size());
  for (const auto& m : unread) ids.push_back(m.ID);
  // Stamps the list Take saw; mail that arrived since then keeps its own notice.
  store.MarkNotified(pane, ids);
  return text;
}

std::string noticeSender(const Message& m) {
  // Only the user's label appears without quotes, and noticeWord drops quotes from agent names.
  if (m.From.User) return "the user (at the window)";
  std::string out = "\"" + noticeWord(m.From.Name, 32, "another agent") + "\"";
  if (!m.From.Role.empty()) out += " (role \"" + noticeWord(m.From.Role, 16, "") + "\")";
  return out;
}

std::string Notice(int count, const Message& m) {
  std::string phrase =
      count <= 1 ? "1 new message" : fmt::format("{} new messages, the latest", count);
  return fmt::format("[quillmoor] {} from {} (#{}). Run: quillmoor inbox. {}", phrase,
                     noticeSender(m), m.ID, kCaution);
}

std::string Reminder(int count, const Message& m) {
  std::string phrase =
      count <= 1 ? "1 unread message" : fmt::format("{} unread messages, the latest", count);
  return fmt::format("[quillmoor] Reminder: {} from {} (#{}). Run: quillmoor inbox. {}", phrase,
                     noticeSender(m), m.ID, kCaution);
}

std::string FollowLine(const Message& m) {
  return fmt::format("[quillmoor] New message #{} from {}. Read it: quillmoor inbox read {}. {}",
                     m.ID, noticeSender(m), m.ID, kCaution);
}

std::string FollowDigest(int count, const Message& m) {
  return fmt::format(
      "[quillmoor] {} new messages, the latest #{} from {}. List them: quillmoor inbox. {}", count,
      m.ID, noticeSender(m), kCaution);
}

}  // namespace quillmoor::team

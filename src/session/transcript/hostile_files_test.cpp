// What an agent's store may hold besides conversations: named pipes and
// devices under a conversation's name, a file swapped for a pipe between the
// listing and the read, a sparse transcript of gigabytes. Every reader must
// answer at once (a reader that waits is ended by the test watchdog) and
// read nothing from them.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/regular_file.h"
#include "session/transcript/chat.h"
#include "session/transcript/claude.h"
#include "session/transcript/internal.h"
#include "session/transcript/transcript.h"
#include "testsupport/temp_state.h"

namespace quillmoor::session::transcript {
namespace {

using testing::HasSubstr;

constexpr char kDir[] = "/work/app";
constexpr char kPipe[] = "11111111-1111-4111-8111-111111111111";
constexpr char kZero[] = "22222222-2222-4222-8222-222222222222";
constexpr char kReal[] = "33333333-3333-4333-8333-333333333333";

std::string exchange(const std::string& prompt, const std::string& reply) {
  return std::string(R"({"type":"user","cwd":"/work/app","timestamp":"2026-01-02T03:04:05Z",)") +
         R"("uuid":"u1","message":{"role":"user","content":")" + prompt + "\"}}\n" +
         R"({"type":"assistant","timestamp":"2026-01-02T03:04:06Z","uuid":"a1",)" +
         R"("message":{"role":"assistant","content":[{"type":"text","text":")" + reply + "\"}]}}\n";
}

class HostileStore : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = home() + "/projects/" + projectSlug(kDir);
    ASSERT_TRUE(base::MkdirAll(folder_, 0700));
    ASSERT_EQ(::mkfifo(file(kPipe).c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", file(kZero).c_str()), 0);
    real_ = state_.WriteFile("claude/projects/" + projectSlug(kDir) + "/" + kReal + ".jsonl",
                             exchange("fix the bug", "Fixed it."));
  }
  std::string home() const { return state_.root() + "/claude"; }
  std::string file(const std::string& id) const { return folder_ + "/" + id + ".jsonl"; }
  // Puts a named pipe where the file was, as a rename would.
  void swapForPipe(const std::string& path) {
    const std::string fifo = path + ".fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::rename(fifo.c_str(), path.c_str()), 0);
  }

  testsupport::TempState state_;
  std::string folder_, real_;
};

TEST_F(HostileStore, PipesAndDevicesAreNeitherListedNorRead) {
  auto list = claudeConversations(home(), kDir);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, kReal);
  EXPECT_EQ((*list)[0].Summary, "fix the bug");

  for (const char* id : {kPipe, kZero}) {
    EXPECT_EQ(claudePath(home(), id), "") << id;
    EXPECT_TRUE(claudeReplies(home(), id, 3).empty()) << id;
    EXPECT_EQ(transcriptCwd(file(id)), "") << id;
    auto stream = newClaudeStream(home(), id);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->Refresh().empty()) << id;
    auto follower = followClaude(home(), id);
    auto [stats, st] = follower->Poll([](const ExportEvent&) { return base::Ok(); });
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(base::Is(st.error(), kErrNoConversation)) << st.error().Text();
  }
  auto tail = tailLines(file(kPipe));
  ASSERT_FALSE(tail);
  EXPECT_TRUE(base::Is(tail.error(), base::kErrNotRegular));
}

TEST_F(HostileStore, AFileSwappedForAPipeAfterItWasFoundIsRefused) {
  auto stream = newClaudeStream(home(), kReal);
  auto follower = followClaude(home(), kReal);
  std::vector<ExportEvent> events;
  auto sink = [&](const ExportEvent& e) {
    events.push_back(e);
    return base::Ok();
  };
  ASSERT_EQ(stream->Refresh().size(), 2u);
  ASSERT_TRUE(follower->Poll(sink).second);
  ASSERT_EQ(events.size(), 2u);
  // The listing saw a file; by the time it is read again it is a pipe.
  ASSERT_TRUE(claudeConversations(home(), kDir));

  swapForPipe(real_);

  EXPECT_TRUE(stream->Refresh().empty());
  auto [stats, st] = follower->Poll(sink);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrUnreadable));
  // The refusal says which file and why.
  EXPECT_THAT(st.error().Text(), HasSubstr(real_ + " is a named pipe"));
  EXPECT_EQ(events.size(), 2u);
  auto list = claudeConversations(home(), kDir);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(claudeReplies(home(), kReal, 3).empty());
}

TEST_F(HostileStore, ASparseTranscriptOfTwoGigabytesIsFollowedToItsEnd) {
  // The conversation's real lines, then 2 GiB of a hole: no disk is used, and
  // every reader still goes through the whole of it.
  {
    base::UniqueFd fd(::open(real_.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), int64_t{2} << 30), 0);
  }
  auto stream = newClaudeStream(home(), kReal);
  stream->SetLight(true);
  std::vector<Entry> seen;
  stream->RefreshEach([&](Entry&& e) { seen.push_back(std::move(e)); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Kind, "reply");
  EXPECT_EQ(seen[1].Markdown, "Fixed it.");
  EXPECT_EQ(stream->EntryCount(), 0);
  EXPECT_TRUE(stream->Refresh().empty());  // nothing after the hole yet

  auto list = claudeConversations(home(), kDir);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Summary, "fix the bug");
  EXPECT_EQ((*list)[0].Size, int64_t{2} << 30);
  // The last 4 MiB are all hole: no reply there.
  EXPECT_TRUE(claudeReplies(home(), kReal, 3).empty());
}

TEST_F(HostileStore, TheChatAgentsTranscriptsAreJudgedTheSameWay) {
  const std::string chats = state_.StateDir() + "/chats";
  ASSERT_TRUE(base::MkdirAll(chats, 0700));
  ASSERT_EQ(::mkfifo((chats + "/pipe.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (chats + "/zero.jsonl").c_str()), 0);
  for (const char* id : {"pipe", "zero"}) {
    auto stream = Chat().OpenStream(agent::Spec{}, id);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->Refresh().empty()) << id;
    EXPECT_TRUE(Chat().Replies(agent::Spec{}, id, 3).empty()) << id;
  }
  auto rows = Chat().Conversations(agent::Spec{}, kDir);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_TRUE(rows->empty());
}

}  // namespace
}  // namespace quillmoor::session::transcript

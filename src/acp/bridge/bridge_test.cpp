/*
 * Drives a bridge with hand-built session updates and checks what its snapshots, details, plan,
 * usage and cards give back. Small helpers build the updates, and tests that need a bridge make
 * their own, so entry numbers start again at e1. No agent process is involved: updates and turn
 * calls are made directly in the order a client would deliver them, and the handler test puts a
 * lambda in the user's place. Many expected values follow from the fixed limits in the bridge
 * header, so changing a limit there breaks assertions here.
 */
#include "acp/bridge/bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace quillmoor::acp::bridge {
namespace {

ContentBlock text(std::string t) {
  ContentBlock b;
  b.Type = "text";
  b.Text = std::move(t);
  return b;
}

// A zero leaves that limit at its default, so a test can squeeze one limit and keep the other out
// of the way.
Config config(int max_entries, int64_t detail_budget) {
  Config c;
  c.MaxEntries = max_entries;
  c.DetailBudget = detail_budget;
  return c;
}

Update chunk(std::string kind, std::string text) {
  Update u;
  u.Kind = std::move(kind);
  // Qualified because the parameter named text hides the helper function of the same name here.
  u.Content = bridge::text(std::move(text));
  return u;
}

Update tool(std::string kind, std::string id, std::string status = "") {
  Update u;
  u.Kind = std::move(kind);
  u.ToolCallID = std::move(id);
  u.Status = std::move(status);
  return u;
}

// Reduces a snapshot to its entry kinds in order, so one comparison checks both the number of
// entries and where the splits fell.
std::vector<std::string> kinds(const Bridge& b) {
  std::vector<std::string> out;
  for (const auto& e : b.Snapshot()) out.push_back(e.Kind);
  return out;
}

using Kinds = std::vector<std::string>;

TEST(BridgeTest, PiecesMergeUntilAnotherKindOrANewToolCall) {
  Bridge b({});
  b.Update(chunk("agent_message_chunk", "Hel"));
  b.Update(chunk("agent_message_chunk", "lo"));
  EXPECT_EQ(kinds(b), (Kinds{"reply"}));
  EXPECT_EQ(b.Snapshot()[0].Markdown, "Hello");
  EXPECT_EQ(b.Snapshot()[0].ID, "e1");
  // A thought between reply pieces ends the first reply, so the "!" that follows opens a third
  // entry instead of extending "Hello".
  b.Update(chunk("agent_thought_chunk", "hm"));
  b.Update(chunk("agent_message_chunk", "!"));
  EXPECT_EQ(kinds(b), (Kinds{"reply", "thinking", "reply"}));
  const auto think = b.Snapshot()[1];
  // Chars counts the two characters of "hm"; the reasoning itself is held as detail and read
  // through DetailOf.
  EXPECT_EQ(think.Chars, 2);
  EXPECT_TRUE(think.HasDetail);
  EXPECT_EQ(b.DetailOf(think.ID)->Text, "hm");

  Bridge t({});
  t.Update(tool("tool_call", "t1"));
  t.Update(chunk("agent_message_chunk", "a"));
  t.Update(tool("tool_call_update", "t1", "in_progress"));  // known: does not split
  t.Update(chunk("agent_message_chunk", "b"));
  EXPECT_EQ(kinds(t), (Kinds{"tool", "reply"}));
  t.Update(tool("tool_call", "t2"));  // new: splits
  t.Update(chunk("agent_message_chunk", "c"));
  EXPECT_EQ(kinds(t), (Kinds{"tool", "reply", "tool", "reply"}));
  // "a" and "b" share one entry although an update to the known call t1 came between them.
  EXPECT_EQ(t.Snapshot()[1].Markdown, "ab");
}

TEST(BridgeTest, ToolCallsTheFirstAnnouncementWinsAndStatusesMap) {
  Bridge b({});
  Update first = tool("tool_call", "t1", "pending");
  first.Title = "Read file";
  first.ToolKind = "read";
  b.Update(first);
  // Announces the id t1 again under another title: no second entry appears and the first title
  // stays.
  Update again = first;
  again.Title = "Other";
  b.Update(again);
  ASSERT_EQ(b.Snapshot().size(), 1u);
  EXPECT_EQ(b.Snapshot()[0].Label, "Read file");
  EXPECT_EQ(b.Snapshot()[0].Name, "read");
  EXPECT_EQ(b.Snapshot()[0].Status, "running");
  // An update for an id that was never announced still makes an entry, labelled "tool" because it
  // brings no title.
  b.Update(tool("tool_call_update", "unknown"));
  ASSERT_EQ(b.Snapshot().size(), 2u);
  EXPECT_EQ(b.Snapshot()[1].Label, "tool");

  // The cases run one after another on the same entry, so they also show that no status is final:
  // the last one takes the call from "error" back to "running".
  const struct {
    std::string in, want;
  } cases[] = {{"in_progress", "running"}, {"completed", "ok"}, {"weird", "ok"},
               {"failed", "error"},        {"", "error"},       {"pending", "running"}};
  for (const auto& c : cases) {
    b.Update(tool("tool_call_update", "t1", c.in));
    EXPECT_EQ(b.Snapshot()[0].Status, c.want) << c.in;
  }
}

TEST(BridgeTest, PlanAndUsage) {
  Bridge b({});
  Update p;
  p.Kind = "plan";
  // Sends 150 rows against kPlanRows, which is 100. The first rows are the ones kept, so index 99
  // holds "step 99".
  for (int i = 0; i < 150; ++i) p.Plan.push_back({"step " + std::to_string(i), "high", "pending"});
  b.Update(p);
  EXPECT_EQ(b.Plan().size(), 100u);
  EXPECT_EQ(b.Plan()[99].Content, "step 99");
  // An empty plan replaces the old one; it is not taken as "no change".
  p.Plan.clear();
  b.Update(p);
  EXPECT_TRUE(b.Plan().empty());

  Update u;
  u.Kind = "usage_update";
  u.Used = 10;
  u.Size = 100;
  u.UsageCost = Cost{1.5, "USD"};
  b.Update(u);
  u.Used = 20;
  // An absent size keeps the last one, and a cost that is not a number is refused along with its
  // currency. Only Used moves: {10, 100, 1.5, USD} becomes {20, 100, 1.5, USD}.
  u.Size.reset();
  u.UsageCost = Cost{std::numeric_limits<double>::quiet_NaN(), "EUR"};
  b.Update(u);
  EXPECT_EQ(b.UsageOf(), (Usage{20, 100, 1.5, "USD"}));
}

TEST(BridgeTest, DiffsInlineUpToTheLimitAndOutputsSummarised) {
  auto diffOf = [](size_t bytes) {
    Update u = tool("tool_call_update", "d", "completed");
    ToolContent c;
    c.Type = "diff";
    c.Path = "f";
    // The text has no line feed, so whatever its length it counts as one added line in the
    // summary.
    c.NewText = std::string(bytes, 'x');
    u.Contents.push_back(c);
    return u;
  };
  // A new file's diff is its headers, a hunk line and "+" and the text.
  Bridge probe({});
  probe.Update(diffOf(10));
  // The fixed cost around the text is measured, not written out, so that the sizes below land
  // exactly on the limit even if the diff headers change.
  const size_t overhead = probe.Snapshot()[0].Diff.size() - 10;
  // 65536 bytes are still kept inside the entry; 65537 move to the detail store and leave a
  // summary behind.
  for (size_t size : {kInlineDiff, kInlineDiff + 1}) {
    Bridge b({});
    b.Update(diffOf(size - overhead));
    const auto e = b.Snapshot()[0];
    if (size == kInlineDiff) {
      EXPECT_EQ(e.Diff.size(), kInlineDiff);
      EXPECT_FALSE(e.HasDetail);
    } else {
      EXPECT_TRUE(e.Diff.empty());
      EXPECT_TRUE(e.HasDetail);
      EXPECT_EQ(e.Summary, "+1 -0 lines changed");
      EXPECT_EQ(b.DetailOf(e.ID)->Diff.size(), size);
    }
  }

  auto output = [](std::string text) {
    Update u = tool("tool_call_update", "o", "completed");
    ToolContent c;
    c.Type = "content";
    c.Content = bridge::text(std::move(text));
    u.Contents.push_back(c);
    return u;
  };
  Bridge b({});
  // One line of 4096 characters still fits the summary whole, so no detail is needed.
  b.Update(output(std::string(4096, 'y')));
  EXPECT_EQ(b.Snapshot()[0].Summary, std::string(4096, 'y'));
  EXPECT_FALSE(b.Snapshot()[0].HasDetail);
  Bridge two({});
  // More than one line does not fit a summary: the first line stands there with the line count,
  // and the full text becomes detail.
  two.Update(output("first\nsecond"));
  EXPECT_EQ(two.Snapshot()[0].Summary, "first (2 lines)");
  EXPECT_EQ(two.DetailOf("e1")->Text, "first\nsecond");

  Bridge raw({});
  Update r = tool("tool_call_update", "r", "completed");
  // Raw output that is a JSON string is shown as its contents without the quotes, while an object,
  // as below, is shown as its JSON text.
  r.RawOutput = R"("plain")";
  raw.Update(r);
  EXPECT_EQ(raw.Snapshot()[0].Summary, "plain");
  r.RawOutput = R"({"a":1})";
  raw.Update(r);
  EXPECT_EQ(raw.Snapshot()[0].Summary, R"({"a":1})");

  // Covers ids that are not "e" and a number, a number that was never given (e9), and e1, which
  // exists but holds no detail because its output fits the summary.
  for (const char* id : {"", "e", "x1", "e1x", "e9", "e1"}) {
    EXPECT_FALSE(raw.DetailOf(id).has_value()) << id;
  }
}

TEST(BridgeTest, TurnsAddPromptsAndNotices) {
  const struct {
    std::string reason;
    Kinds want;
    std::string text;
  } cases[] = {{"end_turn", {"prompt"}, ""},
               {"", {"prompt"}, ""},
               {"cancelled", {"prompt", "notice"}, "Turn cancelled."},
               {"max_tokens", {"prompt", "notice"}, "Turn ended: max_tokens"}};
  for (const auto& c : cases) {
    Bridge b({});
    b.TurnStart("  hi\x1b[31m ");
    EXPECT_EQ(b.StatusOf(), "working");
    b.TurnEnd(c.reason);
    EXPECT_EQ(b.StatusOf(), "idle");
    EXPECT_EQ(kinds(b), c.want) << c.reason;
    EXPECT_EQ(b.Snapshot()[0].Text, "  hi\x1b[31m ");  // the prompt as sent
    // Entry 1 exists only when a notice was added; the first two cases leave just the prompt, and
    // indexing past it would be invalid.
    if (!c.text.empty()) {
      EXPECT_EQ(b.Snapshot()[1].Text, c.text);
    }
  }
}

// A reopened session's replay: the user's words become prompt entries, their
// pieces merged, cleaned like every text of the agent's.
TEST(BridgeTest, ReplayedUserMessagesArePrompts) {
  Bridge b({});
  b.Update(chunk("user_message_chunk", "fix "));
  // U+202E is a direction override. Cleaning removes it, and the two pieces then join as "fix the
  // tests".
  b.Update(chunk("user_message_chunk", "the\u202e tests"));
  b.Update(chunk("agent_message_chunk", "done"));
  b.Update(chunk("user_message_chunk", "thanks"));
  EXPECT_EQ(kinds(b), (Kinds{"prompt", "reply", "prompt"}));
  EXPECT_EQ(b.Snapshot()[0].Text, "fix the tests");
  EXPECT_EQ(b.Snapshot()[2].Text, "thanks");
  // Replayed words do not mark a turn in flight, unlike a prompt recorded through TurnStart.
  EXPECT_EQ(b.StatusOf(), "idle");
}

TEST(BridgeTest, CleanRemovesEscapesControlsAndDirectionMarks) {
  // An operating system command ends at the bell, so the title goes and "ok" stays. The two bytes
  // that are not UTF-8 become one U+FFFD. A device control string without its terminator takes the
  // rest of the text. In the last case the control byte ends the sequence without belonging to it
  // and is then removed on its own.
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain\ttext\n", "plain\ttext\n"},
      {"\x1b[1;31mred\x1b[0m \x1b]0;title\x07ok \u202Eevil \xff\xfe!", "red ok evil \uFFFD!"},
      {"a\r\nb\x7f\u200Bc\uFEFF", "a\nbc"},
      {"end\x1b", "end"},
      {"\x1bP unterminated", ""},
      {"\x1b(Bx", "x"},
      {"\x1b[\x01x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
  EXPECT_EQ(line("  one\ntwo", 10), "one");
  // The ellipsis comes on top of the limit: four characters are kept and the mark is added after
  // them.
  EXPECT_EQ(line("abcdefghij", 4), "abcd…");
}

TEST(BridgeTest, TheOldestNonPromptEntriesAreDroppedToNineTenths) {
  // The zero detail budget means the default, so the entry count alone forces the drops here.
  Bridge b(config(10, 0));
  b.TurnStart("first");
  for (int i = 0; i < 10; ++i) {
    b.Update(tool("tool_call", "t" + std::to_string(i)));
  }
  // 11 entries: down to 9, the prompt kept.
  const auto s = b.Snapshot();
  ASSERT_EQ(s.size(), 9u);
  EXPECT_EQ(s[0].Kind, "prompt");
  // e2 and e3, the calls t0 and t1, are gone, so e4 now follows the prompt.
  EXPECT_EQ(s[1].ID, "e4");
  EXPECT_EQ(b.Dropped(), 2);
  // A dropped call's later update makes a new entry.
  b.Update(tool("tool_call_update", "t0"));
  // Eleven numbers were given out before this one; the number of a dropped entry is not used
  // again.
  EXPECT_EQ(b.Snapshot().back().ID, "e12");
}

TEST(BridgeTest, TheDetailBudgetTrimsTheOldestDetail) {
  // Ten bytes of detail in all, with the entry count left at its default.
  Bridge b(config(0, 10));
  b.Update(chunk("agent_thought_chunk", "12345678"));
  b.Update(chunk("agent_message_chunk", "x"));
  // 8 bytes and 6 more exceed 10, so the older detail goes and 6 bytes remain. The reply in
  // between keeps the two thoughts from merging into one entry.
  b.Update(chunk("agent_thought_chunk", "abcdef"));
  const auto s = b.Snapshot();
  // The entry itself stays in the list; only its detail is gone.
  EXPECT_FALSE(s[0].HasDetail);
  EXPECT_FALSE(b.DetailOf("e1").has_value());
  EXPECT_TRUE(s[2].HasDetail);
  EXPECT_EQ(b.DetailOf("e3")->Text, "abcdef");
}

TEST(CardTest, OptionsIdsSummaryAndCommand) {
  PermissionRequest req;
  req.RequestID = "7";
  req.SessionID = "s";
  req.Call.Title = "Edit b";
  req.Call.Kind = "edit";
  req.Call.RawInput = R"({"command": "rm -rf \u001b[31m/"})";
  // This id and the next clean to the same text, which forces the second to be shown as "same~2".
  req.Options.push_back({"same\x1b[0m", "A", "allow_once"});
  req.Options.push_back({"same", "B", "allow_always"});
  // An option with an empty id is skipped but still takes a position, so the next one, whose id
  // cleans to nothing, is shown as "option-4".
  req.Options.push_back({"", "skipped", ""});
  req.Options.push_back({"\x01\x02", "C", "reject_once"});
  // Three usable options come before these, so the first 13 of the 20 fill the card's 16 places.
  for (int i = 0; i < 20; ++i) req.Options.push_back({"o" + std::to_string(i), "n", "k"});
  MadeCard m = MakeCard(req);
  ASSERT_EQ(m.card.Options.size(), 16u);
  EXPECT_EQ(m.card.Options[0].OptionID, "same");
  EXPECT_EQ(m.card.Options[1].OptionID, "same~2");
  EXPECT_EQ(m.card.Options[2].OptionID, "option-4");
  EXPECT_EQ(m.ids[1].second, "same");
  EXPECT_EQ(m.ids[0].second, "same\x1b[0m");
  EXPECT_EQ(m.card.Summary, "edit: Edit b");
  EXPECT_EQ(m.card.Command, "rm -rf /");
  // With a location the file's last path element replaces the title in the summary.
  req.Call.Locations.push_back({"/tmp/a/b.txt", std::nullopt});
  // A command that is not a string, or input that is not an object, gives an empty command and no
  // exception.
  req.Call.RawInput = R"({"command": 3})";
  m = MakeCard(req);
  EXPECT_EQ(m.card.Summary, "edit b.txt");
  EXPECT_EQ(m.card.File, "/tmp/a/b.txt");
  EXPECT_EQ(m.card.Command, "");
  req.Call.RawInput = R"(["command"])";
  EXPECT_EQ(MakeCard(req).card.Command, "");
}

TEST(CardTest, NumbersShareAnOddUpperHalf) {
  const uint64_t a = NextCardSeq(), b = NextCardSeq();
  EXPECT_EQ(a >> 32, b >> 32);
  EXPECT_EQ((a >> 32) & 1, 1u);
  EXPECT_LT(a, 1ull << 53);
  EXPECT_EQ(b & 0xFFFFFFFF, (a & 0xFFFFFFFF) + 1);
}

TEST(CardTest, TheHandlerMapsTheAnswerBackAndAlwaysClosesTheCard) {
  auto b = std::make_shared<Bridge>(Config{});
  PermissionRequest req;
  req.RequestID = "1";
  req.Call.Title = "Run ls";
  // Both ids are shown as "ok" once cleaned, so the answer can be mapped back only through the
  // shown ids "ok" and "ok~2".
  req.Options = {{"ok\x1b[0m", "Allow", "allow_once"}, {"ok", "Allow always", "allow_always"}};
  const struct {
    std::string answer, want;
  } cases[] = {{"ok~2", "ok"}, {"ok", "ok\x1b[0m"}, {"", ""}, {"nope", ""}};
  for (const auto& c : cases) {
    std::optional<Card> seen;
    Status status;
    std::string activity;
    // Runs while the card is open and calls the bridge from inside the wait. This works because
    // the handler does not hold the bridge's lock while it waits for the answer.
    auto h = MakeHandler(b, [&](std::stop_token, const Card& card) {
      seen = b->Pending();
      status = b->StatusOf();
      activity = b->Activity();
      EXPECT_EQ(card.Seq, seen->Seq);
      EXPECT_EQ(card.Options.size(), 2u);
      return c.answer;
    });
    // The default stop token never signals a withdrawal, so the answer alone decides the result.
    EXPECT_EQ(h->Permission({}, req), c.want) << c.answer;
    ASSERT_TRUE(seen.has_value());
    EXPECT_NE(seen->Seq, 0u);
    EXPECT_EQ(status, "waiting");
    EXPECT_EQ(activity, "waiting for permission: Run ls");
    EXPECT_FALSE(b->Pending().has_value());
    EXPECT_EQ(b->StatusOf(), "idle");
  }
}

}  // namespace
}  // namespace quillmoor::acp::bridge

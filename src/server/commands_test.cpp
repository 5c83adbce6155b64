/*
 * Checks command handling with literal inputs: decoding a control frame into a Command, the label
 * used in failure reports, the command table, the relay rule for each device role, and the notice
 * encoding. The table is tested alone and through ControlHub, which gathers entries with
 * AddCommands and fixes them at SealCommands or at the first lookup. Handlers stay empty because
 * nothing here dispatches a command. The two death tests expect the program to stop with a message
 * naming the command at fault.
 */
#include "server/commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "server/control.h"
#include "server/loop.h"

namespace quillmoor::server {
namespace {

// Covers one key of each value type. The unknown key holds a nested object, to show that whatever
// lies under such a key is skipped without failing the frame.
TEST(DecodeCommandTest, ReadsEveryKindOfKey) {
  auto c =
      DecodeCommand(R"({"cmd":"setWeights","id":"p1","cols":120,"rows":40,"weights":[0.25,1,null],)"
                    R"("cardSeq":18446744073709551615,"allowShell":true,"files":["a","b"],)"
                    R"("stamps":{"a":"1","b":null},"spec":"the body","msgId":7,"ghDraft":true,)"
                    R"("unknownKey":{"anything":[1]}})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->cmd, "setWeights");
  EXPECT_EQ(c->id, "p1");
  EXPECT_EQ(c->cols, 120);
  EXPECT_EQ(c->rows, 40);
  // A null element keeps its place in the list and reads as 0, so later weights do not shift. A
  // null in "stamps" likewise keeps its key, with an empty value.
  EXPECT_EQ(c->weights, (std::vector<double>{0.25, 1, 0}));
  // The largest uint64_t, 2^64 - 1. A double cannot hold it exactly, so a decoder that passed
  // integers through floating point would fail here.
  EXPECT_EQ(c->card_seq, 18446744073709551615ull);
  EXPECT_TRUE(c->allow_shell);
  EXPECT_EQ(c->files, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->stamps, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(c->task_body, "the body");
  EXPECT_EQ(c->msg_id, 7);
  EXPECT_TRUE(c->gh_draft);
}

// "size" is left out while "text", "force" and "roots" are null: both ways must leave the field at
// its default.
TEST(DecodeCommandTest, MissingAndNullKeysReadAsEmpty) {
  auto c = DecodeCommand(R"({"cmd":"save","text":null,"force":null,"roots":null})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->text, "");
  EXPECT_FALSE(c->force);
  EXPECT_TRUE(c->roots.empty());
  EXPECT_EQ(c->size, 0);
}

// Only keys are matched loosely; the value "newTab" keeps its case, which matters because the
// table looks names up exactly.
TEST(DecodeCommandTest, KeysMatchRegardlessOfCaseAfterAnExactMatch) {
  auto c = DecodeCommand(R"({"CMD":"newTab","Text":"x"})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->cmd, "newTab");
  EXPECT_EQ(c->text, "x");
}

// No value is converted to fit: "80" is not a number, 1 is not a boolean, 1.5 is not an integer,
// and 1e30 is beyond int64_t, which ends near 9.2e18. One bad element, as in [1,"2"], refuses the
// whole frame rather than being dropped, and so does text after the closing brace.
TEST(DecodeCommandTest, WrongTypesAndNonObjectsAreRefused) {
  const char* bad[] = {
      "",
      "not json",
      "[]",
      "\"newTab\"",
      "7",
      R"({"cmd":5})",
      R"({"cmd":"resize","cols":"80"})",
      R"({"cmd":"resize","cols":1.5})",
      R"({"cmd":"resize","cols":1e30})",
      R"({"cmd":"x","force":"true"})",
      R"({"cmd":"x","force":1})",
      R"({"cmd":"x","weights":[1,"2"]})",
      R"({"cmd":"x","weights":{"a":1}})",
      R"({"cmd":"x","files":"a"})",
      R"({"cmd":"x","files":[1]})",
      R"({"cmd":"x","stamps":{"a":1}})",
      R"({"cmd":"x","stamps":["a"]})",
      R"({"cmd":"x","cardSeq":-1})",
      R"({"cmd":"x","cardSeq":0.5})",
      R"({"cmd":"x","msgId":true})",
      R"({"cmd":"x"} trailing)",
  };
  for (const char* frame : bad) EXPECT_FALSE(DecodeCommand(frame).has_value()) << frame;
}

// The third name has exactly 24 letters and stays whole; the fourth has 30 and loses its last six.
// An "é" takes two bytes in UTF-8, so a cut at 24 bytes would leave only 12 of them.
TEST(CommandLabelTest, NamesTheCommandCutAt24Characters) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"", "handling a command"},
      {"newTab", "handling the newTab command"},
      {"abcdefghijklmnopqrstuvwx", "handling the abcdefghijklmnopqrstuvwx command"},
      {"abcdefghijklmnopqrstuvwxyz1234", "handling the abcdefghijklmnopqrstuvwx… command"},
      // Counted in characters, not bytes.
      {"ééééééééééééééééééééééééé", "handling the éééééééééééééééééééééééé… command"},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandLabel(c.name), c.want) << c.name;
}

// The entries are given in reverse order, so Names() shows that the table sorts them itself.
// "table" is a prefix of "tableProbe" and sorts just before it, so a lookup that skipped the final
// equality check would wrongly find it.
TEST(CommandTableTest, EntriesAreFoundByExactNameInNameOrder) {
  CommandTable t(
      {{.name = "zProbe", .runs = Runs::kAsk, .relay = relay::kFullDevices, .handler = {}},
       {.name = "tableProbe", .runs = Runs::kLoop, .relay = relay::kFullDevices, .handler = {}}});
  CommandRef e = t.Find("tableProbe");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->runs, Runs::kLoop);
  EXPECT_EQ(t.Find("TableProbe"), nullptr);
  EXPECT_EQ(t.Find("table"), nullptr);
  EXPECT_EQ(t.Names(), (std::vector<std::string>{"tableProbe", "zProbe"}));
}

// The two equal names are not neighbours in the input, so comparing adjacent entries before
// sorting would miss them. EXPECT_DEATH runs the statement in a child process and matches its
// stderr against the text.
TEST(CommandTableDeathTest, TwoEntriesOfOneNameStopTheProgram) {
  EXPECT_DEATH(CommandTable({{.name = "twice", .relay = relay::kFullDevices, .handler = {}},
                             {.name = "once", .relay = relay::kFullDevices, .handler = {}},
                             {.name = "twice", .relay = relay::kFullDevices, .handler = {}}}),
               "two commands are named twice");
}

// Both hubs register "hubProbe" with a different Runs value, so a table shared between them would
// either stop the program or give one of them the wrong value.
TEST(CommandTableTest, AHubsTableIsItsOwnAndFixedOnceSealed) {
  Loop loop;
  ControlHub a(loop, {});
  ControlHub b(loop, {});
  a.AddCommands(
      {{.name = "hubProbe", .runs = Runs::kTask, .relay = relay::kFullDevices, .handler = {}},
       {.name = "onlyA", .runs = Runs::kAsk, .relay = relay::kFullDevices, .handler = {}}});
  b.AddCommands(
      {{.name = "hubProbe", .runs = Runs::kLoop, .relay = relay::kFullDevices, .handler = {}}});
  EXPECT_EQ(a.FindCommand("hubProbe")->runs, Runs::kTask);
  EXPECT_EQ(b.FindCommand("hubProbe")->runs, Runs::kLoop);
  EXPECT_NE(a.FindCommand("onlyA"), nullptr);
  EXPECT_EQ(b.FindCommand("onlyA"), nullptr);
  // Looking up sealed the table: an entry found stays where it is.
  CommandRef found = a.FindCommand("onlyA");
  EXPECT_EQ(a.commands().entries().size(), 2u);
  EXPECT_EQ(a.FindCommand("onlyA"), found);
}

// The loop and the hub are made inside the statement, so they exist only in the child process that
// is expected to die.
TEST(CommandTableDeathTest, AddingToASealedTableStopsTheProgram) {
  EXPECT_DEATH(
      {
        Loop loop;
        ControlHub hub(loop, {});
        hub.SealCommands();
        hub.AddCommands({{.name = "late", .relay = relay::kFullDevices, .handler = {}}});
      },
      "the late command was added after its window server was built");
}

// The same devices are run against each access constant. "Full" with a capital F is not "full", so
// that device falls to the watcher rule because its watch flag is set.
TEST(RelayRuleTest, EachRoleGetsItsOwnRule) {
  const DeviceAccess full{"full", false};
  const DeviceAccess viewer{"viewer", false};
  const DeviceAccess watcher{"viewer", true};
  // Any role other than exactly "full" is a viewer.
  const DeviceAccess odd{"Full", true};
  CommandEntry plain{.name = "plain", .relay = relay::kFullDevices, .handler = {}};
  CommandEntry watched{.name = "watched", .relay = relay::kPaneWatchers, .handler = {}};
  CommandEntry text{.name = "text", .relay = relay::kDeskText, .handler = {}};
  CommandEntry watched_text{
      .name = "watchedText", .relay = relay::kPaneWatchersDeskText, .handler = {}};
  CommandEntry unset{.name = "unset", .relay = std::nullopt, .handler = {}};
  struct Case {
    // A pointer, so that nullptr can stand for a command name that no entry has.
    const CommandEntry* entry;
    DeviceAccess access;
    RelayMay want;
  };
  const Case cases[] = {
      {&plain, full, RelayMay::kRun},
      {&plain, viewer, RelayMay::kRefused},
      {&plain, watcher, RelayMay::kRefused},
      {&watched, full, RelayMay::kRun},
      {&watched, viewer, RelayMay::kRefused},
      {&watched, watcher, RelayMay::kRun},
      {&watched, odd, RelayMay::kRun},
      {&text, full, RelayMay::kDeskOnly},
      {&text, watcher, RelayMay::kRefused},
      {&watched_text, full, RelayMay::kDeskOnly},
      {&watched_text, viewer, RelayMay::kRefused},
      {&watched_text, watcher, RelayMay::kDeskOnly},
      // An entry without a rule, or no entry at all: full devices only.
      {&unset, full, RelayMay::kRun},
      {&unset, watcher, RelayMay::kRefused},
      {nullptr, full, RelayMay::kRun},
      {nullptr, watcher, RelayMay::kRefused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RelayRule(c.entry, c.access), c.want)
        << (c.entry ? c.entry->name : "none") << " " << c.access.role << " " << c.access.watch;
  }
}

TEST(NoticeFrameTest, KeysInOrderAndKindOnlyWhenSet) {
  EXPECT_EQ(NoticeFrame("Saved <ok>", false),
            R"({"type":"notice","text":"Saved \u003cok\u003e","error":false})");
  EXPECT_EQ(NoticeFrame("Allow?", true, "approval"),
            R"({"type":"notice","text":"Allow?","error":true,"kind":"approval"})");
  EXPECT_EQ(MessageType(R"({"type":"state","x":1})"), "state");
  EXPECT_EQ(MessageType("[1]"), "");
}

}  // namespace
}  // namespace quillmoor::server

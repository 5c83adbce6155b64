/*
 * Saves layouts through Save or writes them by hand into a temporary state directory, then checks
 * what Load and Peek return, which bytes and files are left on disk, and which notes TakeKept
 * hands over. Load and Peek answer on two levels: an error when reading failed, and an empty value
 * when there is no usable layout. The notes and the state reader are shared by the whole process,
 * so the fixture resets them around each test. Tests of failing reads install their own reader,
 * then take it out again before they save.
 */
#include "store/layout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/fs.h"
#include "store/store.h"
#include "testsupport/temp_state.h"

namespace quillmoor::store {
namespace {

// The digits in kFile are the hash of kRoot, as the first case of LayoutName shows, so the two
// constants have to change together.
constexpr char kRoot[] = "/home/ana/src/app";
constexpr char kFile[] = "layout-ce1934104828e9bd.json";

class LayoutFile : public ::testing::Test {
 protected:
  void SetUp() override { resetForTest(); }
  // The reader and the state cleared here outlive the fixture object. A test that stopped early
  // with a failing reader installed would otherwise pass it on to the next one.
  void TearDown() override {
    SetStateReader({});
    resetForTest();
  }

  std::string Path(const std::string& name = kFile) const { return ts_.StateDir() + "/" + name; }
  // Writes a layout file by hand, the state directory created first.
  void Put(const std::string& bytes, const std::string& name = kFile) {
    // A failed ASSERT in a helper leaves just the helper, so the calling test goes on after it.
    ASSERT_TRUE(Dir().has_value());
    ASSERT_TRUE(base::WriteFile(Path(name), bytes).has_value());
  }
  // A failed read comes back as its error text in angle brackets, so a comparison with the
  // expected JSON fails and shows the reason.
  std::string Read(const std::string& name = kFile) const {
    auto b = base::ReadFile(Path(name));
    return b ? *b : "<" + b.error().Text() + ">";
  }
  // Lstat looks at the name itself, so a link whose target is gone still counts as existing.
  bool Exists(const std::string& name) const { return base::Lstat(Path(name)).has_value(); }

  testsupport::TempState ts_;
};

Pane MakePane(std::string id, std::string kind, std::string cwd) {
  Pane p;
  p.ID = std::move(id);
  p.Kind = std::move(kind);
  p.Cwd = std::move(cwd);
  return p;
}

// Version and Root are left for Save to fill in. Two calls with the same pane id give equal
// states, which UnchangedSaveDoesNotRewrite depends on, while another id changes both the leaf and
// the focus.
State OneTab(const std::string& pane = "p1") {
  State st;
  Tab t;
  t.Title = "app";
  Node leaf;
  leaf.Pane = MakePane(pane, "agent", kRoot);
  leaf.Pane->Agent = "claude";
  t.Root = leaf;
  t.Focus = pane;
  st.Tabs.push_back(t);
  st.HandNames = true;
  return st;
}

TEST(LayoutName, HashOfTheNormalisedRoot) {
  struct Case {
    const char* root;
    const char* hash;
  } cases[] = {
      {"/home/ana/src/app", "ce1934104828e9bd"},
      {"/home/ana/src/app/", "ce1934104828e9bd"},
      {"/home//ana/src/./app", "ce1934104828e9bd"},
      {"/", "af63a24c860189fe"},
      {"//", "af63a24c860189fe"},
  };
  // A trailing slash, a doubled slash and a "." segment all give the same hash, so each spelling
  // of a root leads to the same file.
  for (const auto& c : cases) EXPECT_EQ(hashRoot(c.root), c.hash) << c.root;
  EXPECT_EQ(hashString(""), "cbf29ce484222325");  // the offset basis, zero-padded to 16
  EXPECT_EQ(hashString("a"), "af63dc4c8601ec8c");
}

TEST_F(LayoutFile, SaveWritesTheFileForm) {
  State st = OneTab();
  ASSERT_TRUE(Save("/home/ana/src/app/", st).has_value());
  // Save writes into the state it is given: the version, and the root without its trailing slash.
  EXPECT_EQ(st.Version, 2);
  EXPECT_EQ(st.Root, kRoot);
  // The text is compared byte for byte, which fixes the key order, the two-space indent and the
  // missing final newline. Fields left at their defaults, such as the weight, are absent, but
  // "active" is written even when it is 0.
  EXPECT_EQ(Read(), R"({
  "version": 2,
  "tabs": [
    {
      "title": "app",
      "focus": "p1",
      "root": {
        "pane": {
          "id": "p1",
          "kind": "agent",
          "cwd": "/home/ana/src/app",
          "agent": "claude"
        }
      }
    }
  ],
  "active": 0,
  "root": "/home/ana/src/app",
  "handNames": true
})");
  struct stat sb {};
  ASSERT_EQ(::stat(Path().c_str(), &sb), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // A state without tabs is written with null rather than an empty list, and an unset HandNames
  // leaves no key.
  State root;
  ASSERT_TRUE(Save("/", root).has_value());
  EXPECT_EQ(Read("layout-af63a24c860189fe.json"), R"({
  "version": 2,
  "tabs": null,
  "active": 0,
  "root": "/"
})");
}

// Nearly every field gets a value other than its default, so one lost by the encoder or the
// decoder breaks the equality below. AutoReview is false on one pane and true on the other,
// because unset is a third state.
TEST_F(LayoutFile, EveryFieldRoundTrips) {
  State st;
  st.Active = 1;
  st.HandNames = true;
  Tab a;
  a.Title = "a <b> & c";
  a.Named = true;
  a.Auto = "auto";
  Node split;
  split.Dir = "v";
  split.Weight = 2.5;
  Node full;
  full.Weight = 1;
  // The reference points into full, so the pane has to be complete before split.Children takes its
  // copy of full.
  Pane& f = full.Pane.emplace(MakePane("p1", "agent", "/w"));
  f.Name = "n";
  f.Agent = "codex";
  f.Model = "m";
  f.Routed = "r";
  f.RoutedFrom = "rf";
  f.RoutedFromAgent = "rfa";
  f.Task = "t";
  f.BatonID = "b";
  f.Role = "ro";
  f.Root = "/other";
  f.Conversation = "c";
  f.Cols = 120;
  f.Rows = 40;
  f.Parent = "p0";
  f.Locked = true;
  f.Recording = true;
  f.Transport = "structured";
  f.AgentSession = "sess-7";
  f.AgentSessionAdapter = "codex";
  f.AutoReview = false;
  Node shell;
  shell.Pane = MakePane("p2", "shell", "/w");
  shell.Pane->AutoReview = true;
  split.Children = {full, shell};
  a.Root = split;
  Tab empty;  // a tab without a tree
  st.Tabs = {a, empty};

  ASSERT_TRUE(Save(kRoot, st).has_value());
  auto got = Load(kRoot);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  // The first star opens the result and the second the optional inside it. The states can be equal
  // because Save has already put the version and root into st.
  EXPECT_EQ(**got, st);

  const std::string text = Read();
  EXPECT_NE(text.find(R"("title": "a \u003cb\u003e \u0026 c")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("weight": 2.5)"), std::string::npos);
  // The newline in the pattern also shows that the weight is the last member of its node.
  EXPECT_NE(text.find("\"weight\": 1\n"), std::string::npos) << text;  // integral: no ".0"
  EXPECT_NE(text.find(R"("autoReview": false)"), std::string::npos);
  EXPECT_NE(text.find(R"("root": null)"), std::string::npos);
  // Key order of a pane follows the record.
  EXPECT_LT(text.find("\"transport\""), text.find("\"autoReview\""));
  EXPECT_NE(text.find(R"("agentSession": "sess-7")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("agentSessionAdapter": "codex")"), std::string::npos) << text;
  EXPECT_LT(text.find("\"cols\""), text.find("\"parent\""));
}

// An absent file is a success without a value, and nothing is noted about it.
TEST_F(LayoutFile, NothingSavedIsNone) {
  auto got = Load(kRoot);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(TakeKept().empty());
}

TEST_F(LayoutFile, UnusableVersionsAreSetAside) {
  const std::string what = "the saved layout for /home/ana/src/app";
  struct Case {
    const char* name;
    std::string bytes;
    KeptWhy why;
  } cases[] = {
      {"newer", R"({"version": 3, "tabs": []})", KeptNewer},
      {"no version", R"({"tabs": []})", KeptDamaged},
      {"version 0", R"({"version": 0})", KeptDamaged},
      {"negative version", R"({"version": -1})", KeptDamaged},
      {"version as text", R"({"version": "2"})", KeptDamaged},
      {"invalid JSON", R"({"version": 2,)", KeptDamaged},
      {"not an object", R"([1, 2])", KeptDamaged},
      {"weight of the wrong type", R"({"version":2,"tabs":[{"root":{"weight":"1"}}]})",
       KeptDamaged},
      {"pane of the wrong type", R"({"version":2,"tabs":[{"root":{"pane":[]}}]})", KeptDamaged},
      {"fractional size", R"({"version":2,"tabs":[{"root":{"pane":{"cols":80.5}}}]})", KeptDamaged},
  };
  // TakeKept empties the list of notes, so each round sees exactly one. The set-aside copy is
  // removed at the end of a round, since a leftover would push the next one to a numbered name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.bytes);
    auto got = Load(kRoot);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_FALSE(got->has_value());
    EXPECT_FALSE(Exists(kFile));
    EXPECT_EQ(Read(std::string(kFile) + ".damaged"), c.bytes);
    const auto kept = TakeKept();
    ASSERT_EQ(kept.size(), 1u);
    // A file from a newer version gets the same ".damaged" suffix as a broken one; the difference
    // lies in the reason alone.
    EXPECT_EQ(kept[0], (Kept{what, Path() + ".damaged", c.why}));
    ASSERT_TRUE(base::Remove(Path() + ".damaged").has_value());
  }
}

TEST_F(LayoutFile, NewerVersionSentence) {
  // There are no tabs in this file, so the version number by itself decides the outcome.
  Put(R"({"version": 7})");
  ASSERT_TRUE(Load(kRoot).has_value());
  const auto kept = TakeKept();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Sentence(),
            "the saved layout for /home/ana/src/app could not be used, because it was saved by a "
            "newer version of Quillmoor; the file has been set aside rather than saved over, and "
            "is kept as " +
                Path() + ".damaged");
}

TEST_F(LayoutFile, PeekSetsAsideDamagedFilesToo) {
  Put("{not json");
  // The first name is taken, so the damaged file goes to ".damaged.1" instead of replacing the
  // earlier copy.
  Put("x", std::string(kFile) + ".damaged");
  auto got = Peek(kRoot);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(Read(std::string(kFile) + ".damaged.1"), "{not json");
  EXPECT_EQ(TakeKept().size(), 1u);
}

// In version 1 the kind held the agent's name. Migration turns kind "claude" into kind "agent"
// with agent "claude", leaves "shell" alone, and makes an empty kind with an agent into "agent".
// The third pane sits one split deeper, so the whole tree has to be walked.
TEST_F(LayoutFile, VersionOneIsMigratedInMemory) {
  const std::string v1 = R"({
  "version": 1,
  "tabs": [{"root": {"dir": "h", "children": [
    {"pane": {"id": "a", "kind": "claude", "cwd": "/w"}},
    {"pane": {"id": "b", "kind": "shell", "cwd": "/w"}},
    {"dir": "v", "children": [{"pane": {"id": "c", "kind": "", "cwd": "/w", "agent": "codex"}}]}
  ]}}]
})";
  Put(v1);
  auto got = Load(kRoot);
  ASSERT_TRUE(got.has_value() && got->has_value());
  const State& st = **got;
  EXPECT_EQ(st.Version, 2);
  const Node& root = *st.Tabs[0].Root;
  EXPECT_EQ(root.Children[0].Pane->Kind, "agent");
  EXPECT_EQ(root.Children[0].Pane->Agent, "claude");
  EXPECT_EQ(root.Children[1].Pane->Kind, "shell");
  EXPECT_EQ(root.Children[1].Pane->Agent, "");
  EXPECT_EQ(root.Children[2].Children[0].Pane->Kind, "agent");
  EXPECT_EQ(root.Children[2].Children[0].Pane->Agent, "codex");
  EXPECT_EQ(Read(), v1);  // the file keeps saying 1 until the next save

  // Save changes its argument and st is a const view into got, so a copy is saved.
  State again = st;
  ASSERT_TRUE(Save(kRoot, again).has_value());
  EXPECT_NE(Read().find("\"version\": 2"), std::string::npos);
}

TEST(LayoutMigrate, AcceptsOnlyKnownVersions) {
  // Version 1 is missing here because VersionOneIsMigratedInMemory covers it through Load.
  for (int64_t v : {-1, 0, 3, 100}) {
    State st;
    st.Version = v;
    EXPECT_FALSE(migrate(st)) << v;
  }
  State two;
  two.Version = 2;
  EXPECT_TRUE(migrate(two));
}

// The root recorded inside the file decides whose layout it is, not the file name. A foreign file
// is neither returned nor set aside, and the next Save takes its place.
TEST_F(LayoutFile, AnotherRootsFileIsIgnoredAndReplaced) {
  const std::string other = R"({"version": 2, "tabs": [], "root": "/other"})";
  Put(other);
  for (auto* op : {&Load, &Peek}) {
    auto got = op(kRoot);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
  }
  EXPECT_EQ(Read(), other);
  EXPECT_TRUE(TakeKept().empty());

  State st = OneTab();
  ASSERT_TRUE(Save(kRoot, st).has_value());
  auto got = Load(kRoot);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Root, kRoot);
}

TEST_F(LayoutFile, RootIsComparedNormalisedAndMayBeMissing) {
  // With no root recorded there is nothing to contradict the one asked for, so the layout is
  // accepted.
  Put(R"({"version": 2, "tabs": [{"title": "x"}]})");
  auto got = Load(kRoot);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Tabs[0].Title, "x");

  Put(R"({"version": 2, "root": "/home/ana//src/app/"})");
  got = Peek(kRoot);
  ASSERT_TRUE(got.has_value() && got->has_value());
}

// Keys match whatever their case and unknown ones are skipped. A null tab becomes a tab without a
// tree instead of being dropped, so "active": 1 still points at the second tab.
TEST_F(LayoutFile, ReadsLeniently) {
  Put(R"({"VERSION": 2, "Tabs": [null, {"root": {"pane": {}}, "extra": [1]}],
          "active": 1, "unknown": {"x": 1}})");
  auto got = Peek(kRoot);
  ASSERT_TRUE(got.has_value() && got->has_value());
  const State& st = **got;
  ASSERT_EQ(st.Tabs.size(), 2u);
  EXPECT_FALSE(st.Tabs[0].Root.has_value());
  ASSERT_TRUE(st.Tabs[1].Root.has_value());
  EXPECT_TRUE(st.Tabs[1].Root->Pane.has_value());  // an empty pane still makes a leaf
  // A missing autoReview stays unset, which is different from false.
  EXPECT_FALSE(st.Tabs[1].Root->Pane->AutoReview.has_value());
  EXPECT_EQ(st.Active, 1);
}

// A read that fails for a reason other than absence.
StateReader Denied() {
  // Reads through the state reader fail, while the fixture's Read goes straight to the disk and
  // still sees the contents. Unlike a change of file mode, this also fails when the tests run as
  // root.
  return [](const std::string& path) -> base::Result<std::string> {
    return base::Unexpected(base::Error::Sys("open", path, EACCES));
  };
}

// A failed Load is remembered, and the next Save then moves the old file to ".unread" before it
// writes. A failed Peek leaves no such memory.
TEST_F(LayoutFile, UnreadableFileIsMovedAsideOnlyAfterLoad) {
  Put("old");
  SetStateReader(Denied());
  auto peeked = Peek(kRoot);
  ASSERT_FALSE(peeked.has_value());
  EXPECT_TRUE(peeked.error().Text().starts_with("read layout: ")) << peeked.error().Text();
  EXPECT_TRUE(base::Is(peeked.error(), base::kErrPermission));
  SetStateReader({});

  // Peek noted nothing, so the save replaces the file in place.
  State st = OneTab();
  ASSERT_TRUE(Save(kRoot, st).has_value());
  EXPECT_FALSE(Exists(std::string(kFile) + ".unread"));
  EXPECT_TRUE(TakeKept().empty());

  Put("older");
  SetStateReader(Denied());
  ASSERT_FALSE(Load(kRoot).has_value());
  SetStateReader({});
  EXPECT_EQ(Read(), "older");  // reading leaves it alone
  ASSERT_TRUE(Save(kRoot, st).has_value());
  EXPECT_EQ(Read(std::string(kFile) + ".unread"), "older");
  const auto kept = TakeKept();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0],
            (Kept{"the saved layout for /home/ana/src/app", Path() + ".unread", KeptUnread}));
}

TEST_F(LayoutFile, SaveIsRefusedWhenTheUnreadFileCannotBeKept) {
  Put("older");
  Put("", std::string(kFile) + ".unread");
  // With the plain ".unread" this fills 100 names, which leaves no free one for the old file.
  for (int i = 1; i <= 99; ++i) Put("", std::string(kFile) + ".unread." + std::to_string(i));
  SetStateReader(Denied());
  ASSERT_FALSE(Load(kRoot).has_value());
  SetStateReader({});
  State st = OneTab();
  auto s = Save(kRoot, st);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Text().starts_with(
      "write layout: what was saved there before could not be read, and could not be moved "
      "aside either"))
      << s.error().Text();
  // Refusing the save keeps the old contents where they were.
  EXPECT_EQ(Read(), "older");
}

TEST_F(LayoutFile, WeightThatCannotBeWrittenFailsTheEncode) {
  State st = OneTab();
  // JSON has no form for NaN, so the save stops while encoding, before any file is made.
  st.Tabs[0].Root->Weight = std::numeric_limits<double>::quiet_NaN();
  auto s = Save(kRoot, st);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Text().starts_with("encode layout: ")) << s.error().Text();
  EXPECT_FALSE(Exists(kFile));
}

TEST_F(LayoutFile, UnchangedSaveDoesNotRewrite) {
  State st = OneTab();
  ASSERT_TRUE(Save(kRoot, st).has_value());
  // Back-date the file so that any rewrite would show.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  // A date far in the past shows up a rewrite even where file times are coarse.
  ASSERT_EQ(::utimensat(AT_FDCWD, Path().c_str(), old, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(Path().c_str(), &before), 0);

  State same = OneTab();
  ASSERT_TRUE(Save(kRoot, same).has_value());
  struct stat after {};
  ASSERT_EQ(::stat(Path().c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
  // Replacing the file by renaming a new one over it would give another inode.
  EXPECT_EQ(after.st_ino, before.st_ino);

  // A real change has to move the time, which proves that the check above can fail.
  State changed = OneTab("p2");
  ASSERT_TRUE(Save(kRoot, changed).has_value());
  ASSERT_EQ(::stat(Path().c_str(), &after), 0);
  EXPECT_NE(after.st_mtim.tv_sec, 1000000000);
}

}  // namespace
}  // namespace quillmoor::store

/*
 * Checks how the baton store keeps batons and its JSON records on disk: exact bytes, modes, error
 * texts, and the handling of damaged, linked or oversized files. The fixture gives a test its own
 * temporary folder and store, plants files behind the store's back, then compares the store's
 * answers with what is left in the folder. Log lines and record renames go through hooks that are
 * not part of the store object, so the fixture clears both when a test ends. The last two tests
 * work as a pair, running two fresh programs against one folder.
 */
#include "baton/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/fs.h"
#include "baton/store_internal.h"
#include "testsupport/run_again.h"
#include "testsupport/temp_state.h"

namespace quillmoor::baton {
namespace {

namespace si = storeinternal;

// A temporary state folder, the store of its batons folder, and the store's
// log lines.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : store_(state_.StateDir() + "/batons") {
    // The hook appends under the lock that logs() takes, so a line logged on another thread cannot
    // race with a reader. It is installed in the body because mu_ and logs_ are declared after
    // store_ and do not exist earlier.
    SetLogFunc([this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs_.push_back(line);
    });
  }
  // Runs before the members are destroyed, so no log line can reach a dead logs_. Clearing the
  // rename hook here matters when an ASSERT leaves a test before its own reset.
  ~StoreTest() override {
    SetLogFunc(nullptr);
    setRecordRename(nullptr);
  }

  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::string dir() const { return store_.Dir(); }
  std::string file(const std::string& name) const { return dir() + "/" + name; }
  // A failed read comes back as the error text in angle brackets, so a comparison with expected
  // bytes fails with the reason in view.
  std::string read(const std::string& name) const {
    auto r = base::ReadFile(file(name));
    return r ? *r : "<" + r.error().Text() + ">";
  }
  // ASSERT macros return from the function they stand in, so this must return void, and a failure
  // here ends put but not the test that called it.
  void put(const std::string& name, const std::string& data) {
    ASSERT_TRUE(base::MkdirAll(dir(), 0700));
    ASSERT_TRUE(base::WriteFile(file(name), data, 0600));
  }
  // Sets access and modification time alike, cut to whole seconds, so two files given the same t
  // have equal times. With AT_SYMLINK_NOFOLLOW a link's own times change and not its target's.
  void age(const std::string& path, WallTime t) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct timespec ts[2] = {{s, 0}, {s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  Baton baton(const std::string& id, const std::string& goal = "g") {
    Baton b;
    b.ID = id;
    b.Title = "t " + id;
    b.Sections[Section(kGoal)] = goal;
    return b;
  }

  // Members are built in declaration order and store_ needs the folder of state_, so state_ must
  // stay ahead of it.
  testsupport::TempState state_;
  Store store_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

// The ids rise in both date and text order, which the list order and the sorted record keys
// expected below rely on.
const std::string kID1 = "20260101-000000-aaaaaa";
const std::string kID2 = "20260102-000000-bbbbbb";
const std::string kID3 = "20260103-000000-cccccc";

TEST_F(StoreTest, PathsOnlyForValidIds) {
  EXPECT_EQ(store_.Path(kID1), dir() + "/" + kID1 + ".md");
  // The cases are a path leading out of the folder, upper-case letters, a trailing newline and an
  // empty id. Load gives them the same error as an absent baton, while the writing calls name the
  // bad id.
  for (const char* bad : {"../x", "20260101-000000-AAAAAA", "20260101-000000-aaaaaa\n", ""}) {
    EXPECT_EQ(store_.Path(bad), "") << bad;
    EXPECT_EQ(store_.Load(bad).error().Text(), "no such baton");
  }
  EXPECT_EQ(store_.Save(baton("../x")).error().Text(), "\"../x\" is not a baton id");
  EXPECT_EQ(store_.SetSource("x", "y").error().Text(), "\"x\" is not a baton id");
  EXPECT_EQ(store_.Load(kID1).error().Text(), "no such baton");
}

TEST_F(StoreTest, SavedOnceAndLoaded) {
  ASSERT_TRUE(store_.Save(baton(kID1, "first")));
  // The goal differs from the first save, so the byte comparison below shows that a refused save
  // left the first file as it was.
  auto again = store_.Save(baton(kID1, "second"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), kErrAlreadySaved));
  EXPECT_EQ(again.error().Text(), "a baton with that id is already saved");
  EXPECT_EQ(read(kID1 + ".md"), Render(baton(kID1, "first")));
  EXPECT_EQ(base::Stat(file(kID1 + ".md"))->st_mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(dir())->st_mode & 0777, 0700u);
  auto loaded = store_.Load(kID1);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->section(kGoal), "first");

  // A baton file without an id in its front matter gets the id it was asked by.
  put(kID2 + ".md", "---\n\n---\n# Baton: x\n");
  EXPECT_EQ(store_.Load(kID2)->ID, kID2);
}

TEST_F(StoreTest, CarefulReads) {
  ASSERT_TRUE(store_.Save(baton(kID1)));
  const std::string target = state_.WriteFile("elsewhere.md", Render(baton(kID2)));
  // The target is a well-formed baton with the very id asked for, so being a link is the one
  // ground for the refusal.
  ASSERT_EQ(::symlink(target.c_str(), store_.Path(kID2).c_str()), 0);
  EXPECT_EQ(store_.Load(kID2).error().Text(), kID2 + ".md is not a regular file");
  // A hard link to a file outside the store is no baton of the store's either,
  // and a listing leaves it out.
  ASSERT_EQ(::unlink(store_.Path(kID2).c_str()), 0);
  // Both names now belong to one regular file with a link count of two, which a check of the file
  // type alone would let through.
  ASSERT_EQ(::link(target.c_str(), store_.Path(kID2).c_str()), 0);
  EXPECT_EQ(store_.Load(kID2).error().Text(),
            kID2 + ".md has more than one name on disk (a hard link), so it is not read as a baton");
  {
    auto listed = store_.List();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().ID, kID1);
  }
  ASSERT_EQ(::unlink(store_.Path(kID2).c_str()), 0);

  // The limit is on the bytes: exactly 1 MiB loads, one more does not.
  std::string text = Render(baton(kID3));
  // Filler brings the text to exactly 1,048,576 bytes (1024 * 1024). The later put adds one byte,
  // and that oversized file stays in the folder, so the listing further down has to leave it out
  // as well.
  text += std::string(1'048'576 - text.size(), 'x');
  put(kID3 + ".md", text);
  EXPECT_TRUE(store_.Load(kID3));
  put(kID3 + ".md", text + "x");
  EXPECT_EQ(store_.Load(kID3).error().Text(), kID3 + ".md is too large to be a baton");

  // Neither of these two names is a baton id plus .md: the first has no id and the second has
  // upper-case letters. The directory after them has a fitting name but is no regular file.
  put("notes.md", Render(baton(kID1)));
  put("20260104-000000-DDDDDD.md", Render(baton(kID1)));
  ASSERT_TRUE(base::MkdirAll(file("20260105-000000-eeeeee.md"), 0700));
  // Front matter naming another id sorts by that id.
  Baton renamed = baton("20261231-000000-ffffff");
  // By file name this would be the oldest entry, but the id inside is from the end of 2026, so it
  // comes first in the newest-first list.
  put("20250101-000000-000000.md", Render(renamed));
  auto list = store_.List();
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& b : *list) ids.push_back(b.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"20261231-000000-ffffff", kID1}));

  // A batons folder that does not exist gives an empty list, not an error.
  Store missing(state_.root() + "/none/batons");
  auto empty = missing.List();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(StoreTest, NotesFilesAsBatons) {
  // Text without front matter becomes a baton with no id and no creation time. The title is the
  // file name without its extension. The text goes into one section with its edges trimmed, the
  // zero-width space at the end included, while the line break inside stays.
  auto plan =
      ReadFileVerified(state_.WriteFile("plan.txt", "\n  do this\nthen that \u200b\n\n"), nullptr);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Title, "plan");
  EXPECT_EQ(plan->ID, "");
  EXPECT_TRUE(plan->Created.IsZero());
  EXPECT_EQ(plan->Sections,
            (std::map<Section, std::string>{{"Where things stand", "do this\nthen that"}}));
  // Just the last extension is dropped, so archive.tar.gz keeps .tar, and .notes, which is all
  // extension, leaves an empty title.
  EXPECT_EQ(ReadFileVerified(state_.WriteFile("archive.tar.gz", "x"), nullptr)->Title,
            "archive.tar");
  EXPECT_EQ(ReadFileVerified(state_.WriteFile(".notes", "x"), nullptr)->Title, "");
  auto real = ReadFileVerified(state_.WriteFile("b.md", Render(baton(kID1, "real goal"))), nullptr);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->ID, kID1);
  EXPECT_EQ(real->section(kGoal), "real goal");

  int checked_fd = -1;
  // The check receives an open descriptor and not a path, so it judges the file that was actually
  // opened. Its error refuses the read and is passed on word for word.
  auto refused = ReadFileVerified(state_.WriteFile("c.txt", "x"), [&](int fd) -> base::Status {
    checked_fd = fd;
    return base::Unexpected(base::Error::New("c.txt is on a network file system"));
  });
  EXPECT_GE(checked_fd, 0);
  EXPECT_EQ(refused.error().Text(), "c.txt is on a network file system");
  EXPECT_TRUE(base::IsNotExist(ReadFileVerified(state_.root() + "/nothing", nullptr).error()));
}

TEST_F(StoreTest, Sources) {
  EXPECT_EQ(store_.Source(kID1), "");
  ASSERT_TRUE(store_.SetSource(kID2, "Anthropic <models>"));
  ASSERT_TRUE(store_.SetSource(kID1, "OpenAI"));
  // An empty source is stored as an empty text and does not remove the entry, as the bytes below
  // show.
  ASSERT_TRUE(store_.SetSource(kID1, ""));
  // Keys come out sorted whatever order they were set in, with two spaces of indent, no final line
  // break, and angle brackets written as escapes. Source gives the brackets back as they were.
  EXPECT_EQ(read("sources.json"),
            "{\n  \"20260101-000000-aaaaaa\": \"\",\n  \"20260102-000000-bbbbbb\": \"Anthropic "
            "\\u003cmodels\\u003e\"\n}");
  EXPECT_EQ(store_.Source(kID2), "Anthropic <models>");
  EXPECT_EQ(base::Stat(file("sources.json"))->st_mode & 0777, 0600u);

  // A damaged record is copied aside first; a sound temporary copy's content lives on.
  put("sources.json", "{broken");
  // With the .bad name taken, the damaged bytes must go to .bad.1 and leave the older copy
  // untouched.
  put("sources.json.bad", "older damage");
  put(".record-sources.json-1.tmp", "{\"" + kID3 + "\": \"from the copy\"}");
  EXPECT_EQ(store_.Source(kID3), "from the copy");
  // The write starts from the content of the temporary copy, so the new entry joins the one for
  // kID3 and does not replace it.
  ASSERT_TRUE(store_.SetSource(kID1, "new"));
  EXPECT_EQ(read("sources.json.bad.1"), "{broken");
  EXPECT_EQ(read("sources.json.bad"), "older damage");
  EXPECT_EQ(read("sources.json"),
            "{\n  \"" + kID1 + "\": \"new\",\n  \"" + kID3 + "\": \"from the copy\"\n}");

  // A record that cannot be read is left as it is.
  ASSERT_TRUE(base::Remove(file("sources.json")));
  // A directory at the record's name cannot be read as a file at all, which is treated differently
  // from damage: nothing is set aside, SetSource refuses, and Source answers with an empty text.
  ASSERT_TRUE(base::MkdirAll(file("sources.json"), 0700));
  auto refused = store_.SetSource(kID1, "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with(
      "the sources file cannot be read, so it is left as it is: "))
      << refused.error().Text();
  EXPECT_TRUE(base::IsDir(file("sources.json")));
  EXPECT_EQ(store_.Source(kID1), "");
}

TEST(Records, Shapes) {
  struct Case {
    std::string name, bytes;
    bool sound;
  };
  // The name decides which values are allowed: times in used.json and prune.json, free texts in
  // sources.json, lists of texts in overflow.json and whole numbers in overflow-retries.json. A
  // bare null is sound, but a file of no bytes is not.
  const Case cases[] = {
      {"used.json", "null", true},
      {"used.json", "", false},
      {"used.json", "[]", false},
      {"used.json", "{\"a\": \"2026-01-02T03:04:05+01:00\"}", true},
      {"used.json", "{\"a\": \"yesterday\"}", false},
      {"prune.json", "{\"seen\": \"\"}", false},
      {"sources.json", "{\"a\": \"yesterday\"}", true},
      {"sources.json", "{\"a\": 1}", false},
      {"overflow.json", "{\"a\": [\"/x\", \"/y\"], \"b\": []}", true},
      {"overflow.json", "{\"a\": \"/x\"}", false},
      {"overflow-retries.json", "{\"/x\": 3}", true},
      {"overflow-retries.json", "{\"/x\": 1.5}", false},
      {"overflow-retries.json", "{\"/x\": \"3\"}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(recordShape(c.name, c.bytes), c.sound) << c.name << c.bytes;
}

TEST_F(StoreTest, WritesAndTheirWayBack) {
  ASSERT_TRUE(base::MkdirAll(dir(), 0700));
  // The map orders its keys, so kID1 comes first in the file although it is given second here.
  ASSERT_TRUE(store_.writeJSON("used.json",
                               std::map<std::string, std::string>{{kID2, "2026-01-02T00:00:00Z"},
                                                                  {kID1, "2026-01-01T00:00:00Z"}}));
  EXPECT_EQ(read("used.json"), "{\n  \"" + kID1 + "\": \"2026-01-01T00:00:00Z\",\n  \"" + kID2 +
                                   "\": \"2026-01-02T00:00:00Z\"\n}");
  ASSERT_TRUE(store_.writeJSON("overflow-retries.json", std::map<std::string, int64_t>{{"/a", 2}}));
  EXPECT_EQ(read("overflow-retries.json"), "{\n  \"/a\": 2\n}");
  // An empty record is removed, not written.
  ASSERT_TRUE(store_.writeJSON("used.json", std::map<std::string, std::string>{}));
  EXPECT_FALSE(base::Lstat(file("used.json")));
  EXPECT_EQ(*base::ReadDirNames(dir()), (std::vector<std::string>{"overflow-retries.json"}));

  // Renames that keep failing give way to an in-place write.
  int renames = 0;
  // The hook moves nothing; it counts its calls and fails each with EBUSY, so the new content can
  // reach the record only by another way than a rename.
  setRecordRename([&](const char*, const char*) {
    ++renames;
    errno = EBUSY;
    return -1;
  });
  ASSERT_TRUE(store_.writeJSON("overflow-retries.json", std::map<std::string, int64_t>{{"/b", 1}}));
  setRecordRename(nullptr);
  // Five renames are tried before the in-place write, and the folder listing below shows that the
  // temporary file was removed afterwards.
  EXPECT_EQ(renames, 5);
  EXPECT_EQ(read("overflow-retries.json"), "{\n  \"/b\": 1\n}");
  EXPECT_EQ(*base::ReadDirNames(dir()), (std::vector<std::string>{"overflow-retries.json"}));
}

TEST_F(StoreTest, TemporaryCopies) {
  const WallTime now = std::chrono::system_clock::now();
  // This is valid JSON, but its value is no time, so the record counts as damaged and a temporary
  // copy has to supply the content.
  put("used.json", "{\"a\": \"not a time\"}");
  put(".record-used.json-b.tmp", "{\"" + kID1 + "\": \"2026-01-01T00:00:00Z\"}");
  put(".record-used.json-a.tmp", "{\"" + kID2 + "\": \"2026-01-01T00:00:00Z\"}");
  put(".record-used.json-c.tmp", "{damaged");
  // Copies a and b get the same age, so the name decides between them. Copy a holds kID2, which is
  // how the test tells which one was read.
  age(file(".record-used.json-a.tmp"), now - std::chrono::hours(5));
  age(file(".record-used.json-b.tmp"), now - std::chrono::hours(5));
  // Equal times: the first in name order.
  auto [m, ok] = store_.readTimes("used.json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(m.count(kID2), 1u);
  // The record's own file is still damaged here; the state is sound because a usable copy exists.
  EXPECT_EQ(store_.recordState("used.json"), Store::RecordState::kSound);
  store_.sweepTemps(now);
  EXPECT_TRUE(base::Lstat(file(".record-used.json-a.tmp")));   // still needed
  EXPECT_FALSE(base::Lstat(file(".record-used.json-b.tmp")));  // stale
  EXPECT_TRUE(base::Lstat(file(".record-used.json-c.tmp")));   // young

  // Once the record is sound again, old copies go.
  put("used.json", "{}");
  store_.sweepTemps(now);
  EXPECT_FALSE(base::Lstat(file(".record-used.json-a.tmp")));
  // Another form of temporary name, without the .record- prefix, is swept too once it is two hours
  // old.
  put(".sources-x.tmp", "");
  age(file(".sources-x.tmp"), now - std::chrono::hours(2));
  store_.sweepTemps(now);
  EXPECT_FALSE(base::Lstat(file(".sources-x.tmp")));

  // Damaged without a copy; unreadable.
  put("overflow.json", "");
  // An empty file with no copy to fall back on is damaged, whereas the directory put at prune.json
  // below is unreadable.
  EXPECT_EQ(store_.recordState("overflow.json"), Store::RecordState::kDamaged);
  ASSERT_TRUE(base::MkdirAll(file("prune.json"), 0700));
  EXPECT_EQ(store_.recordState("prune.json"), Store::RecordState::kUnreadable);
}

TEST_F(StoreTest, RestartSetsAsideThenGivesUpKeeping) {
  put("used.json", "{bad");
  put(".record-used.json-1.tmp", "{bad too");
  {
    // restartRecord is called with the records lock already held. The block releases it before the
    // checks.
    std::lock_guard lock(si::state().records);
    ASSERT_TRUE(store_.restartRecord("used.json"));
  }
  EXPECT_EQ(read("used.json.bad"), "{bad");
  EXPECT_FALSE(base::Lstat(file("used.json")));
  EXPECT_FALSE(base::Lstat(file(".record-used.json-1.tmp")));
  EXPECT_EQ(logs(), (std::vector<std::string>{"baton: the record used.json could not be read; it "
                                              "was kept aside as used.json.bad and started "
                                              "again"}));

  // Together with prune.json.bad, the names .bad.1 to .bad.99 make 100 copies kept aside for this
  // record.
  for (int i = 1; i < 100; ++i) put("prune.json.bad" + ("." + std::to_string(i)), "x");
  put("prune.json.bad", "x");
  // Both rounds must still remove the damaged record, but the message that no more copies are kept
  // may appear once. With the line from used.json that makes two lines in all.
  for (int round = 0; round < 2; ++round) {
    put("prune.json", "{bad");
    std::lock_guard lock(si::state().records);
    ASSERT_TRUE(store_.restartRecord("prune.json"));
    EXPECT_FALSE(base::Lstat(file("prune.json")));
  }
  auto lines = logs();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "baton: 100 copies of unreadable records are kept aside and no more are kept");
}

// One writer of TwoProcessesAtOnce, run by it as a fresh program.
TEST_F(StoreTest, TwoProcessesAtOnceWriter) {
  // In an ordinary run of the suite the two environment variables are not set, so there is no
  // folder to write to.
  if (!testsupport::InSpawnedTest()) GTEST_SKIP() << "started by TwoProcessesAtOnce";
  const std::string who = base::Getenv("QM_BATON_WRITER");
  Store store(base::Getenv("QM_BATON_DIR"));
  int failures = 0;
  for (int i = 0; i < 40; ++i) {
    char id[32];
    // The writer's number fills the seconds and the round the last six hex digits: writer 1 in
    // round 39 makes 20260101-000001-000027. The two writers therefore never share an id.
    std::snprintf(id, sizeof id, "20260101-0000%02d-%06x", std::atoi(who.c_str()), i);
    failures += !store.Save(baton(id));
    failures += !store.SetSource(id, "process " + who);
    store.Touch(id);
    failures += !store.NoteOverflow(id, "/r/.git/quillmoor/baton-" + std::string(id) + ".md");
  }
  EXPECT_EQ(failures, 0);
}

// Two processes saving, recording sources and uses, and noting overflow
// copies at the same time: every baton is kept, and no record is ever left
// damaged or half written.
TEST_F(StoreTest, TwoProcessesAtOnce) {
  // The folder is made before either child starts, so both find it in place.
  ASSERT_TRUE(base::MkdirAll(dir(), 0700));
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    children.push_back(testsupport::SpawnTest(
        "StoreTest.TwoProcessesAtOnceWriter",
        {"QM_BATON_WRITER=" + std::to_string(p), "QM_BATON_DIR=" + dir()}));
    ASSERT_GT(children.back(), 0);
  }
  // Both writers must have ended before the folder is examined; until then temporary files would
  // be normal.
  for (pid_t pid : children) EXPECT_TRUE(testsupport::ExitedCleanly(testsupport::WaitSpawned(pid)));
  // Two writers with 40 rounds each make 80 batons.
  EXPECT_EQ(store_.List()->size(), 80u);
  for (const char* rec : {"sources.json", "used.json", "overflow.json"}) {
    auto bytes = base::ReadFile(file(rec));
    ASSERT_TRUE(bytes) << rec;
    EXPECT_TRUE(recordShape(rec, *bytes)) << rec;
    // A .bad file would mean that one process had at some point found the record damaged and set
    // it aside.
    EXPECT_FALSE(base::Lstat(file(std::string(rec) + ".bad"))) << rec;
  }
  const auto names = base::ReadDirNames(dir());
  ASSERT_TRUE(names);
  for (const std::string& name : *names) {
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
}

}  // namespace
}  // namespace quillmoor::baton

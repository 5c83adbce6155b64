// The folder browser and the recent projects answers, against real folders.

#include "server/browse.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "server/control_fixture_test.h"
#include "store/projects.h"
#include "testsupport/run_again.h"
#include "testsupport/temp_state.h"

namespace quillmoor::server {
namespace {

using ::testing::ElementsAre;

// Builds a home with just code and Documents/GitHub in it. The expected places list depends on
// exactly these, so another folder named in places() would change it.
class BrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = state_.root() + "/home";
    mk(home_);
    mk(home_ + "/code");
    mk(home_ + "/Documents/GitHub");
  }
  void mk(const std::string& d) { ASSERT_TRUE(base::MkdirAll(d, 0755).has_value()); }
  // Calls BrowseFolder directly, with no hub or window, and hands out the notice only when asked
  // for it.
  base::Json browse(std::string_view path, std::optional<std::string>* notice = nullptr) {
    BrowseAnswer a = BrowseFolder(path, home_);
    if (notice != nullptr) *notice = a.notice;
    return base::Json::parse(a.frame);
  }
  static std::vector<std::string> names(const base::Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["name"].get<std::string>());
    return out;
  }

  // Home sits one level below this root, which gives it a known parent to compare with.
  testsupport::TempState state_;
  std::string home_;
};

TEST_F(BrowseTest, PathsAreUnquotedAndStartFromHome) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Each case needs a different step: the fallback to home, trimming, quotes removed before "~" is
  // expanded, a trailing slash cleaned away, and ".." resolved.
  const std::vector<Case> cases = {
      {"", home_},
      {"  ~  ", home_},
      {"\"~/code\"", home_ + "/code"},
      {"'" + home_ + "/code/'", home_ + "/code"},
      {"~/Documents/../code", home_ + "/code"},
  };
  for (const auto& c : cases) {
    base::Json j = browse(c.in);
    EXPECT_EQ(j["type"], "browse");
    EXPECT_EQ(j["path"], c.want) << c.in;
    EXPECT_FALSE(j.contains("error")) << c.in;
  }
  base::Json j = browse("~");
  // The order is that of the list in places(), not the alphabet, and a nested place keeps its
  // relative path as its name.
  EXPECT_THAT(names(j["places"]),
              ElementsAre("Home", "Documents", "code", "Documents/GitHub", "/"));
  EXPECT_EQ(j["parent"], state_.root());
  EXPECT_FALSE(browse("/").contains("parent"));
  // An empty home means unknown: no Home entry and nothing probed below it, leaving the root
  // alone.
  base::Json nohome = base::Json::parse(BrowseFolder("/", "").frame);
  EXPECT_THAT(names(nohome["places"]), ElementsAre("/"));
}

TEST_F(BrowseTest, FailuresAreAnsweredWithTheirReason) {
  std::string file = home_ + "/notes.txt";
  ASSERT_TRUE(base::WriteFile(file, "x").has_value());
  // Opening a file as a folder fails, and the stat that follows swaps the general message for this
  // one.
  base::Json f = browse(file);
  EXPECT_EQ(f["error"], "notes.txt is a file, not a folder. Go up to the folder it is in");
  // A failed listing keeps its shape: entries is an empty array rather than absent, and parent
  // still offers a way up.
  EXPECT_EQ(f["entries"], base::Json::array());
  EXPECT_EQ(f["parent"], home_);
  EXPECT_EQ(browse(home_ + "/gone")["error"], home_ + "/gone does not exist");

  std::string shut = home_ + "/shut";
  mk(shut);
  // Mode 0 refuses the open but not a stat from outside, so the answer is the permission text and
  // not "does not exist".
  ASSERT_EQ(::chmod(shut.c_str(), 0), 0);
  const std::string want =
      "Quillmoor is not allowed to look inside " + shut + ". Go up, or choose another folder";
  // Permission bits do not stop root, so only another user can check the refusal in this process.
  if (::geteuid() != 0) {
    EXPECT_EQ(browse(shut)["error"], want);
    return;
  }
  // Root reads every folder: the listing runs in a process that gave root up.
  ASSERT_EQ(::chmod(state_.root().c_str(), 0755), 0);
  // With both folders above it open to everyone, it is the shut folder itself that refuses the
  // child, not one on the way to it.
  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
  int fds[2];
  // Both ends close on exec, so the child holds the write end only as descriptor 3, where the
  // spawn call puts it.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = testsupport::SpawnTest("BrowseAsNobody.ShutFolder",
                                     {"QM_BROWSE_SHUT=" + shut, "QM_BROWSE_HOME=" + home_},
                                     {{fds[1], 3}});
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // Reads to end of file, which comes only once every write end is closed: the parent's copy is
  // closed above, the child's goes when it exits.
  for (ssize_t n; pid > 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  // Checked only now, so that a failed spawn does not leave the read end open.
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testsupport::ExitedCleanly(testsupport::WaitSpawned(pid)));
  EXPECT_EQ(got, want);
}

// The listing of FailuresAreAnsweredWithTheirReason run by root: gives root
// up, then writes the error for the shut folder to descriptor 3. No fixture,
// so that nothing of root's is left for it to clean up.
TEST(BrowseAsNobody, ShutFolder) {
  // In an ordinary run of the whole suite this test has nothing to do and skips itself.
  if (!testsupport::InSpawnedTest()) GTEST_SKIP() << "started by FailuresAreAnsweredWith...";
  // The group goes first: after setuid the process no longer has the right to change it.
  ASSERT_EQ(::setgid(65534), 0);
  ASSERT_EQ(::setuid(65534), 0);
  const std::string e = base::Json::parse(
      BrowseFolder(base::Getenv("QM_BROWSE_SHUT"), base::Getenv("QM_BROWSE_HOME")).frame)["error"];
  // Descriptor 3 is the parent's pipe. Comparing the count catches a short write, which would
  // otherwise show up as a wrong message in the parent.
  ASSERT_EQ(::write(3, e.data(), e.size()), static_cast<ssize_t>(e.size()));
}

TEST_F(BrowseTest, ListsFoldersAndLinksToFoldersInOrder) {
  std::string d = home_ + "/code";
  // Letters beyond ASCII are ordered by their lower case as well.
  for (const char* n : {"alpha", "zeta", "Zoo", ".config", "beta", "\u00c9b", "\u00e9a"}) {
    mk(d + "/" + n);
  }
  mk(d + "/zeta/.git");
  // A .git that is a file must mark beta as a repository too, just as the folder does for zeta.
  ASSERT_TRUE(base::WriteFile(d + "/beta/.git", "gitdir: elsewhere").has_value());
  ASSERT_TRUE(base::WriteFile(d + "/file.txt", "x").has_value());
  // Of the three links only this one leads to a folder. The link to a file and the broken one must
  // both be missing from the entries.
  ASSERT_EQ(::symlink((d + "/alpha").c_str(), (d + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/file.txt").c_str(), (d + "/tofile").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/nothing").c_str(), (d + "/broken").c_str()), 0);
  // Does two things: it makes the listed folder itself a repository, and it appears as a hidden
  // entry in the list.
  mk(d + "/.git");

  base::Json j = browse(d);
  EXPECT_EQ(j["isRepo"], true);
  // Two repositories, then the visible folders, then the hidden ones. Lower-cased, the accented
  // names end in a and b, so the small letter comes first; by raw bytes the capital would.
  EXPECT_THAT(names(j["entries"]), ElementsAre("beta", "zeta", "alpha", "linked", "Zoo", "\u00e9a",
                                               "\u00c9b", ".config", ".git"));
  const base::Json& first = j["entries"][0];
  EXPECT_EQ(first["path"], d + "/beta");
  EXPECT_EQ(first["isRepo"], true);
  EXPECT_EQ(first["hidden"], false);
  EXPECT_EQ(j["entries"][7]["hidden"], true);
}

// Makes 2500 folders, 500 over the limit, to check which ones are dropped and that the window is
// told.
TEST_F(BrowseTest, ListingsAreCutAtTwoThousandByName) {
  std::string d = home_ + "/many";
  mk(d);
  for (int i = 0; i < 2500; ++i) {
    // Mixed case, so that the cut must go by the lower-cased name.
    mk(fmt::format("{}/{}{:04}", d, i % 2 == 0 ? "d" : "D", i));
  }
  // D2499 already exists, as 2499 is odd; this makes it a repository. If the cut came after the
  // final sort it would be listed first, so finding d0000 there shows that names alone decide the
  // cut.
  mk(d + "/D2499/.git");
  std::optional<std::string> notice;
  base::Json j = browse(d, &notice);
  ASSERT_EQ(j["entries"].size(), 2000u);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(*notice,
            "Showing the first 2000 of 2500 folders in many. Type a path to reach the others");
  // The first 2000 by lower-cased name: d0000 .. D1999; d2499 did not make it.
  EXPECT_EQ(j["entries"][0]["name"], "d0000");
  EXPECT_EQ(j["entries"][1999]["name"], "D1999");

  std::optional<std::string> none;
  // Home holds only three folders here, so there must be no notice.
  browse(home_, &none);
  EXPECT_FALSE(none.has_value());
}

TEST(RecentsFrameTest, MarksWhatExistsAndWhatIsOpen) {
  testsupport::TempState state;
  std::string here = state.root();
  // The first has no name and falls back to the last part of its root, the second has a name but
  // no folder, and the third spells the first root with a trailing slash.
  std::vector<store::Project> list = {
      {.Root = here, .LastUsed = {}, .Name = "", .Archived = false, .Order = 0},
      {.Root = here + "/gone", .LastUsed = {}, .Name = "Old", .Archived = true, .Order = 0},
      {.Root = here + "/", .LastUsed = {}, .Name = "", .Archived = false, .Order = 0},
  };
  base::Json j = base::Json::parse(RecentsFrame(list, {here}));
  EXPECT_EQ(j["type"], "recents");
  ASSERT_EQ(j["items"].size(), 3u);
  EXPECT_EQ(j["items"][0]["name"], base::BaseName(here));
  EXPECT_EQ(j["items"][0]["exists"], true);
  EXPECT_EQ(j["items"][0]["open"], true);
  // The key is present only when true, so its absence is what says "not archived".
  EXPECT_FALSE(j["items"][0].contains("archived"));
  EXPECT_EQ(j["items"][1]["name"], "Old");
  EXPECT_EQ(j["items"][1]["exists"], false);
  EXPECT_EQ(j["items"][1]["archived"], true);
  // Open is the exact text: another spelling of an open root is not open.
  EXPECT_EQ(j["items"][2]["open"], false);
}

// The commands as a window sends them: each answer reaches the asking window.
TEST(FolderCommandsTest, BrowseAndRecentsAnswerTheWindowThatAsked) {
  testing::Fixture f;
  InstallFolderCommands(*f.hub,
                        {.open_roots = [&f] { return std::vector<std::string>{f.temp.root()}; }});
  ASSERT_TRUE(store::TouchRecent(f.temp.root()).has_value());
  store::FlushRecents();
  auto w = f.Connect();
  // Frames are counted from the connection. With the state at 1, the answers below are expected at
  // 2 and 3, so any extra frame sent in between would shift them.
  ASSERT_EQ(testing::typeOf(w->Frame(1)), "state");

  // The path goes into the JSON text unescaped, which works as long as the temporary root has no
  // quote or backslash in it.
  w->Peer(R"({"cmd":"browse","path":")" + f.temp.root() + R"("})");
  base::Json b = base::Json::parse(w->Frame(2));
  EXPECT_EQ(b["type"], "browse");
  EXPECT_EQ(b["path"], f.temp.root());

  w->Peer(R"({"cmd":"recents"})");
  base::Json r = base::Json::parse(w->Frame(3));
  EXPECT_EQ(r["type"], "recents");
  ASSERT_FALSE(r["items"].empty());
  EXPECT_EQ(r["items"][0]["root"], f.temp.root());
  // Can only be true if open_roots was run for this answer, since nothing else here names an open
  // project.
  EXPECT_EQ(r["items"][0]["open"], true);
  // The stored callback refers to f, so it is removed while f still exists.
  UninstallFolderCommands(*f.hub);
}

TEST(FolderCommandsTest, RelayWindowsAreNotShownThisMachinesFolders) {
  ControlHooks hooks;
  // A full device may send the command, so the refusal seen below is the handler's own.
  hooks.access_of = [](const std::string&) { return DeviceAccess{.role = "full", .watch = true}; };
  // Passes each frame through unchanged, so the notice arrives just as the hub sent it.
  hooks.scrub = [](const ControlClient&, std::string_view, std::string frame) {
    return std::optional<std::string>(std::move(frame));
  };
  testing::Fixture f(std::move(hooks));
  // Empty deps are enough, because browse does not use open_roots.
  InstallFolderCommands(*f.hub, {});
  auto w = f.Connect(WindowInfo{.kind = WindowKind::Relay("d1", "full"), .origin = ""});
  w->Peer(R"({"cmd":"browse","path":"/"})");
  base::Json n;
  // The notice may come after other frames, so the first four are searched. If none is a notice, n
  // keeps the last one and the checks below fail.
  for (size_t i = 0; i < 4; ++i) {
    n = base::Json::parse(w->Frame(i));
    if (n["type"] == "notice") break;
  }
  EXPECT_EQ(n["type"], "notice");
  EXPECT_EQ(n["error"], true);
  EXPECT_THAT(n["text"].get<std::string>(), ::testing::HasSubstr("reached through the relay"));
  UninstallFolderCommands(*f.hub);
}

}  // namespace
}  // namespace quillmoor::server

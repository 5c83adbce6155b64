#include "record/record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "record/export.h"
#include "session/transcript/transcript.h"
#include "testsupport/run_again.h"
#include "testsupport/temp_state.h"

namespace quillmoor::record {
namespace {

namespace tr = session::transcript;
using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

const SysTime kT0 = SysTime(std::chrono::seconds(1'750'000'000));  // 2025-06-15T15:06:40Z

tr::ExportEvent prompt(std::string text, SysTime t = kT0) {
  tr::ExportEvent e;
  e.Time = t;
  e.Kind = tr::ExportKind::ExportPrompt;
  e.Text = std::move(text);
  e.Cwd = "/work/app";
  e.GitBranch = "main";
  return e;
}

tr::ExportEvent call(std::string id, std::string input, SysTime t = kT0) {
  tr::ExportEvent e;
  e.Time = t;
  e.Kind = tr::ExportKind::ExportToolCall;
  e.Tool = "Read";
  e.ToolUseID = std::move(id);
  e.Input = std::move(input);
  return e;
}

tr::ExportEvent result(std::string id, std::string out, SysTime t = kT0) {
  tr::ExportEvent e;
  e.Time = t;
  e.Kind = tr::ExportKind::ExportToolResult;
  e.ToolUseID = std::move(id);
  e.Output = std::move(out);
  return e;
}

std::vector<base::Json> lines(const std::string& path) {
  std::vector<base::Json> out;
  auto data = base::ReadFile(path);
  EXPECT_TRUE(data.has_value()) << path;
  if (!data) return out;
  for (const auto& l : base::Split(*data, "\n")) {
    if (l.empty()) continue;
    auto j = base::Parse(l);
    EXPECT_TRUE(j.has_value()) << l;
    if (j) out.push_back(*j);
  }
  return out;
}

class RecordTest : public ::testing::Test {
 protected:
  testsupport::TempState state;
  DirGetter dir = [this]() -> base::Result<std::string> { return state.StateDir(); };
  Meta meta{"app", "/work/app", "claude", "0a1b2c3d-4e5f-6789"};
};

TEST(RecordNames, FolderAndSessionID) {
  std::string h = Folder("x", "/Work/App").substr(2);
  EXPECT_EQ(Folder("y", "/work/app").substr(2), h);  // letter case of the root is folded
  EXPECT_EQ(Folder("..", "/r").substr(0, 8), "project-");
  EXPECT_EQ(Folder("%%", "/r").substr(0, 8), "project-");
  EXPECT_EQ(Folder("my app!", "/r").substr(0, 7), "my-app-");
  // Code points, not bytes, are hashed: "é" and its two bytes as two code points differ.
  EXPECT_NE(Folder("p", "/é"), Folder("p", "/\xc3\x83\xc2\xa9"));
  EXPECT_EQ(SessionID(kT0, Meta{"", "", "", "ab/c:d-ef_gh.ij"}), "20250615T150640Z-abcd-ef_");
  EXPECT_EQ(SessionID(kT0, Meta{}), "20250615T150640Z-");
  EXPECT_TRUE(isTemp("x.jsonl.0123456789ab.new"));
  EXPECT_TRUE(isTemp("x.jsonl.new"));
  EXPECT_FALSE(isTemp("x.jsonl"));
  EXPECT_TRUE(isTemp(base::BaseName(tempName("/a/b.jsonl", kT0))));
}

TEST(RecordNames, TempNameFallsBackOnTheClockWithoutRandomness) {
  EXPECT_EQ(tempNameFrom("/a/b.jsonl", std::string("\x01\x23\x45\x67\x89\xab"), kT0),
            "/a/b.jsonl.0123456789ab.new");
  // 1,750,000,000,000,000,123 ns; its low 32 bits are 0x64ef007b.
  const SysTime t = kT0 + 123ns;
  for (const auto& failed : {std::optional<std::string>(), std::optional<std::string>("")}) {
    std::string name = tempNameFrom("/a/b.jsonl", failed, t);
    EXPECT_EQ(name, "/a/b.jsonl.64ef007b0000.new");
    EXPECT_TRUE(isTemp(base::BaseName(name)));
  }
}

TEST(RecordNames, SecretPath) {
  for (const char* yes : {".env", "a/.env.local", "id_rsa", "X=~/.ssh/id_ed25519", ".NETRC",
                          "my-credentials.json", "server.PEM", "c:\\k\\x.pfx"})
    EXPECT_TRUE(SecretPath(yes)) << yes;
  for (const char* no : {"", "-f", "id_rsa.pub", "main.go", ".envrc", "env"})
    EXPECT_FALSE(SecretPath(no)) << no;
}

TEST_F(RecordTest, LinesAreRedactedClippedAndPrivate) {
  Manager m(dir);
  std::string big(40000, 'a');
  ASSERT_TRUE(m.Write(meta, prompt("token sk-ant-" + std::string(30, 'Q') + " here")));
  ASSERT_TRUE(m.Write(meta, prompt(big, kT0 + 1s)));
  ASSERT_TRUE(m.Write(meta, prompt("already" + std::string("…[clipped 100 bytes]"), kT0 + 2s)));
  std::string path = m.Path(meta.Conversation);
  ASSERT_TRUE(m.Finish(meta));
  auto st = base::Stat(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 0777, 0600u);
  auto ls = lines(path);
  ASSERT_EQ(ls.size(), 5u);
  EXPECT_EQ(ls[0]["type"], "recording_started");
  EXPECT_EQ(ls[0]["seq"], 1);
  EXPECT_EQ(ls[0]["time"], "2025-06-15T15:06:40Z");
  EXPECT_EQ(ls[0]["text"], "start of the transcript");
  EXPECT_EQ(ls[0]["conversation"], meta.Conversation);
  EXPECT_EQ(ls[1]["redacted"], true);
  EXPECT_EQ(ls[1]["text"].get<std::string>().find("QQQQ"), std::string::npos);
  EXPECT_EQ(ls[2]["clipped"]["text"], 40000);
  EXPECT_LT(ls[2]["text"].get<std::string>().size(), 33000u);
  EXPECT_EQ(ls[3]["clipped"]["text"], 107);
  EXPECT_EQ(ls[4]["type"], "recording_stopped");
  EXPECT_EQ(ls[4]["seq"], 5);
  EXPECT_EQ(ls[4]["time"], "2025-06-15T15:06:42Z");
  EXPECT_TRUE(finished(path));
}

TEST_F(RecordTest, SecretFilesAreWithheld) {
  Manager m(dir);
  ASSERT_TRUE(m.Write(meta, call("t1", R"({"file_path":"/w/.env","limit":5,"note":"x"})")));
  ASSERT_TRUE(m.Write(meta, call("t2", R"({"file_path":"/w/main.go"})")));
  ASSERT_TRUE(m.Write(meta, result("t1", "API=hunter2")));
  ASSERT_TRUE(m.Write(meta, result("t2", "package main")));
  std::string path = m.Path(meta.Conversation);
  ASSERT_TRUE(m.Finish(meta));
  auto ls = lines(path);
  ASSERT_EQ(ls.size(), 6u);
  EXPECT_EQ(ls[1]["input"]["file_path"], "/w/.env");
  EXPECT_EQ(ls[1]["input"]["note"], "[withheld: a secret file]");
  EXPECT_EQ(ls[1]["input"]["limit"], 5);
  EXPECT_EQ(ls[1]["redacted"], true);
  EXPECT_EQ(ls[3]["output"], "[withheld: a secret file]");
  EXPECT_EQ(ls[3]["isError"], false);
  EXPECT_EQ(ls[4]["output"], "package main");
}

TEST_F(RecordTest, CapEndsTheFileWithATruncationLine) {
  Manager m(dir);
  ASSERT_TRUE(m.Write(meta, prompt("one")));
  std::string path = m.Path(meta.Conversation);
  auto size = base::Stat(path)->st_size;
  // Find the size of the second line, then cap exactly there.
  Manager probe(dir);
  Meta other = meta;
  other.Conversation = "probe";
  ASSERT_TRUE(probe.Write(other, prompt("one")));
  std::string ppath = probe.Path("probe");
  auto before = base::Stat(ppath)->st_size;
  ASSERT_TRUE(probe.Write(other, prompt("two")));
  auto lineLen = base::Stat(ppath)->st_size - before;
  probe.Discard(other);
  // Session and conversation ids differ in length between the two files.
  int64_t delta = static_cast<int64_t>(meta.Conversation.size()) - 5 +
                  static_cast<int64_t>(shortConversation(meta.Conversation).size()) - 5;
  m.SetMaxFileBytes(size + lineLen + delta);
  ASSERT_TRUE(m.Write(meta, prompt("two")));  // exactly at the cap: written
  auto third = m.Write(meta, prompt("three"));
  ASSERT_FALSE(third);
  EXPECT_TRUE(base::Is(third.error(), kErrFull));
  EXPECT_TRUE(base::Is(m.Write(meta, prompt("four")).error(), kErrFull));
  ASSERT_TRUE(m.Finish(meta));
  auto ls = lines(path);
  ASSERT_EQ(ls.size(), 3u + 1u);
  EXPECT_EQ(ls[2]["text"], "two");
  EXPECT_EQ(ls[3]["type"], "recording_truncated");
  EXPECT_EQ(ls[3]["seq"], 4);
  EXPECT_TRUE(finished(path));
}

TEST_F(RecordTest, ReplacementKeepsAnEarlierFileWithMoreEvents) {
  {
    Manager m(dir);
    ASSERT_TRUE(m.Write(meta, prompt("a")));
    ASSERT_TRUE(m.Write(meta, prompt("b", kT0 + 1s)));
    ASSERT_TRUE(m.Finish(meta));
  }
  std::string final;
  {  // Longer: replaces.
    Manager m(dir);
    ASSERT_TRUE(m.Write(meta, prompt("a")));
    EXPECT_TRUE(m.replacing(meta.Conversation));
    final = m.Path(meta.Conversation);
    ASSERT_TRUE(m.Write(meta, prompt("b", kT0 + 1s)));
    ASSERT_TRUE(m.Write(meta, prompt("c", kT0 + 2s)));
    ASSERT_TRUE(m.Finish(meta));
    EXPECT_EQ(lines(final).size(), 5u);
  }
  {  // Lacks an event: the earlier file stays.
    Manager m(dir);
    ASSERT_TRUE(m.Write(meta, prompt("a")));
    auto r = m.Finish(meta);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kErrKeptEarlier));
    EXPECT_EQ(lines(final).size(), 5u);
  }
  auto names = base::ReadDirNames(base::DirName(final));
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 1u);  // no temporary file left
}

TEST_F(RecordTest, AnUnfinishedFileIsWrittenOverAndListed) {
  std::string path;
  {
    Manager m(dir);
    ASSERT_TRUE(m.Write(meta, prompt("a")));
    ASSERT_TRUE(m.Write(meta, prompt("b", kT0 + 1s)));
    path = m.Path(meta.Conversation);
    m.Close();  // as a killed process leaves it: no closing line
  }
  ASSERT_TRUE(base::AppendFile(path, R"({"v":2,"seq":4,"ty)"));  // a torn last line
  EXPECT_FALSE(finished(path));
  auto infos = List(dir);
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->size(), 1u);
  EXPECT_TRUE(Supported((*infos)[0]));
  EXPECT_EQ((*infos)[0].Conversation, meta.Conversation);
  Manager m(dir);
  ASSERT_TRUE(m.Write(meta, prompt("a")));
  EXPECT_EQ(m.Path(meta.Conversation), path);  // not a replacement: written over
  ASSERT_TRUE(m.Finish(meta));
  EXPECT_EQ(lines(path).size(), 3u);
}

// Something other than a file at the recording's name (a named pipe left by
// a tool) is refused at once: opening it would wait for a writer or reader
// that never comes, holding every other pane's recording with it.
TEST_F(RecordTest, APipeAtTheRecordingsNameIsRefusedWithoutWaiting) {
  std::string path;
  {
    Manager m(dir);
    ASSERT_TRUE(m.Write(meta, prompt("a")));
    path = m.Path(meta.Conversation);
    m.Close();
  }
  ASSERT_TRUE(base::RemoveAll(path));
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto write = std::async(std::launch::async, [&] {
    Manager m(dir);
    return m.Write(meta, prompt("a")).has_value();
  });
  if (write.wait_for(10s) != std::future_status::ready) {
    // Let the stuck open go, so that the test ends.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    write.wait();
    ::close(fd);
    FAIL() << "the recording waited on the pipe";
  }
  EXPECT_FALSE(write.get());
}

TEST_F(RecordTest, SweepAndPrune) {
  std::string folder = testsupport::MakeTempDir();
  auto touch = [&](const std::string& name, std::chrono::hours age) {
    std::string p = folder + "/" + name;
    EXPECT_TRUE(base::WriteFile(p, "x", 0600));
    auto t = std::chrono::system_clock::to_time_t(kT0 - age);
    struct utimbuf ub {
      t, t
    };
    utime(p.c_str(), &ub);
    return p;
  };
  touch("a.jsonl.0123456789ab.new", 23h);
  touch("b.jsonl.0123456789ab.new", 25h);
  sweepStale(folder, {}, kT0);
  EXPECT_TRUE(base::Stat(folder + "/a.jsonl.0123456789ab.new"));
  EXPECT_FALSE(base::Stat(folder + "/b.jsonl.0123456789ab.new"));
  touch("old.jsonl", 24h * 31);
  std::string kept = touch("f000.jsonl", 100h);
  for (int i = 1; i < 120; ++i)
    touch(fmt::format("f{:03}.jsonl", i), std::chrono::hours(100 - i / 2));
  prune(folder, {kept}, kT0);
  auto names = base::ReadDirNames(folder);
  ASSERT_TRUE(names);
  size_t jsonl = 0;
  for (auto& n : *names) jsonl += base::HasSuffix(n, ".jsonl");
  EXPECT_EQ(jsonl, 100u);
  EXPECT_TRUE(base::Stat(kept));
  EXPECT_FALSE(base::Stat(folder + "/old.jsonl"));
  EXPECT_FALSE(base::Stat(folder + "/f001.jsonl"));
  (void)base::RemoveAll(folder);
}

// A follower handing out a fixed list once.
class ListFollower : public tr::Follower {
 public:
  explicit ListFollower(std::vector<tr::ExportEvent> evs, base::Error err = {})
      : evs_(evs.begin(), evs.end()), err_(std::move(err)) {}
  std::pair<tr::ExportStats, base::Status> Poll(const Sink& sink) override {
    if (err_) return {{}, base::Unexpected(err_)};
    while (!evs_.empty()) {
      auto e = evs_.front();
      evs_.pop_front();
      if (auto s = sink(e); !s) return {{}, s};
    }
    return {{}, base::Ok()};
  }

 private:
  std::deque<tr::ExportEvent> evs_;
  base::Error err_;
};

TEST_F(RecordTest, ExportWritesReplacesAndKeeps) {
  ListFollower none({});
  auto [r0, e0] = Export(dir, meta, none, "", 0, {});
  ASSERT_FALSE(e0);
  EXPECT_TRUE(base::Is(e0.error(), kErrNothingToExport));
  auto found0 = FindExport(dir, meta);
  ASSERT_TRUE(found0);
  EXPECT_EQ(*found0, "");

  ListFollower two({prompt("a"), prompt("b", kT0 + 1s)});
  auto [r1, e1] = Export(dir, meta, two, "", 0, {});
  ASSERT_TRUE(e1) << e1.error().Text();
  EXPECT_EQ(r1.Lines, 4);
  EXPECT_EQ(r1.Prompts, 2);
  EXPECT_FALSE(r1.Replaced);
  EXPECT_NE(r1.Path.find("/exports/"), std::string::npos);
  auto found = FindExport(dir, meta);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, r1.Path);
  auto in = InRecordings(dir, r1.Path);
  ASSERT_TRUE(in);

  ListFollower three({prompt("a"), prompt("b", kT0 + 1s), prompt("c", kT0 + 2s)});
  auto [r2, e2] = Export(dir, meta, three, "", 0, {});
  ASSERT_TRUE(e2);
  EXPECT_TRUE(r2.Replaced);
  EXPECT_EQ(r2.Path, r1.Path);

  ListFollower cut({prompt("a")});
  auto [r3, e3] = Export(dir, meta, cut, "", 0, {});
  ASSERT_TRUE(e3);
  EXPECT_TRUE(r3.Kept);
  EXPECT_EQ(lines(r1.Path).size(), 5u);

  // A chosen target must not exist; a failed pass leaves nothing.
  std::string target = state.root() + "/out/t.jsonl";
  ListFollower once({prompt("a")});
  auto [r4, e4] = Export(dir, meta, once, target, 0, {});
  ASSERT_TRUE(e4);
  EXPECT_EQ(r4.Path, target);
  ListFollower again({prompt("a")});
  auto [r5, e5] = Export(dir, meta, again, target, 0, {});
  ASSERT_FALSE(e5);
  EXPECT_NE(e5.error().Text().find("already exists"), std::string::npos);
  std::string t2 = state.root() + "/out/t2.jsonl";
  ListFollower broken({}, base::Error::New("boom"));
  auto [r6, e6] = Export(dir, meta, broken, t2, 0, {});
  ASSERT_FALSE(e6);
  EXPECT_FALSE(base::Lstat(t2));

  EXPECT_FALSE(InRecordings(dir, target));  // outside the recordings folder
  auto root = Root(dir);
  EXPECT_FALSE(InRecordings(dir, *root));  // not a regular file
}

// A link planted as the project's exports folder (or as its recordings
// folder) would lead an export into a repository: it is refused and nothing
// is written where it points.
TEST_F(RecordTest, ExportRefusesALinkedFolder) {
  auto root = Root(dir);
  ASSERT_TRUE(root);
  const std::string project = *root + "/" + Folder(meta.Project, meta.ProjectRoot);
  const std::string elsewhere = state.root() + "/repo";
  ASSERT_TRUE(base::MkdirAll(elsewhere, 0700));
  for (const std::string& linked : {project + "/exports", project}) {
    SCOPED_TRACE(linked);
    (void)base::RemoveAll(project);
    ASSERT_TRUE(base::MkdirAll(base::DirName(linked), 0700));
    ASSERT_EQ(::symlink(elsewhere.c_str(), linked.c_str()), 0);
    ListFollower f({prompt("a")});
    auto [r, e] = Export(dir, meta, f, "", 0, {});
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().Text().find("is a link, which is not followed here"), std::string::npos)
        << e.error().Text();
    auto names = base::ReadDirNames(elsewhere);
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->empty()) << (*names)[0];
  }
}

// An export hands every text and every string of a tool's input, already
// redacted, to the scrubber it is given, line by line, and keeps what it
// returns.
TEST_F(RecordTest, ExportPassesTheScrubberAfterTheRedaction) {
  std::vector<std::string> seen;
  TextScrub scrub = [&seen](std::string_view t) {
    seen.emplace_back(t);
    std::string out(t);
    for (size_t at; (at = out.find("Hunter2Hunter2")) != std::string::npos;)
      out.replace(at, 14, "[MASKED]");
    return out;
  };
  ListFollower f({prompt("log in with Hunter2Hunter2 please"),
                  call("t1", R"({"command":"docker login -p Hunter2Hunter2","n":3})", kT0 + 1s),
                  result("t1", "Login Succeeded for Hunter2Hunter2", kT0 + 2s)});
  auto [r, e] = Export(dir, meta, f, "", 0, scrub);
  ASSERT_TRUE(e) << e.error().Text();
  auto file = base::ReadFile(r.Path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find("Hunter2Hunter2"), std::string::npos) << *file;
  EXPECT_NE(file->find("log in with [MASKED] please"), std::string::npos) << *file;
  EXPECT_NE(file->find("docker login -p [MASKED]"), std::string::npos) << *file;
  EXPECT_NE(file->find("Login Succeeded for [MASKED]"), std::string::npos) << *file;
  // Texts in the order of their lines; numbers of the input untouched.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "log in with Hunter2Hunter2 please"), seen.end());
  EXPECT_NE(file->find("\"n\":3"), std::string::npos) << *file;
}

TEST_F(RecordTest, CheckExportPath) {
  std::string proj = state.root() + "/proj";
  ASSERT_TRUE(base::MkdirAll(proj, 0700));
  std::string link = state.root() + "/link";
  ASSERT_EQ(symlink(proj.c_str(), link.c_str()), 0);
  EXPECT_FALSE(CheckExportPath(proj + "/a/b/t.jsonl", proj));
  EXPECT_FALSE(CheckExportPath(proj + "/t.jsonl", link));
  std::string repo = state.root() + "/repo";
  ASSERT_TRUE(base::MkdirAll(repo + "/sub", 0700));
  ASSERT_TRUE(base::WriteFile(repo + "/.git", "gitdir: x\n", 0600));
  auto r = CheckExportPath(repo + "/sub/t.jsonl", "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("inside the git repository at " + repo), std::string::npos);
  EXPECT_TRUE(CheckExportPath(state.root() + "/elsewhere/t.jsonl", proj));
}

TEST_F(RecordTest, SyncFetchesMetaAgainAfterTheRecordingClosed) {
  Manager m(dir);
  int asked = 0;
  auto mk = [&] {
    ++asked;
    return meta;
  };
  ListFollower a({prompt("a"), prompt("b", kT0 + 1s)});
  auto [s1, e1] = Sync(m, mk, a);
  ASSERT_TRUE(e1);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(s1.Events, 2);
  m.Abandon(meta);
  ListFollower b({prompt("c", kT0 + 2s)});
  auto [s2, e2] = Sync(m, mk, b);
  ASSERT_TRUE(e2);
  EXPECT_EQ(asked, 2);
  m.SetMaxFileBytes(10);
  ListFollower c({prompt("d", kT0 + 3s)});
  auto [s3, e3] = Sync(m, mk, c);
  ASSERT_TRUE(e3);
  EXPECT_TRUE(s3.Full);
}

// Exports of one conversation finishing at once move their files over the
// same name one at a time (the process-wide path lock): each replacement sees
// the file the last one left, so one whole finished export remains and no
// temporary file is left behind.
TEST_F(RecordTest, ExportsFinishingAtOnceLeaveOneWholeFile) {
  std::vector<tr::ExportEvent> evs;
  for (int i = 0; i < 50; ++i) evs.push_back(prompt("step " + std::to_string(i), kT0 + i * 1s));
  constexpr int kExports = 4;
  std::vector<base::Status> errs(kExports);
  std::vector<std::string> paths(kExports);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kExports; ++t) {
      threads.emplace_back([&, t] {
        ListFollower f(evs);
        auto [res, err] = Export(dir, meta, f, "", 0, {});
        errs[t] = err;
        paths[t] = res.Path;
      });
    }
  }
  for (int t = 0; t < kExports; ++t) {
    ASSERT_TRUE(errs[t]) << errs[t].error().Text();
    EXPECT_EQ(paths[t], paths[0]);
  }
  EXPECT_EQ(lines(paths[0]).size(), 52u);
  EXPECT_TRUE(finished(paths[0]));
  auto names = base::ReadDirNames(base::DirName(paths[0]));
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 1u) << base::Join(*names, " ");
}

// Run only as the child of KilledWhileRecording: records until killed.
TEST(RecordKillChild, WritesUntilKilled) {
  if (!testsupport::InSpawnedTest()) GTEST_SKIP() << "runs only as a child of KilledWhileRecording";
  std::string state = base::Getenv("QM_RECORD_KILL_STATE");
  Manager m([state]() -> base::Result<std::string> { return state; });
  Meta meta{"app", "/work/app", "claude", "killed-conversation"};
  for (int i = 0;; ++i) {
    ASSERT_TRUE(m.Write(meta, prompt("step " + std::to_string(i) + " " + std::string(200, 'x'),
                                     kT0 + std::chrono::seconds(i))));
    if (i % 20 == 0) std::this_thread::sleep_for(1ms);
  }
}

TEST_F(RecordTest, KilledWhileRecordingLeavesEveryWholeLineAndIsRewrittenOnRestart) {
  pid_t pid = testsupport::SpawnTest("RecordKillChild.WritesUntilKilled",
                                     {"QM_RECORD_KILL_STATE=" + state.StateDir()});
  ASSERT_GT(pid, 0);
  Meta killed{"app", "/work/app", "claude", "killed-conversation"};
  std::string path = base::JoinPath(
      base::JoinPath(base::JoinPath(state.StateDir(), "recordings"), Folder("app", "/work/app")),
      SessionID(kT0, killed) + ".jsonl");
  bool grew = false;
  for (int i = 0; i < 6000 && !grew; ++i) {
    auto st = base::Stat(path);
    grew = st && st->st_size > 200 * 1024;
    if (!grew) std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  const int status = testsupport::WaitSpawned(pid);
  ASSERT_TRUE(grew) << "the child recorded nothing at " << path;
  ASSERT_TRUE(WIFSIGNALED(status));

  auto data = base::ReadFile(path);
  ASSERT_TRUE(data);
  size_t whole = data->rfind('\n');
  ASSERT_NE(whole, std::string::npos);
  int64_t seq = 0;
  for (const auto& l : base::Split(data->substr(0, whole), "\n")) {
    auto j = base::Parse(l);
    ASSERT_TRUE(j) << l;
    EXPECT_EQ((*j)["seq"], ++seq);
  }
  EXPECT_GT(seq, 100);
  EXPECT_FALSE(finished(path));

  // After a restart the conversation is recorded again from its beginning,
  // over the unfinished file.
  Manager m(dir);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(
        m.Write(killed, prompt("again " + std::to_string(i), kT0 + std::chrono::seconds(i))));
  EXPECT_EQ(m.Path(killed.Conversation), path);
  ASSERT_TRUE(m.Finish(killed));
  EXPECT_EQ(lines(path).size(), 5u);
  EXPECT_TRUE(finished(path));
}

}  // namespace
}  // namespace quillmoor::record

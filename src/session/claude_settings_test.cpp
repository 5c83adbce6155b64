/*
 * Checks the settings file written for a pane, the version probe behind it and the quoting and
 * encoding helpers. The fixture builds a temporary home, project and sessions folder, and fake
 * shell scripts stand in for Claude Code, so the version a test sees is whatever its script
 * prints. Most fixture tests write a real file, read it back and compare the parsed JSON.
 * Environment changes are scoped and undone in reverse order, which lets a test narrow PATH twice.
 * The table tests at the end need no files.
 */
#include "session/claude_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "testsupport/temp_state.h"

namespace quillmoor::session {
namespace {

using namespace std::chrono_literals;

const std::string kPane = "0b5f6a2e-3c1d-4e8f-9a7b-123456789abc";
const std::string kHook = "http://127.0.0.1:4567/hook";
const std::string kUsage = "http://127.0.0.1:4567/usage";

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope. The old value is copied before the change,
  // since setenv may invalidate the pointer getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v, had_ = true;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // had_ tells a variable that was unset from one that was set to empty text, so both come back as
  // they were.
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // The pointer is kept, not the text, so the name must outlive the object; string literals do.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Gathers six bits per character and emits a byte whenever eight are there. For "Zg", 25 and 32
// give 1632 in 12 bits; shifting right by 4 yields 102, "f", and the 4 left over are padding and
// dropped. Old high bits run off the top of acc harmlessly, as it is unsigned. Input is not
// validated: an unknown character counts as 63.
std::string decodeBase64URL(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '-' ? 62 : 63;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    acc = (acc << 6) | val(c);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = state_.root() + "/bin";
    ASSERT_TRUE(base::MkdirAll(bin_, 0755).has_value());
    // The sessions folder is named but not created: the code under test must make it, and the pane
    // id test relies on its absence.
    dir_ = state_.StateDir() + "/sessions";
    work_ = state_.root() + "/project";
    ASSERT_TRUE(base::MkdirAll(work_, 0755).has_value());
    home_ = state_.home() + "/.claude";
  }
  // A fake program in its own folder; returns its path.
  std::string Fake(const std::string& folder, const std::string& name, const std::string& body) {
    // Separate folders let several programs called claude exist at once. Version answers are
    // cached per executable name, so different paths also keep their answers apart.
    std::string dir = state_.root() + "/" + folder;
    EXPECT_TRUE(base::MkdirAll(dir, 0755).has_value());
    std::string path = dir + "/" + name;
    EXPECT_TRUE(base::WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755).has_value());
    return path;
  }
  // Besides parsing, checks what holds for every file written through it: the name built from the
  // pane id, no trailing newline and mode 0600. After a failed write it returns an empty document,
  // on which a "does not contain" check would still pass; the failure recorded here is what fails
  // the test.
  base::Json Write(const std::string& exe, const std::string& self, const std::string& pref = "",
                   const std::string& work = "") {
    auto path = WriteHookSettingsWith(exe, dir_, kPane, self, kHook, pref, kUsage, work, home_);
    EXPECT_TRUE(path.has_value()) << (path ? "" : path.error().Text());
    if (!path) return {};
    EXPECT_EQ(*path, dir_ + "/" + kPane + ".settings.json");
    auto text = base::ReadFile(*path);
    EXPECT_TRUE(text.has_value());
    EXPECT_NE(text->back(), '\n');
    auto st = base::Stat(*path);
    EXPECT_EQ(st->st_mode & 0777, 0600u);
    return base::Parse(*text).value();
  }
  void UserSettings(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0755).has_value());
    ASSERT_TRUE(base::WriteFile(path, text).has_value());
  }
  // Trust is recorded in .claude.json beside the .claude folder, not inside it, under the
  // project's absolute path. The path is spliced in unescaped, so it must hold no quote or
  // backslash.
  void TrustWork() {
    UserSettings(state_.home() + "/.claude.json",
                 R"({"projects":{")" + work_ + R"(":{"hasTrustDialogAccepted":true}}})");
  }

  testsupport::TempState state_;
  // Unset so that a value in the environment of whoever runs the tests cannot point to a real
  // Claude Code folder.
  ScopedEnv config_{"CLAUDE_CONFIG_DIR", nullptr};
  std::string bin_, dir_, work_, home_;
};

TEST_F(SettingsTest, NewerClaudeGetsFifteenEventsInExecForm) {
  std::string claude = Fake("v269", "claude", "echo '2.1.269 (Claude Code)'");
  // The space shows that with separate arguments the path is stored as it is, without shell
  // quoting.
  const std::string self = "/opt/quill moor/bin/quillmoor";
  base::Json doc = Write(claude, self);
  ASSERT_TRUE(doc.contains("hooks"));
  EXPECT_FALSE(doc.contains("statusLine"));
  const auto& hooks = doc["hooks"];
  EXPECT_EQ(hooks.size(), 15u);
  // Empty text sorts before every event name, so the first comparison passes too.
  std::string prev;
  for (auto it = hooks.begin(); it != hooks.end(); ++it) {
    EXPECT_LT(prev, it.key());  // written in sorted order
    prev = it.key();
    ASSERT_EQ(it->size(), 1u);
    const auto& matcher = (*it)[0];
    EXPECT_FALSE(matcher.contains("matcher"));
    const auto& hook = matcher["hooks"][0];
    EXPECT_EQ(hook["type"], "command");
    EXPECT_EQ(hook["command"], self);
    EXPECT_EQ(hook["args"],
              base::Json({"hook", "--endpoint", kHook, "--session", kPane, "--event", it.key()}));
    EXPECT_EQ(hook["timeout"], 5);
    EXPECT_TRUE(hook["args"].is_array());
  }
  EXPECT_TRUE(hooks.contains("PostCompact"));
}

TEST_F(SettingsTest, AReaderNeverSeesTheFileHalfWritten) {
  // Two missing levels, to show that the parent is created private as well.
  const std::string dir = state_.root() + "/fresh/sessions";
  const std::string path = dir + "/" + kPane + ".settings.json";
  const std::string self = state_.root() + "/bin/quillmoor";
  // The status line setting changes the file's length from one write to the next.
  auto write = [&](int i) {
    return WriteHookSettingsWith("", dir, kPane, self, kHook, i % 2 ? "on" : "off", kUsage, "",
                                 home_);
  };
  // The first write comes before the reader starts, so a file that cannot be opened later counts
  // as a fault of the replacement.
  ASSERT_TRUE(write(0));
  EXPECT_EQ(base::Stat(dir)->st_mode & 0777, 0700u);
  EXPECT_EQ(base::Stat(state_.root() + "/fresh")->st_mode & 0777, 0700u);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::jthread reader([&] {
    // Goes on until at least one read was made, so a reader thread that starts late cannot let the
    // test pass without having looked.
    while (!done.load() || reads.load() == 0) {
      auto text = base::ReadFile(path);
      ++reads;
      if (!text || !base::Parse(*text)) ++bad;
    }
  });
  for (int i = 1; i <= 300; ++i) ASSERT_TRUE(write(i)) << i;
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
}

TEST_F(SettingsTest, OlderOrUnknownClaudeGetsSevenShellLines) {
  std::string old = Fake("v268", "claude", "echo '2.1.268 (Claude Code)'");
  // exec makes sleep the probed process itself, with no shell in between; 30 s is well past the 3
  // s deadline.
  std::string hangs = Fake("hangs", "claude", "exec sleep 30");
  const std::string self = "/opt/it's $here/quillmoor";
  auto path = WriteHookSettingsWith(old, dir_, kPane, "/q", kHook, "", kUsage, "", home_);
  ASSERT_TRUE(path.has_value());
  // Compared as text, since parsing would hide the two-space indent and the key order.
  EXPECT_TRUE(base::HasPrefix(base::ReadFile(*path).value(),
                              "{\n  \"hooks\": {\n    \"Notification\": [\n      {\n"
                              "        \"hooks\": [\n          {\n"
                              "            \"type\": \"command\",\n"
                              "            \"command\": \"/q hook --endpoint "
                              "http://127.0.0.1:4567/hook --session " +
                                  kPane +
                                  " --event Notification\",\n"
                                  "            \"timeout\": 5\n          }\n        ]\n"
                                  "      }\n    ],\n    \"PostToolUse\": ["));
  // One patch below the threshold, not found and timed out must end alike: an unknown version is
  // treated as an old one.
  for (const std::string& exe : {old, std::string("no-such-claude-here"), hangs}) {
    base::Json doc = Write(exe, self);
    const auto& hooks = doc["hooks"];
    EXPECT_EQ(hooks.size(), 7u) << exe;
    const auto& hook = hooks["PreToolUse"][0]["hooks"][0];
    EXPECT_FALSE(hook.contains("args"));
    // The single quote in the path closes the quoting, is added as \' and opens it again; the
    // space and the dollar sign need only the quotes.
    EXPECT_EQ(hook["command"],
              "'/opt/it'\\''s $here/quillmoor' hook --endpoint http://127.0.0.1:4567/hook "
              "--session " +
                  kPane + " --event PreToolUse");
  }
}

TEST_F(SettingsTest, VersionProbeFindsClaudeOnThePath) {
  // The blank first line and the leading spaces check that the output is trimmed at both ends.
  Fake("bin", "claude", "echo; echo '  2.1.269 (Claude Code)'");
  ScopedEnv path("PATH", (bin_ + ":/usr/bin:/bin").c_str());
  EXPECT_EQ(installedClaudeVersion("claude"), "2.1.269 (Claude Code)");
  EXPECT_EQ(installedClaudeVersion(""), "2.1.269 (Claude Code)");
  EXPECT_EQ(LookClaude().value(), bin_ + "/claude");
  // A plausible version is printed, but the failing exit status must discard it.
  Fake("bin", "failing", "echo 2.1.300; exit 1");
  EXPECT_EQ(installedClaudeVersion("failing"), "");
  ScopedEnv none("PATH", "/nonexistent");
  auto missing = LookClaude();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(
      base::HasPrefix(missing.error().Text(),
                      "the `claude` CLI was not found on PATH; install Claude Code first: "));
}

TEST_F(SettingsTest, ConcurrentStartsProbeOnce) {
  std::string count = state_.root() + "/probes";
  // Every run appends a line, so the file counts the probes. The 0.2 s pause keeps the first probe
  // running while the second thread asks.
  Fake("bin", "claude", "echo x >> '" + count + "'; sleep 0.2; echo 2.1.269");
  ScopedEnv path("PATH", (bin_ + ":/usr/bin:/bin").c_str());
  VersionCache cache;
  std::string a, b;
  {
    std::jthread t1([&] { a = cache.Get("claude"); });
    std::jthread t2([&] { b = cache.Get("claude"); });
  }
  EXPECT_EQ(a, "2.1.269");
  EXPECT_EQ(b, "2.1.269");
  EXPECT_EQ(base::ReadFile(count).value(), "x\n");
}

TEST(VersionCache, EmptyAnswersExpireAfterAMinute) {
  base::FakeClock clock;
  int probes = 0;
  std::string answer;
  VersionCache cache(clock, [&](const std::string&) {
    ++probes;
    return answer;
  });
  EXPECT_EQ(cache.Get("claude"), "");
  clock.Advance(59s);
  EXPECT_EQ(cache.Get("claude"), "");
  EXPECT_EQ(probes, 1);
  answer = "2.1.269";
  // Now exactly 60 s after the first answer: the empty one has expired at 60, while at 59 it was
  // still served.
  clock.Advance(1s);
  EXPECT_EQ(cache.Get("claude"), "2.1.269");
  EXPECT_EQ(probes, 2);
  answer = "9.9.9";
  // A non-empty answer outlives any wait, so "9.9.9" is seen just for the new name, which makes
  // the third probe.
  clock.Advance(std::chrono::hours(100));
  EXPECT_EQ(cache.Get("claude"), "2.1.269");
  EXPECT_EQ(cache.Get("other"), "9.9.9");
  EXPECT_EQ(probes, 3);
}

TEST_F(SettingsTest, PaneIdMustBeAUUID) {
  for (const std::string& bad : {std::string("../../evil"), std::string(""),
                                 std::string("0b5f6a2e-3c1d-4e8f-9a7b-123456789abg"),
                                 std::string("0b5f6a2e3c1d4e8f9a7b123456789abc"),
                                 std::string("0b5f6a2e-3c1d-4e8f-9a7b-123456789abc/x")}) {
    auto r = WriteHookSettingsWith("claude", dir_, bad, "/q", kHook, "", kUsage, "", home_);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().Text().find("cannot name a settings file"), std::string::npos);
  }
  // The id is refused before the folder is created, so a bad one leaves nothing on disk.
  EXPECT_FALSE(base::Stat(dir_).has_value());
  EXPECT_TRUE(settingsNameOK("0B5F6A2E-3C1D-4E8F-9A7B-123456789ABC"));
}

TEST_F(SettingsTest, StatusLinePreference) {
  std::string exe = "no-such-claude-here";
  // Default with no status line of the user's: none.
  EXPECT_FALSE(Write(exe, "/q").contains("statusLine"));
  // "on" with none: the bare bridge.
  base::Json on = Write(exe, "/q", "on");
  EXPECT_EQ(on["statusLine"],
            base::Json({{"command", "/q statusline --endpoint " + kUsage + " --session " + kPane},
                        {"type", "command"}}));
  // The user's own, with a padding key, wrapped; "off" never.
  const std::string cmd = R"x(printf '%s' "$(cat)" | jq -r '.model' && echo "done")x";
  UserSettings(home_ + "/settings.json",
               base::Marshal(base::Json{
                   {"statusLine", {{"type", "command"}, {"command", cmd}, {"padding", 2}}}}));
  base::Json wrapped = Write(exe, "/q");
  const auto& sl = wrapped["statusLine"];
  EXPECT_EQ(sl["padding"], 2);
  EXPECT_EQ(sl["type"], "command");
  auto words = base::Split(sl["command"].get<std::string>(), " ");
  // The user's command has spaces, quotes and a pipe, yet encoded it is one word, so splitting at
  // spaces gives exactly eight.
  ASSERT_EQ(words.size(), 8u);
  EXPECT_EQ(words[6], "--then");
  EXPECT_EQ(decodeBase64URL(words[7]), cmd);
  EXPECT_FALSE(Write(exe, "/q", "off").contains("statusLine"));
  // No usage endpoint: none.
  auto path = WriteHookSettingsWith(exe, dir_, kPane, "/q", kHook, "on", "", "", home_);
  EXPECT_FALSE(base::Parse(base::ReadFile(*path).value())->contains("statusLine"));
}

TEST_F(SettingsTest, WhichUserFileDecides) {
  const auto line = [](const std::string& type, const std::string& cmd) {
    return base::Marshal(base::Json{{"statusLine", {{"type", type}, {"command", cmd}}}});
  };
  // Three candidates: a usable home file, a project file whose type is not "command", and a local
  // file that does not parse.
  UserSettings(home_ + "/settings.json", line("command", "home-line"));
  UserSettings(work_ + "/.claude/settings.json", line("static", "x"));
  UserSettings(work_ + "/.claude/settings.local.json", "{not json");

  // An untrusted checkout's own files are not read.
  auto fromHome = userStatusLine(work_, home_);
  ASSERT_TRUE(fromHome.has_value());
  EXPECT_EQ((*fromHome)["command"], "home-line");

  // Trusted: the project's file has the first statusLine, and it is not a command.
  TrustWork();
  // The broken local file is passed over, but the project's unusable status line ends the search:
  // there is no falling back to "home-line".
  EXPECT_FALSE(userStatusLine(work_, home_).has_value());
  EXPECT_FALSE(Write("no-such-claude-here", "/q", "", work_).contains("statusLine"));

  // The local file goes before the project's, and a leading UTF-8 byte order mark does not stop it
  // from parsing.
  UserSettings(work_ + "/.claude/settings.local.json", "\xEF\xBB\xBF" + line("command", "local"));
  auto local = userStatusLine(work_, home_);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ((*local)["command"], "local");

  // A blank command also settles the matter with no status line, instead of passing to the next
  // file.
  UserSettings(work_ + "/.claude/settings.local.json", line("command", "   "));
  EXPECT_FALSE(userStatusLine(work_, home_).has_value());
}

// Empty text must become '' or the shell would drop the argument; a leading tilde is quoted
// because the shell would expand it.
TEST(QuoteArgFor, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"/usr/local/bin/quill-moor_2.0:x", "/usr/local/bin/quill-moor_2.0:x"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"a;b", "'a;b'"},
      {"x*", "'x*'"},
      {"~user", "'~user'"},
      {"tab\there", "'tab\there'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArgFor(c.in), c.want) << c.in;
}

// The minimum is 2.1.269. A higher minor or major number decides before the patch is looked at, a
// missing part fails, and a fourth part is ignored. The 20-digit major does not fit in int64_t and
// counts as no version, not as a huge one.
TEST(VersionAtLeast, Cases) {
  struct Case {
    std::string v;
    bool want;
  } cases[] = {
      {"2.1.269", true},
      {"2.1.268", false},
      {"2.1.269 (Claude Code)", true},
      {" 2.1.300 x", true},
      {"2.1.300-beta", true},
      {"2.2.0", true},
      {"3.0.0", true},
      {"1.9.999", false},
      {"2.x.1", false},
      {"2.1", false},
      {"", false},
      {"2.1.269.5", true},
      {"99999999999999999999.1.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(versionAtLeast(c.v, 2, 1, 269), c.want) << c.v;
}

TEST(Base64URL, Cases) {
  EXPECT_EQ(base64URL(""), "");
  EXPECT_EQ(base64URL("f"), "Zg");
  EXPECT_EQ(base64URL("fo"), "Zm8");
  EXPECT_EQ(base64URL("foo"), "Zm9v");
  // Bytes fb ff split into 62, 63 and 60, covering the two characters that differ from plain
  // base64: "-" and "_".
  EXPECT_EQ(base64URL("\xfb\xff"), "-_8");
}

}  // namespace
}  // namespace quillmoor::session

// The hello, the setting commands, the API key commands and the key binding
// commands, through a real window server and a real control socket.
#include "server/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json.h"
#include "httpclient/http_client.h"
#include "server/server.h"
#include "server/wsclient_test.h"
#include "testsupport/temp_state.h"

namespace quillmoor::server {
namespace {

using namespace std::chrono_literals;

// A file that is missing or cannot be opened gives an empty string and no error, so a check on its
// contents fails at the comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Text that does not parse becomes a default Json, so callers need no check for an empty optional.
base::Json parse(const std::string& s) {
  auto v = base::Parse(s);
  return v ? *v : base::Json();
}

class SettingsTest : public ::testing::Test {
 protected:
  // Tests also call this a second time to restart on the same state folder, after writing files
  // there and closing the first server. Environment runs before the server is made, and the
  // options carry a pointer to pool_, which must outlive the server.
  void SetUp() override {
    Environment();
    Options o;
    o.pool = &pool_;
    o.allowed_hosts = "";
    o.print = [](std::string_view) {};
    o.log_note = [](const std::string&) {};
    auto s = Server::New(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
  }
  // srv_ is null when SetUp failed, because gtest runs TearDown even then. A test may already have
  // closed the server itself, so the result of this Close is ignored.
  void TearDown() override {
    if (srv_) (void)srv_->Close();
  }
  // The server's threads read the environment (every git it starts takes a
  // copy), so it is set before the server starts: changing it under them
  // frees what they read.
  virtual void Environment() { ::unsetenv("TYPESAFE_API_KEY"); }

  // A window on this machine; its hello is returned.
  base::Json Connect(testing::WsClient& c) {
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one. A refused upgrade is recorded here and the test goes on.
    EXPECT_EQ(c.Open(srv_->Port(), "/ws/control?t=" + srv_->Token()), 101);
    return Next(c, "hello");
  }
  // The next message of that type, keeping every frame read.
  base::Json Next(testing::WsClient& c, const std::string& type) {
    // Messages of other types are consumed while waiting, so tests must ask for messages in the
    // order they arrive: asking for "keys" first would swallow the "notice" ahead of it. A failed
    // read ends the loop with a default Json.
    for (;;) {
      // The limit is given to each read, not to the whole wait, so a run of other messages can
      // stretch it past 20 seconds.
      testing::WsFrame f = c.Read(20s);
      if (!f.ok) return base::Json();
      // Stored before the type is looked at, so the frames passed over are also there for the
      // later searches for leaked keys.
      seen_.push_back(f.data);
      base::Json m = parse(f.data);
      if (m.value("type", "") == type) return m;
    }
  }
  std::string PrefsFile() const { return tmp_.StateDir() + "/prefs.json"; }
  base::Json SavedPrefs() const { return parse(readFile(PrefsFile())); }

  // Members are destroyed in reverse order, so the server goes before the pool it uses and before
  // the state folder. Keep srv_ declared after both.
  testsupport::TempState tmp_;
  net::IoPool pool_{2};
  std::unique_ptr<Server> srv_;
  std::vector<std::string> seen_;
};

TEST_F(SettingsTest, HelloCarriesTheKeyTableAndThePreferences) {
  std::filesystem::create_directories(tmp_.StateDir());
  std::ofstream(PrefsFile()) << R"({"fontSize": 15, "devices": {"d1": {"role": "viewer"}},
    "somethingNew": 1})";
  // The server read its copy at start; a second server reads this file.
  (void)srv_->Close();
  // tmp_ is unchanged, so the new server starts from the preferences just written. Connect takes
  // the port and token from srv_ and therefore has to come after this.
  SetUp();
  testing::WsClient c;
  base::Json hello = Connect(c);
  ASSERT_TRUE(hello.is_object());
  ASSERT_EQ(hello["keys"].size(), 58u);
  EXPECT_EQ(hello["keys"][0]["id"], "splitRight");
  EXPECT_EQ(hello["keys"][0]["keys"], "Ctrl+Shift+D");
  // For a default chord the member is left out, not sent as false.
  EXPECT_FALSE(hello["keys"][0].contains("overridden"));
  // Index 57 is the last of the 58 rows, so together with row 0 this pins both ends of the table.
  EXPECT_EQ(hello["keys"][57]["confirm"], "Stop every agent in every open project?");
  EXPECT_EQ(hello["prefs"]["fontSize"], 15);
  // Device roles and keys the program does not know never reach a window.
  EXPECT_FALSE(hello["prefs"].contains("devices"));
  EXPECT_FALSE(hello["prefs"].contains("somethingNew"));
  // A window on this machine is recognised by the absence of these two members; relay windows get
  // them, as a later test shows.
  EXPECT_FALSE(hello.contains("remote"));
  EXPECT_FALSE(hello.contains("role"));
}

// Each case sends one command, then a marker setting (scrollback) that always
// changes; the prefs messages that arrive tell whether the case saved.
TEST_F(SettingsTest, SettingCommandsCheckSaveAndTell) {
  // One command with its expected effect: whether it causes a save of its own, and what the file
  // holds at key afterwards.
  struct Case {
    std::string cmd;
    bool saves;
    std::string key;    // a JSON pointer into prefs.json
    base::Json stored;  // null: the key is absent
  };
  // The cases share one server and run in order, so each starts from what the earlier ones stored.
  // Limits are tried on both sides: font size 7 and 29 are refused, 8 and 28 accepted. Storing a
  // default removes the member instead of writing it, as with "dark", "teal" and a delay of 30.
  // The font name is trimmed before it is stored, and one of 201 characters is refused.
  const std::vector<Case> cases = {
      {R"({"cmd":"fontSize","size":7})", false, "/fontSize", nullptr},
      {R"({"cmd":"fontSize","size":29})", false, "/fontSize", nullptr},
      {R"({"cmd":"fontSize","size":28})", true, "/fontSize", 28},
      {R"({"cmd":"fontSize","size":28})", false, "/fontSize", 28},  // the same value again
      {R"({"cmd":"fontSize","size":8})", true, "/fontSize", 8},
      {R"({"cmd":"railWidth","size":481})", false, "/railWidth", nullptr},
      {R"({"cmd":"theme","text":"light"})", true, "/theme", "light"},
      {R"({"cmd":"theme","text":"Dark"})", false, "/theme", "light"},
      {R"({"cmd":"theme","text":"dark"})", true, "/theme", nullptr},
      {R"({"cmd":"accentColor","text":"cyan"})", false, "/accentColor", nullptr},
      {R"({"cmd":"accentColor","text":"pink"})", true, "/accentColor", "pink"},
      {R"({"cmd":"accentColor","text":"teal"})", true, "/accentColor", nullptr},
      {R"({"cmd":"pushDelay","size":3601})", false, "/push/delaySeconds", nullptr},
      {R"({"cmd":"pushDelay","size":3600})", true, "/push/delaySeconds", 3600},
      {R"({"cmd":"pushDelay","size":30})", true, "/push/delaySeconds", nullptr},
      {R"({"cmd":"fontFamily","text":"  Iosevka  "})", true, "/fontFamily", "Iosevka"},
      {R"({"cmd":"fontFamily","text":")" + std::string(201, 'x') + R"("})", false, "/fontFamily",
       "Iosevka"},
      {R"({"cmd":"dismissTip","id":"rail"})", true, "/dismissedTips/0", "rail"},
      {R"({"cmd":"dismissTip","id":"rail"})", false, "/dismissedTips/0", "rail"},
      {R"({"cmd":"cursorBlink","kind":"off"})", true, "/cursorSteady", true},
  };
  testing::WsClient c;
  Connect(c);
  int marker = 1000;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.cmd);
    ASSERT_TRUE(c.Text(tc.cmd));
    // A new value each time, because setting the same value again sends no prefs message and the
    // wait below would run out.
    ++marker;
    ASSERT_TRUE(c.Text(R"({"cmd":"scrollback","size":)" + std::to_string(marker) + "}"));
    base::Json first = Next(c, "prefs");
    if (tc.saves) {
      // When the case saved, its own prefs message comes first and still shows the previous
      // marker. The third case is the first to save: its marker is 1003, so the first message has
      // 1002 and the second 1003.
      EXPECT_EQ(first["prefs"].value("scrollback", 0), marker == 1001 ? 0 : marker - 1);
      first = Next(c, "prefs");
    }
    EXPECT_EQ(first["prefs"].value("scrollback", 0), marker);
    // Read only after the marker's message has arrived, when both commands have been handled.
    base::Json saved = SavedPrefs();
    // A pointer can reach into nested values: "/push/delaySeconds" names a member of push, and
    // "/dismissedTips/0" the first entry of a list.
    base::Json::json_pointer ptr(tc.key);
    if (tc.stored.is_null()) {
      EXPECT_FALSE(saved.contains(ptr)) << saved.dump();
    } else {
      // The null default makes a missing member fail the comparison and show the whole file,
      // instead of throwing.
      EXPECT_EQ(saved.value(ptr, base::Json()), tc.stored) << saved.dump();
    }
  }
}

TEST_F(SettingsTest, OtherWritersOfThePreferencesAreKept) {
  testing::WsClient c;
  Connect(c);
  ASSERT_TRUE(c.Text(R"({"cmd":"fontSize","size":14})"));
  // Waits for the save, so that the file exists with fontSize in it before it is read back.
  Next(c, "prefs");
  // Another writer adds a member; the next setting keeps it.
  base::Json saved = SavedPrefs();
  saved["knowledge"] = {{"/some/dir", "off"}};
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the next command is sent.
  std::ofstream(PrefsFile()) << saved.dump();
  ASSERT_TRUE(c.Text(R"({"cmd":"theme","text":"light"})"));
  base::Json m = Next(c, "prefs");
  EXPECT_EQ(m["prefs"]["theme"], "light");
  // The foreign member stays in the file but is not sent to the window.
  EXPECT_FALSE(m["prefs"].contains("knowledge"));
  saved = SavedPrefs();
  EXPECT_EQ(saved["knowledge"]["/some/dir"], "off");
  // The earlier setting must survive too: the save changes one member and keeps the rest.
  EXPECT_EQ(saved["fontSize"], 14);
}

TEST_F(SettingsTest, UnreadablePreferencesAreNeverWrittenOver) {
  testing::WsClient c;
  Connect(c);
  // A folder where the file should be: it exists but cannot be read.
  std::filesystem::create_directories(PrefsFile());
  ASSERT_TRUE(c.Text(R"({"cmd":"fontSize","size":14})"));
  base::Json n = Next(c, "notice");
  const std::string lead =
      "Could not save the setting, because the settings saved before could not be read and "
      "saving now would write over them; it will not be kept after Quillmoor restarts: ";
  // The lead is followed by the cause, whose wording is not pinned; the next check only asks that
  // there is one.
  EXPECT_TRUE(n.value("text", "").starts_with(lead)) << n.dump();
  EXPECT_GT(n.value("text", "").size(), lead.size());
  EXPECT_EQ(n["error"], true);
  EXPECT_TRUE(std::filesystem::is_directory(PrefsFile()));
  // A prefs message would tell windows that the setting was saved. The frames checked are those up
  // to and including the notice.
  for (const std::string& f : seen_) EXPECT_NE(parse(f).value("type", ""), "prefs");
}

TEST_F(SettingsTest, ApiKeysAreStoredAndNeverSentBack) {
  testing::WsClient c;
  Connect(c);
  ASSERT_TRUE(c.Text(R"({"cmd":"keySet","id":"myagent","text":""})"));
  base::Json n = Next(c, "notice");
  EXPECT_EQ(n["text"], "Could not save the key: the key is empty");
  EXPECT_EQ(n["error"], true);
  // The key list follows the notice even after a refusal. It is read here so that a later wait for
  // "keys" does not pick up this older one.
  Next(c, "keys");

  ASSERT_TRUE(c.Text(R"({"cmd":"keySet","id":"@typesafe","text":"x"})"));
  EXPECT_EQ(Next(c, "notice")["text"], "Could not save the key: that is not an agent");
  Next(c, "keys");

  const std::string secret = "sk-never-shown-0123456789";
  // The raw strings put a space on both sides of the key, so the text sent is not the bare key.
  ASSERT_TRUE(c.Text(R"({"cmd":"keySet","id":"myagent","text":" )" + secret + R"( "})"));
  n = Next(c, "notice");
  EXPECT_EQ(n["text"], "Saved the key for myagent");
  EXPECT_EQ(n["error"], false);
  base::Json keys = Next(c, "keys");
  // A key kept for an agent the catalog does not have is still listed.
  ASSERT_EQ(keys["items"].size(), 1u) << keys.dump();
  EXPECT_EQ(keys["items"][0],
            (base::Json{{"agent", "myagent"}, {"set", true}, {"source", "store"}}));

  struct stat st {};
  ASSERT_EQ(::stat((tmp_.StateDir() + "/keys.json").c_str(), &st), 0);
  // The mask leaves the permission bits alone; 0600 means that the owner can read and write and
  // others can do nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Shows that the server really held this key, without which its absence from the frames below
  // would prove nothing.
  EXPECT_NE(readFile(tmp_.StateDir() + "/keys.json").find(secret), std::string::npos);

  ASSERT_TRUE(c.Text(R"({"cmd":"keyClear","id":"myagent"})"));
  EXPECT_EQ(Next(c, "notice")["text"], "Cleared the key for myagent");
  EXPECT_TRUE(Next(c, "keys")["items"].empty());
  ASSERT_TRUE(c.Text(R"({"cmd":"keyClear","id":"myagent"})"));
  EXPECT_EQ(Next(c, "notice")["text"], "There was no stored key for myagent to clear");
  Next(c, "keys");
  // seen_ holds the frames from the hello to the last key list, so notices and lists are both
  // searched.
  for (const std::string& f : seen_) EXPECT_EQ(f.find(secret), std::string::npos) << f;
}

TEST_F(SettingsTest, KeyBindingsRefuseConflictsAndReachEveryWindow) {
  testing::WsClient a, b;
  Connect(a);
  Connect(b);
  // Finds a row by id. An unknown id gives a default Json, which then fails the caller's
  // comparison.
  auto row = [](const base::Json& table, const std::string& id) {
    for (const auto& r : table["keys"]) {
      if (r["id"] == id) return r;
    }
    return base::Json();
  };
  // This chord is the default of splitDown, so the request is refused and the notice names the
  // action holding it.
  ASSERT_TRUE(a.Text(R"({"cmd":"setKeybinding","id":"splitRight","text":"Ctrl+Shift+E"})"));
  base::Json n = Next(a, "notice");
  EXPECT_EQ(n["text"], "Ctrl+Shift+E is already Split down (agent)");
  EXPECT_EQ(n["error"], true);
  // Chords are compared without regard to case, while the notice repeats the text as it was typed.
  ASSERT_TRUE(a.Text(R"({"cmd":"setKeybinding","id":"zoomPane","text":"ctrl+shift+d"})"));
  EXPECT_EQ(Next(a, "notice")["text"], "ctrl+shift+d is already Split right (agent)");

  // Unbinding Split down frees its chord.
  ASSERT_TRUE(a.Text(R"({"cmd":"setKeybinding","id":"splitDown","text":""})"));
  // The command came from window a, so a table arriving at b shows that the change goes to other
  // windows as well.
  base::Json t = Next(b, "keyTable");
  EXPECT_EQ(row(t, "splitDown")["keys"], "");
  EXPECT_EQ(row(t, "splitDown")["overridden"], true);
  // Window a gets its own copy. Left unread, it would be returned by the next wait in place of the
  // newer table.
  Next(a, "keyTable");
  // The same request that was refused above, accepted now that no action holds the chord.
  ASSERT_TRUE(a.Text(R"({"cmd":"setKeybinding","id":"splitRight","text":"Ctrl+Shift+E"})"));
  t = Next(a, "keyTable");
  EXPECT_EQ(row(t, "splitRight")["keys"], "Ctrl+Shift+E");
  EXPECT_EQ(row(t, "splitRight")["overridden"], true);

  // Back to its default chord: no override left.
  ASSERT_TRUE(a.Text(R"({"cmd":"setKeybinding","id":"splitRight","text":"Ctrl+Shift+D"})"));
  t = Next(a, "keyTable");
  EXPECT_FALSE(row(t, "splitRight").contains("overridden"));
  base::Json file = parse(readFile(tmp_.StateDir() + "/keybindings.json"));
  // The file keeps only differences from the defaults: splitRight is gone after returning to its
  // own chord, while the unbound splitDown stays as an empty string.
  EXPECT_EQ(file, (base::Json{{"version", 1}, {"overrides", {{"splitDown", ""}}}}));

  ASSERT_TRUE(a.Text(R"({"cmd":"resetKeybindings"})"));
  t = Next(a, "keyTable");
  EXPECT_EQ(row(t, "splitDown")["keys"], "Ctrl+Shift+E");
  // A reset removes the overrides member itself instead of leaving an empty object.
  EXPECT_EQ(parse(readFile(tmp_.StateDir() + "/keybindings.json")), (base::Json{{"version", 1}}));

  // A new window's hello carries the user's bindings.
  ASSERT_TRUE(a.Text(R"({"cmd":"setKeybinding","id":"zoomPane","text":"Ctrl+Shift+X"})"));
  // Waiting for the table makes sure the binding is in force before the new window asks for its
  // hello.
  Next(a, "keyTable");
  testing::WsClient c;
  EXPECT_EQ(row(Connect(c), "zoomPane")["keys"], "Ctrl+Shift+X");
}

}  // namespace
}  // namespace quillmoor::server

namespace quillmoor::server {
namespace {

TEST_F(SettingsTest, HelpPagesAreServedAsOneDocument) {
  httpclient::Request req{.method = "GET",
                          .url = srv_->BaseURL() + "/help.json?t=" + srv_->Token()};
  req.deadline = std::chrono::steady_clock::now() + 20s;
  auto r = httpclient::Do(req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
  base::Json doc = parse(r->body);
  ASSERT_EQ(doc["pages"].size(), 23u);
  const base::Json& first = doc["pages"][0];
  EXPECT_EQ(first["slug"], "getting-started");
  EXPECT_EQ(first["title"], "Getting started");
  EXPECT_FALSE(first["summary"].get<std::string>().empty());
  // An action without a chord is named in bold; one with a chord shows its keys.
  EXPECT_NE(first["html"].get<std::string>().find("<strong>Split right (choose agent)…</strong>"),
            std::string::npos);
  EXPECT_NE(first["html"].get<std::string>().find("<kbd>Ctrl+Shift+D</kbd>"), std::string::npos);
  // Set when at least one page has the outside link with its new-tab attributes; the page it is on
  // is not fixed.
  bool external = false;
  for (const auto& p : doc["pages"]) {
    const std::string html = p["html"];
    if (html.find(R"(href="https://cli.github.com/" target="_blank" rel="noopener noreferrer")") !=
        std::string::npos) {
      external = true;
    }
    // The two pieces join into a link to the worktrees page followed by a target attribute. Links
    // between help pages must not have one, as they would then open a new tab.
    EXPECT_EQ(html.find(R"(href="#)" + std::string("worktrees\" target")), std::string::npos);
  }
  EXPECT_TRUE(external);

  // The same address without the token.
  httpclient::Request anon{.method = "GET", .url = srv_->BaseURL() + "/help.json"};
  anon.deadline = std::chrono::steady_clock::now() + 20s;
  auto refused = httpclient::Do(anon);
  // A refusal is still a complete HTTP response, so the request itself succeeds and the status
  // carries the answer.
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403);
}

}  // namespace
}  // namespace quillmoor::server

namespace quillmoor::server {
namespace {

TEST_F(SettingsTest, RelayWindowsGetLessAndMayNotSetKeys) {
  std::filesystem::create_directories(tmp_.StateDir());
  std::ofstream(PrefsFile())
      << R"({"fontSize": 15, "remoteArtifacts": {"kinds": {"transcripts": true}},
    "devices": {"dv": {"role": "viewer", "watchPanes": true}}})";
  (void)srv_->Close();
  SetUp();
  // Port 0 lets the system pick a free port, which open reads back. The handlers belong to srv_,
  // so this listener is a second way into the same server.
  auto relay = net::HttpServer::ListenTCP(pool_, "127.0.0.1", 0, {}, srv_->RelayHandlers());
  ASSERT_TRUE(relay.has_value());
  // No token is sent here. The device header tells the server who is asking, and its value is
  // looked up among the devices in the preferences.
  auto open = [&](testing::WsClient& c, const std::string& device) {
    EXPECT_EQ(
        c.Open((*relay)->port(), "/ws/control", nullptr, {{"Quillmoor-Remote-Device", device}}),
        101);
    return Next(c, "hello");
  };
  auto ids = [](const base::Json& hello) {
    std::set<std::string> out;
    for (const auto& r : hello["keys"]) out.insert(r["id"].get<std::string>());
    return out;
  };

  testing::WsClient full;
  base::Json h = open(full, "phone");
  EXPECT_EQ(h["remote"], true);
  EXPECT_FALSE(h.contains("role"));
  EXPECT_EQ(h["prefs"]["fontSize"], 15);
  EXPECT_FALSE(h["prefs"].contains("remoteArtifacts"));
  // The 58 rows of a local window less quit, detach and helpers, which are checked by name on the
  // next line.
  EXPECT_EQ(h["keys"].size(), 55u);
  for (const char* id : {"quit", "detach", "helpers"}) EXPECT_EQ(ids(h).count(id), 0u) << id;

  // The refusals are notices, which reach a relay window through the relay's
  // own filter; what shows here is that nothing changed.
  ASSERT_TRUE(full.Text(R"({"cmd":"keySet","id":"myagent","text":"sk-relay-secret"})"));
  ASSERT_TRUE(full.Text(R"({"cmd":"updates","kind":"off"})"));
  EXPECT_FALSE(Next(full, "prefs")["prefs"].contains("updatesOff"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.StateDir() + "/keys.json"));
  // Reads the disk as well, since a window's filtered preferences alone would not show what was
  // stored.
  EXPECT_FALSE(SavedPrefs().contains("updatesOff"));

  testing::WsClient viewer;
  // "dv" is the device the file lists as a viewer with watchPanes, and both reach its hello. Its
  // preferences are empty, where the phone was still given fontSize.
  h = open(viewer, "dv");
  EXPECT_EQ(h["role"], "viewer");
  EXPECT_EQ(h["watchPanes"], true);
  EXPECT_TRUE(h["prefs"].empty());

  testing::WsClient nameless;
  // An empty device name gets the viewer role, the lesser of the two, and no watchPanes.
  h = open(nameless, "");
  EXPECT_EQ(h["role"], "viewer");
  EXPECT_FALSE(h.contains("watchPanes"));
  // The relay's listener goes first, so the server closes every socket before.
  (void)srv_->Close();
}

// The TypeSafe key: the window learns only whether a key is stored, never the key.
TEST_F(SettingsTest, TheWindowHearsWhetherAKeyIsSetAndNeverTheKey) {
  testing::WsClient c;
  ASSERT_EQ(c.Open(srv_->Port(), "/ws/control?t=" + srv_->Token()), 101);
  Next(c, "hello");

  struct Step {
    std::string frame;
    std::string notice;  // empty: the reply comes alone
    bool error;
    bool set;
  };
  const std::string secret = "ts-live-never-shown-7f3a9c";
  // The steps build on each other: the first clear finds the key stored by the set before it, and
  // the second finds nothing.
  const std::vector<Step> steps = {
      {R"({"cmd":"dudKey","kind":"get"})", "", false, false},
      {R"({"cmd":"dudKey","kind":"set","text":"   "})",
       "Could not save the TypeSafe key: the key is empty", true, false},
      {R"({"cmd":"dudKey","kind":"set","text":" )" + secret + R"( "})",
       "Saved the TypeSafe key. Nothing is sent to TypeSafe until you turn on a setting that uses "
       "it",
       false, true},
      {R"({"cmd":"dudKey","kind":"get"})", "", false, true},
      {R"({"cmd":"dudKey","kind":"clear"})", "Cleared the TypeSafe key", false, false},
      {R"({"cmd":"dudKey","kind":"clear"})", "There was no TypeSafe key set in Settings to clear",
       false, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.frame);
    // Drops the frames of earlier steps, so that a notice found below belongs to this one.
    seen_.clear();
    ASSERT_TRUE(c.Text(s.frame));
    base::Json reply = Next(c, "dudKey");
    // The whole object is compared, so an added member carrying the key would fail here too.
    EXPECT_EQ(reply, (base::Json{{"type", "dudKey"}, {"set", s.set}, {"env", false}}));
    bool noticed = false;
    // Next stopped at the reply, so a notice is found only if it came before it.
    for (const std::string& f : seen_) {
      auto m = base::Parse(f);
      if (!m || m->value("type", "") != "notice") continue;
      noticed = true;
      EXPECT_EQ((*m)["text"], s.notice);
      EXPECT_EQ((*m)["error"], s.error);
    }
    EXPECT_EQ(noticed, !s.notice.empty());
    if (s.set) {
      EXPECT_NE(readFile(tmp_.StateDir() + "/keys.json").find(secret), std::string::npos);
    }
    for (const std::string& f : seen_) EXPECT_EQ(f.find(secret), std::string::npos) << f;
  }
}

// The key in the environment, taken away again once the server's threads
// are gone.
class SettingsEnvKeyTest : public SettingsTest {
 protected:
  // The spaces around the value are deliberate input. SetUp makes this call through the virtual
  // method, so the variable is there before the server starts.
  void Environment() override { ::setenv("TYPESAFE_API_KEY", " ts-from-env ", 1); }
  void TearDown() override {
    SettingsTest::TearDown();
    // The server is destroyed, not just closed, before the variable is removed. Leaving it to the
    // fixture's destructor would be too late.
    srv_.reset();
    ::unsetenv("TYPESAFE_API_KEY");
  }
};

TEST_F(SettingsEnvKeyTest, TheEnvironmentsKeyIsReportedApart) {
  testing::WsClient c;
  ASSERT_EQ(c.Open(srv_->Port(), "/ws/control?t=" + srv_->Token()), 101);
  Next(c, "hello");
  ASSERT_TRUE(c.Text(R"({"cmd":"dudKey","kind":"get"})"));
  base::Json reply = Next(c, "dudKey");
  // "set" speaks of a stored key alone; a key from the environment shows up in "env".
  EXPECT_EQ(reply["set"], false);
  EXPECT_EQ(reply["env"], true);
  // Searched without the surrounding spaces, so a trimmed copy would be found as well.
  for (const std::string& f : seen_) EXPECT_EQ(f.find("ts-from-env"), std::string::npos) << f;
}

TEST_F(SettingsTest, ARelayWindowGetsOnlyTheRefusal) {
  auto relay = net::HttpServer::ListenTCP(pool_, "127.0.0.1", 0, {}, srv_->RelayHandlers());
  ASSERT_TRUE(relay.has_value());
  testing::WsClient c;
  ASSERT_EQ(
      c.Open((*relay)->port(), "/ws/control", nullptr, {{"Quillmoor-Remote-Device", "phone"}}),
      101);
  Next(c, "hello");
  ASSERT_TRUE(c.Text(R"({"cmd":"dudKey","kind":"set","text":"ts-relay-secret"})"));
  // A later command's answer shows that the first one was done with.
  ASSERT_TRUE(c.Text(R"({"cmd":"fontSize","size":15})"));
  // The frames up to this answer are now in seen_, including whatever the key command caused.
  Next(c, "prefs");
  for (const std::string& f : seen_) {
    auto m = base::Parse(f);
    ASSERT_TRUE(m.has_value());
    EXPECT_NE(m->value("type", ""), "dudKey") << f;
  }
  // The file does not exist at all, so the refused key was not stored.
  EXPECT_FALSE(std::filesystem::exists(tmp_.StateDir() + "/keys.json"));
}

}  // namespace
}  // namespace quillmoor::server

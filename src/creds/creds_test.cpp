/*
 * Exercises the key store against real files in a temporary state directory: setting and clearing
 * keys, parsing keys.json, choosing between environment and stored keys, and the status built from
 * that choice. The fixture unsets the key variables and resets the store before each test; the
 * tests then go through the public calls and compare the file's bytes, mode or inode. Failures
 * come from hand-written files, a replaced state reader, and a second process killed in the middle
 * of a save. Environment, umask and state reader belong to the whole process, so whatever changes
 * them has to put them back.
 */
#include "creds/creds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "creds/status_json.h"
#include "store/store.h"
#include "testsupport/run_again.h"
#include "testsupport/temp_state.h"

namespace quillmoor::creds {
namespace {

// Every variable a key may be read from in these tests; each test starts with
// all of them unset and gets the caller's values back at the end.
const char* const kKeyVars[] = {"MY_KEY",         "OPENAI_API_KEY", "ANTHROPIC_API_KEY",
                                "GEMINI_API_KEY", "GOOGLE_API_KEY", "QUILLMOOR_API_KEY"};

class CredsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kKeyVars) {
      std::string v;
      // Only variables that exist are saved, so one that was unset stays distinct from one set to
      // an empty value.
      if (base::LookupEnv(name, &v)) saved_[name] = v;
      unsetenv(name);
    }
    store::resetForTest();
  }
  void TearDown() override {
    // A variable that a test set but the caller never had is not in saved_, so this loop is what
    // removes it; restoring comes second, or it would be undone.
    for (const char* name : kKeyVars) unsetenv(name);
    for (const auto& [name, v] : saved_) setenv(name.c_str(), v.c_str(), 1);
  }

  std::string keysPath() const { return state_.StateDir() + "/keys.json"; }
  // Goes round Set, so a test can plant malformed content and a mode looser than the 0600 that
  // save leaves.
  void writeKeys(const std::string& data) const {
    ASSERT_TRUE(base::MkdirAll(state_.StateDir(), 0700));
    ASSERT_TRUE(base::WriteFile(keysPath(), data, 0644));
  }
  std::string readKeys() const {
    auto r = base::ReadFile(keysPath());
    // Any read failure gives this marker, which lets a test show with a plain string comparison
    // that no file was created.
    return r ? *r : "<missing>";
  }

  testsupport::TempState state_;
  std::map<std::string, std::string> saved_;
};

// An API agent reading its key from MY_KEY, on its vendor's own endpoint.
agent::Spec openaiAgent() {
  // BaseURL stays empty, which is what lets OPENAI_API_KEY count for this agent as well as MY_KEY;
  // tests that need another endpoint change their own copy.
  agent::Spec s;
  s.ID = "myapi";
  s.Name = "My API";
  s.Runner = std::string(agent::kRunnerAPI);
  s.API.Wire = "openai";
  s.API.KeyEnv = {"MY_KEY"};
  return s;
}

TEST_F(CredsTest, FileFormAndMode) {
  writeKeys("{}");  // an older file with a looser mode
  ASSERT_TRUE(Set("  beta ", " k2\t"));
  ASSERT_TRUE(Set("alpha", "k1"));
  ASSERT_TRUE(SetDudKey(" dud "));
  // The entries come out in the byte order of KeyMap, not in the order they were set: "@" (0x40)
  // sorts before "a" (0x61). Ids and values have lost their surrounding blanks.
  EXPECT_EQ(readKeys(),
            "{\n  \"@typesafe\": \"dud\",\n  \"alpha\": \"k1\",\n  \"beta\": \"k2\"\n}\n");
  auto st = base::Stat(keysPath());
  ASSERT_TRUE(st);
  // The mask keeps the set-id and sticky bits as well, so the mode has to be exactly 0600.
  EXPECT_EQ(st->st_mode & 07777, 0600u);
  // No temporary file is left beside it.
  auto names = base::ReadDirNames(state_.StateDir());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"keys.json"});

  // "@typesafe" is in the file but missing here, because Names leaves out reserved ids.
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(DudKey(), "dud");
}

// Setting a key to the value it already has writes nothing new, and still
// leaves the file readable by its owner alone.
TEST_F(CredsTest, AnUnchangedFileIsStillMadePrivate) {
  ASSERT_TRUE(Set("a", "k"));
  ASSERT_EQ(::chmod(keysPath().c_str(), 0644), 0);
  // The content equals what is on disk, so the tighter mode can only come from the chmod that save
  // does after its write.
  ASSERT_TRUE(Set("a", "k"));
  auto st = base::Stat(keysPath());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 07777, 0600u);
}

TEST_F(CredsTest, ModeIsPrivateWhateverTheUmask) {
  // A umask of 0 takes no bits away, so a file created with a looser mode would show it. The old
  // value is put back before the first assertion, since a failing one returns from the test.
  const mode_t old = umask(0);
  auto status = Set("a", "k");
  umask(old);
  ASSERT_TRUE(status);
  auto st = base::Stat(keysPath());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 07777, 0600u);
}

TEST_F(CredsTest, SetRefusals) {
  struct Case {
    std::string id, key, want;
  };
  // The rows also fix the order of the checks: a blank id with a blank key reports the missing
  // agent, not the empty key, and " @typesafe" is trimmed before it is tested for the "@".
  const std::vector<Case> cases = {
      {"", "k", "which agent the key is for is missing"},
      {"  ", "", "which agent the key is for is missing"},
      {"@other", "k", "that is not an agent"},
      {" @typesafe", "k", "that is not an agent"},
      {"a", " \n ", "the key is empty"},
  };
  for (const auto& c : cases) {
    auto st = Set(c.id, c.key);
    ASSERT_FALSE(st) << c.id;
    EXPECT_EQ(st.error().Text(), c.want) << c.id;
  }
  auto dud = SetDudKey("  ");
  ASSERT_FALSE(dud);
  EXPECT_EQ(dud.error().Text(), "the key is empty");
  // Every refusal comes before load and save, so not even an empty file appears.
  EXPECT_EQ(readKeys(), "<missing>");
}

TEST_F(CredsTest, ClearAndReservedIds) {
  ASSERT_TRUE(Set("a", "k"));
  ASSERT_TRUE(SetDudKey("dud"));
  // Clear answers false for a reserved id before it takes the lock or reads the file.
  EXPECT_EQ(Clear("@typesafe"), false);  // the Dud key is not an agent's
  EXPECT_EQ(DudKey(), "dud");
  EXPECT_EQ(Clear(" a"), false);  // ids are matched as given
  EXPECT_EQ(Clear("a"), true);
  EXPECT_EQ(Clear("a"), false);
  EXPECT_EQ(ClearDudKey(), true);
  // Clearing the last key leaves an empty object and does not delete the file.
  EXPECT_EQ(readKeys(), "{}\n");

  // Nothing to clear: nothing written.
  auto before = base::Stat(keysPath());
  EXPECT_EQ(ClearDudKey(), false);
  EXPECT_EQ(Clear("b"), false);
  auto after = base::Stat(keysPath());
  ASSERT_TRUE(before && after);
  // A save that writes replaces the file by rename and so gives it a new inode; an equal inode
  // shows that no replacement took place.
  EXPECT_EQ(before->st_ino, after->st_ino);
}

// The names in the state directory that are temporary copies of keys.json.
std::vector<std::string> keyCopies(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : base::ReadDirNames(dir).value_or(std::vector<std::string>{})) {
    // rfind with position 0 is a prefix test. The plain "keys.json" lacks the ".tmp" and is not
    // counted.
    if (n.rfind("keys.json.tmp", 0) == 0) out.push_back(n);
  }
  return out;
}

// The process of NoCopyOfAKeyOutlivesClear that is killed while saving a key.
// Its own temporary folder is not used, and the kill skips its removal.
TEST_F(CredsTest, NoCopyOfAKeyOutlivesClearKilledSaver) {
  // In an ordinary run of the suite this body must not go on, because it kills its own process.
  if (!testsupport::InSpawnedTest()) GTEST_SKIP() << "started by NoCopyOfAKeyOutlivesClear";
  (void)base::RemoveAll(state_.root());
  ::setenv("XDG_CONFIG_HOME", base::Getenv("QM_CREDS_CONFIG").c_str(), 1);
  // The fault hook is called with the name of each write step. Killing at "rename" leaves the
  // temporary file written but keys.json not yet replaced, and SIGKILL cannot be caught, so no
  // cleanup runs.
  store::SetWriteFault([](std::string_view step, const std::string&) -> base::Status {
    if (step == "rename") ::raise(SIGKILL);
    return base::Ok();
  });
  (void)Set("b", "sk-secret-b");
  // Reached only when the kill did not happen; the process then ends by itself and the parent's
  // check for SIGKILL fails too.
  ADD_FAILURE() << "the save went past its rename";
}

TEST_F(CredsTest, NoCopyOfAKeyOutlivesClear) {
  ASSERT_TRUE(Set("a", "old-key"));
  // A process killed while saving a new key leaves a full copy of the keys.
  pid_t pid = testsupport::SpawnTest("CredsTest.NoCopyOfAKeyOutlivesClearKilledSaver",
                                     {"QM_CREDS_CONFIG=" + state_.config()});
  ASSERT_GT(pid, 0);
  const int status = testsupport::WaitSpawned(pid);
  // A child that skipped or failed its test would exit normally, and the checks on its leftover
  // copy would then prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the saver " << testsupport::HowItEnded(status);
  auto copies = keyCopies(state_.StateDir());
  ASSERT_EQ(copies.size(), 1u);
  // Shows that the copy really holds the new key, so its absence after Clear means something.
  EXPECT_NE(base::ReadFile(state_.StateDir() + "/" + copies[0])->find("sk-secret-b"),
            std::string::npos);

  // b was never saved, so there is nothing to clear in the file, but its copy goes.
  EXPECT_EQ(Clear("b"), false);
  // Clear drops the copies before it looks for the id, which is why they go even though it returns
  // false.
  EXPECT_TRUE(keyCopies(state_.StateDir()).empty());
  EXPECT_EQ(readKeys().find("sk-secret-b"), std::string::npos);
}

TEST_F(CredsTest, ReadingForms) {
  struct Case {
    std::string name, file;
    std::optional<std::vector<std::string>> names;  // nullopt: unreadable as a whole
  };
  // One bad value spoils the whole file: with {"a": "k", "b": 5} even the good entry "a" is not
  // returned. A bare null, by contrast, reads as an empty store.
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF{\"a\": \"k\"}", std::vector<std::string>{"a"}},
      {"null", "null", std::vector<std::string>{}},
      {"blank value and reserved id", R"({"a": "  ", "b": "k", "@typesafe": "d"})",
       std::vector<std::string>{"b"}},
      {"number value", R"({"a": "k", "b": 5})", std::nullopt},
      {"a list", R"(["a"])", std::nullopt},
      {"broken", R"({"a": "k")", std::nullopt},
      {"text after", R"({"a": "k"} {})", std::nullopt},
  };
  for (const auto& c : cases) {
    writeKeys(c.file);
    auto names = Names();
    if (c.names) {
      ASSERT_TRUE(names) << c.name << ": " << names.error().Text();
      EXPECT_EQ(*names, *c.names) << c.name;
    } else {
      ASSERT_FALSE(names) << c.name;
      // Each kind of damage gives the same text, made from the path alone, so no part of the
      // content can slip into it.
      EXPECT_EQ(names.error().Text(), keysPath() + " is not valid JSON") << c.name;
    }
  }
}

TEST_F(CredsTest, DamagedFileIsNeverWrittenOverNorQuoted) {
  // This is well-formed JSON, but 5 is not a string, so load rejects it and myapi's intact key is
  // out of reach as well.
  const std::string damaged = R"({"myapi": "sk-secret-value", "b": 5})";
  writeKeys(damaged);
  auto set = Set("c", "k");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), keysPath() + " is not valid JSON");
  EXPECT_EQ(SetDudKey("d").error().Text(), keysPath() + " is not valid JSON");
  // EXPECT_FALSE on a Result checks that the call failed. Comparing with false, as
  // ClearAndReservedIds does, checks that it succeeded and found nothing to remove.
  EXPECT_FALSE(Clear("myapi"));
  EXPECT_FALSE(ClearDudKey());
  EXPECT_EQ(readKeys(), damaged);
  // No stored key is found in it, and no lookup fails.
  EXPECT_EQ(Resolve(openaiAgent()).Key, "");
  EXPECT_EQ(DudKey(), "");
}

TEST_F(CredsTest, UnreadableFile) {
  writeKeys(R"({"myapi": "k"})");
  store::StateReader old =
      store::SetStateReader([](const std::string& p) -> base::Result<std::string> {
        return base::Unexpected(base::Error::Sys("open", p, EACCES));
      });
  // The calls are made while the failing reader is installed and judged only after the old one is
  // back, so a failed assertion cannot leave it in place for later tests.
  auto names = Names();
  auto set = Set("x", "k");
  const Resolved r = Resolve(openaiAgent());
  store::SetStateReader(old);
  ASSERT_FALSE(names);
  EXPECT_TRUE(names.error().Text().starts_with("read keys.json: ")) << names.error().Text();
  // The added prefix must not hide the cause: the wrapped error still matches the permission error
  // made from EACCES.
  EXPECT_TRUE(base::Is(names.error(), base::kErrPermission));
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Text().starts_with("read keys.json: "));
  EXPECT_EQ(r.Key, "");
  // Only a missing file may be taken as an empty map. Were EACCES treated the same way, Set would
  // have replaced myapi's key with a file holding just "x".
  EXPECT_EQ(readKeys(), R"({"myapi": "k"})");
}

TEST_F(CredsTest, ResolveOrderEnvAndStatus) {
  agent::Spec gateway = openaiAgent();
  // Only the address differs from openaiAgent, yet OPENAI_API_KEY no longer counts, so a vendor's
  // key is not sent to another host.
  gateway.API.BaseURL = "https://gateway.example.com/v1";
  agent::Spec bare;  // no key variables and no base address: only the store
  bare.ID = "bare";
  bare.Runner = std::string(agent::kRunnerAPI);
  bare.API.Wire = "gemini";
  agent::Spec idOnly;
  idOnly.ID = "myapi";

  struct Case {
    std::string name;
    agent::Spec spec;
    std::map<std::string, std::string> env;
    std::string stored;  // stored key of spec.ID, empty for none
    Resolved want;
    std::vector<std::string> wantEnv;
    bool wantStored;
    std::string describe;
  };
  // wantEnv is filled in one row only, since an entry needs both a key from the store and an own
  // variable to carry it. With "stored" in the file and MY_KEY as the first own variable it is
  // "MY_KEY=stored"; bare and idOnly have no such variable and get none.
  const std::vector<Case> cases = {
      {"own variable beats the store",
       openaiAgent(),
       {{"MY_KEY", "from-env"}},
       "stored",
       {"from-env", "env", "MY_KEY"},
       {},
       true,
       "set (from MY_KEY)"},
      {"vendor variable on the vendor's host",
       openaiAgent(),
       {{"OPENAI_API_KEY", " v "}},
       "",
       {"v", "env", "OPENAI_API_KEY"},
       {},
       false,
       "set (from OPENAI_API_KEY)"},
      {"store beats the shared variable",
       openaiAgent(),
       {{"QUILLMOOR_API_KEY", "shared"}},
       "stored",
       {"stored", "store", ""},
       {"MY_KEY=stored"},
       true,
       "set (stored by quillmoor)"},
      {"shared variable last",
       openaiAgent(),
       {{"QUILLMOOR_API_KEY", "shared"}},
       "",
       {"shared", "env", "QUILLMOOR_API_KEY"},
       {},
       false,
       "set (from QUILLMOOR_API_KEY)"},
      {"blank variable is no key",
       openaiAgent(),
       {{"MY_KEY", "  "}},
       "",
       {},
       {},
       false,
       "not set: export MY_KEY, or run `quillmoor keys set myapi`"},
      {"gateway ignores the vendor variable",
       gateway,
       {{"OPENAI_API_KEY", "v"}},
       "",
       {},
       {},
       false,
       "not set: export MY_KEY, or run `quillmoor keys set myapi`"},
      {"no variables at all",
       bare,
       {{"GEMINI_API_KEY", "g"}, {"QUILLMOOR_API_KEY", "shared"}},
       "",
       {},
       {},
       false,
       "not set: run `quillmoor keys set bare`"},
      {"no variables, stored key",
       bare,
       {{"GEMINI_API_KEY", "g"}},
       "kb",
       {"kb", "store", ""},
       {},
       true,
       "set (stored by quillmoor)"},
      {"an id alone finds only the store",
       idOnly,
       {{"MY_KEY", "e"}, {"QUILLMOOR_API_KEY", "shared"}},
       "stored",
       {"stored", "store", ""},
       {},
       true,
       "set (stored by quillmoor)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows share the id "myapi", so variables and the stored key of the row before are
    // removed first.
    for (const char* name : kKeyVars) unsetenv(name);
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    (void)Clear(c.spec.ID);
    if (!c.stored.empty()) {
      ASSERT_TRUE(Set(c.spec.ID, c.stored));
    }

    const Resolved r = Resolve(c.spec);
    EXPECT_EQ(r.Key, c.want.Key);
    EXPECT_EQ(r.Source, c.want.Source);
    EXPECT_EQ(r.Var, c.want.Var);
    EXPECT_EQ(Env(c.spec), c.wantEnv);
    const Status s = StatusOf(c.spec);
    EXPECT_EQ(s.Set, !c.want.Key.empty());
    // True in the first row although its source is "env": Stored tells that a key is kept, not
    // that it is used.
    EXPECT_EQ(s.Stored, c.wantStored);
    EXPECT_EQ(Describe(s), c.describe);
  }
}

TEST_F(CredsTest, StatusOfALocalModelAndTheJsonForm) {
  agent::Spec local = openaiAgent();
  local.ID = "local";
  local.API.BaseURL = "http://localhost:11434/v1";
  agent::Spec cli;
  cli.ID = "claude";
  cli.Runner = std::string(agent::kRunnerCLI);

  const std::vector<Status> all = StatusAll({cli, local, openaiAgent()});
  // The command-line agent is skipped by its runner, and the two API agents keep the order in
  // which they were passed.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Agent, "local");
  EXPECT_TRUE(all[0].NotNeeded);
  EXPECT_EQ(Describe(all[0]), "not needed, it talks to a model on this machine");
  EXPECT_EQ(ToJson(all[0]).dump(),
            R"({"agent":"local","name":"My API","set":false,"vars":["MY_KEY"],"notNeeded":true})");

  // With both places filled, the status names the variable as the source and still reports the
  // stored key.
  setenv("MY_KEY", "secret-value", 1);
  ASSERT_TRUE(Set("myapi", "stored-value"));
  const Status s = StatusOf(openaiAgent());
  const std::string json = ToJson(s).dump();
  EXPECT_EQ(json, R"({"agent":"myapi","name":"My API","set":true,"source":"env","env":"MY_KEY",)"
                  R"("stored":true,"vars":["MY_KEY"]})");
  EXPECT_EQ(json.find("secret-value"), std::string::npos);
  Status bare;
  bare.Agent = "x";
  // A default Status shows the smallest form: agent and set stay even when set is false.
  EXPECT_EQ(ToJson(bare).dump(), R"({"agent":"x","set":false})");
}

TEST_F(CredsTest, ConcurrentChangesAreNotLost) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      // i * 5 + j runs from 0 to 39 without a repeat, so each Set adds a new id. If the lock did
      // not span load and save, two threads could start from the same map and the later save would
      // drop the other's key.
      for (int j = 0; j < 5; ++j) (void)Set("agent" + std::to_string(i * 5 + j), "k");
    });
  }
  // Destroying a jthread joins it, so all the writes are done before Names reads the file.
  threads.clear();
  auto names = Names();
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 40u);
}

}  // namespace
}  // namespace quillmoor::creds

/*
 * Runs an Installer against a local signed release site and a temporary state folder, so that
 * planning, download, unpacking and the switch happen for real. A test first publishes a release,
 * then asks PlanVersion for a plan, hands it to InstallPlan, and reads the shared store to see
 * what reached the disk. Installers made in one test share that store but not their sealing keys,
 * so a plan has to go back to the installer that made it. Refusals are checked by error type where
 * callers tell them apart, and by text where a user reads it.
 */
#include "helpers/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "selfupdate/source.h"
#include "testsupport/release_site.h"
#include "testsupport/temp_state.h"

namespace quillmoor::helpers {
namespace {

using testsupport::ReleaseSite;

// The packaged program's default content. The digest of exactly these bytes is what an intact
// install must report as binarySha256.
const std::string kProgram = "#!/bin/sh\necho 'tarn 1 at http://localhost:1/'\n";

// The test's download site as the helper's source: its host is this machine
// on a port of the test's choosing, so the tests' address rule accepts any
// https address on 127.0.0.1 (the built-in rule, which wants port 443, is
// tested on its own).
class Install : public ::testing::Test {
 protected:
  // The source is set for the whole process, so the old one is kept before it is replaced. The
  // store has to exist before make() runs, because make() hands its raw pointer to the installer.
  void SetUp() override {
    saved_ = selfupdate::CurrentSource();
    selfupdate::SetSourceForTest(selfupdate::Source{.site = site_.SiteURL(),
                                                    .api = site_.APIURL(),
                                                    .download = site_.DownloadURL(),
                                                    .owner = site_.Owner(),
                                                    .repo = site_.Repo(),
                                                    .primary_key = site_.PrimaryPEM(),
                                                    .standby_key = site_.StandbyBase64(),
                                                    .ca_file = site_.CAFile()});
    store_ = std::make_unique<Store>(state_.StateDir() + "/apps");
    inst_ = make();
  }
  // Runs also when an ASSERT has ended the test body early, so this site's address and keys do not
  // carry over to the next test.
  void TearDown() override { selfupdate::SetSourceForTest(saved_); }

  // Overwrites the store and the address rule in whatever options come in, so callers can set the
  // stall time, clock or busy test but not these two. A test of the built-in address rule has to
  // construct an Installer itself.
  std::unique_ptr<Installer> make(InstallerOptions o = {}) {
    o.store = store_.get();
    o.Allow = [](const Address& a) { return a.scheme == "https" && a.host == "127.0.0.1"; };
    return std::make_unique<Installer>(std::move(o));
  }
  // The 60 seconds count from each call, so every plan, install or fetch gets a fresh deadline and
  // a long test does not use up a shared one.
  static Ctx ctx() {
    return Ctx{.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60)};
  }
  // SiteURL() ends in /site, so source() + "/k1024" reaches the file stored with Put as
  // site/tarn/k1024.
  std::string source() const { return site_.SiteURL() + "/tarn"; }

  // What to spoil in a published release. The defaults give a release that passes every check, so
  // a test sets just the field it is about.
  struct Opts {
    bool signManifest = true;
    bool signSums = true;
    std::string program = kProgram;
    // Empty means the listed archive is served. Otherwise the manifest and checksum list still
    // describe the right archive, so planning succeeds and the difference shows at the download.
    std::string served;  // the archive served instead of the one listed
    // Changes made to the manifest before it is signed, and the checksum
    // list used in place of the right one (given the archive's digest).
    std::function<void(base::Json&)> manifest{};
    std::function<std::string(const std::string& sha, const std::string& name)> sums{};
  };
  // Publishes tarn v<version> in the helper's folder of the site.
  void publish(const std::string& version, const Opts& o) {
    // For version 1.2.3 this is tarn_v1.2.3_linux_amd64, used both as the folder inside the
    // archive and, with .tar.gz, as its file name. The platform is fixed, so the tests count on an
    // installer that looks for linux and amd64.
    const std::string top = "tarn_v" + version + "_linux_amd64";
    const std::string name = top + ".tar.gz";
    const std::string archive =
        site_.Archive(name, {{top + "/tarn", o.program}, {top + "/README", "readme\n"}});
    const std::string rel = "site/tarn/v" + version + "/";
    site_.Put(rel + name, o.served.empty() ? archive : o.served);
    // Taken from the listed archive even when o.served replaces it on the site; that keeps the
    // signed files consistent with each other.
    const std::string sha = testsupport::Sha256OfText(archive);
    const std::string sums = o.sums ? o.sums(sha, name) : sha + "  " + name + "\n";
    if (o.signSums) {
      site_.PutSigned(rel + "checksums.txt", sums);
    } else {
      site_.Put(rel + "checksums.txt", sums);
    }
    base::Json files = base::Json::array();
    // Adds a manifest entry whose digest and size are worked out from the given data, so an entry
    // agrees with its file unless o.manifest changes it later.
    auto file = [&](const std::string& n, const std::string& data) {
      base::Json f = base::Json::object();
      f["name"] = n;
      f["url"] = source() + "/v" + version + "/" + n;
      f["sha256"] = testsupport::Sha256OfText(data);
      f["size"] = data.size();
      files.push_back(f);
    };
    file(name, archive);
    // The list is hashed after o.sums has had its say. An altered list therefore still matches its
    // own manifest entry, and is refused for what it says about the archive.
    file("checksums.txt", sums);
    // Listed even when signSums is false: the manifest then names a signature that this function
    // does not put on the site.
    file("checksums.txt.sig", site_.Sign(sums));
    base::Json m = base::Json::object();
    m["version"] = "v" + version;
    m["date"] = "2026-01-02T03:04:05Z";
    m["files"] = files;
    // Has to come before the signing below. The altered manifest then carries a good signature,
    // and the planner gets past that check to the one under test.
    if (o.manifest) o.manifest(m);
    if (o.signManifest) {
      site_.PutSigned(rel + "manifest.json", base::Marshal(m));
    } else {
      site_.Put(rel + "manifest.json", base::Marshal(m));
    }
  }
  void publish(const std::string& version) { publish(version, Opts{}); }
  // Moves the pointer and nothing else; the release itself needs publish(). The v is added here,
  // so pass 1.2.3 and not v1.2.3. Plans that name their version work without it.
  void setLatest(const std::string& version) {
    site_.Put("site/tarn/latest.json", "{\"version\": \"v" + version + "\"}\n");
  }
  // Plans and installs without permission to downgrade, so it serves for first installs and
  // upgrades. It returns a value, which rules out ASSERT, so a failure is recorded, an empty
  // InstallInfo comes back and the calling test goes on.
  InstallInfo installVersion(const std::string& version) {
    auto p = inst_->PlanVersion(ctx(), "tarn", version, false);
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return {};
    auto info = inst_->InstallPlan(ctx(), *p);
    EXPECT_TRUE(info) << info.error().Text();
    return info ? *info : InstallInfo{};
  }
  // A folder that cannot be read gives an empty list, the same as a folder with nothing in it.
  std::vector<std::string> helperFolder() {
    auto names = base::ReadDirNames(store_->helperDir("tarn"));
    return names ? *names : std::vector<std::string>{};
  }
  // Staging folders sit beside the versions in the helper's folder under this prefix. One left
  // after an install, failed or not, means the cleanup was missed. With no helper folder at all
  // the check passes.
  void noStaging() {
    for (const std::string& n : helperFolder()) EXPECT_FALSE(n.starts_with("staging.new-")) << n;
  }

  testsupport::TempState state_;
  ReleaseSite site_;
  selfupdate::Source saved_;
  // Declared before inst_ because members are destroyed in reverse order: the installer holds a
  // reference to the store and must go first.
  std::unique_ptr<Store> store_;
  std::unique_ptr<Installer> inst_;
};

TEST_F(Install, LatestIsPlannedCheckedAndInstalled) {
  publish("1.2.3");
  setLatest("1.2.3");
  // An empty version asks for the latest, so 1.2.3 has to come out of latest.json here.
  auto p = inst_->PlanVersion(ctx(), "tarn", "", false);
  // The text after << is evaluated only when the check fails, so error() is not called on a result
  // that holds a plan.
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Version, "1.2.3");
  EXPECT_EQ(p->Archive, "tarn_v1.2.3_linux_amd64.tar.gz");
  EXPECT_EQ(p->URL, source() + "/v1.2.3/tarn_v1.2.3_linux_amd64.tar.gz");
  EXPECT_EQ(p->Installed, "");
  EXPECT_FALSE(p->Repair);
  auto info = inst_->InstallPlan(ctx(), *p);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->binarySha256, testsupport::Sha256OfText(kProgram));
  EXPECT_EQ(store_->Current("tarn"), (std::pair<std::string, bool>{"1.2.3", true}));
  auto [rec, ok] = store_->Info("tarn");
  ASSERT_TRUE(ok);
  EXPECT_EQ(rec.source, p->URL);
  // This is the digest of the archive, while binarySha256 above is that of the program unpacked
  // from it. The record keeps the first to say what was downloaded and the second to check the
  // program later.
  EXPECT_EQ(rec.sha256, p->SHA256);
  auto bin = store_->BinaryPath("linux", p->entry);
  ASSERT_TRUE(bin);
  auto st = base::Lstat(*bin);
  ASSERT_TRUE(st);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the program must
  // have exactly 0755 and none of those.
  EXPECT_EQ(st->st_mode & 07777, 0755u);
  EXPECT_TRUE(store_->VerifyInstall("linux", p->entry));
  EXPECT_EQ(store_->HighWater("tarn"), "1.2.3");
  EXPECT_TRUE(store_->HasData("tarn"));
  noStaging();
  // Planning what is current and intact is refused.
  auto again = inst_->PlanVersion(ctx(), "tarn", "1.2.3", false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), kErrAlreadyInstalled));
  EXPECT_EQ(again.error().Text(), "that version is already installed: 1.2.3");
  // No newer release: nothing to offer.
  auto up = inst_->CheckUpdate(ctx(), "tarn");
  ASSERT_TRUE(up) << up.error().Text();
  // Success with an empty string means nothing newer; a check that could not be completed comes
  // back as an error instead.
  EXPECT_EQ(*up, "");
}

// A program changed on disk is refused at start with the reinstall hint, and
// planning its version again gives a repair that puts a checked copy back.
TEST_F(Install, FlippedProgramByteIsRefusedAndRepaired) {
  publish("1.2.3");
  InstallInfo info = installVersion("1.2.3");
  auto [e, found] = Lookup("tarn");
  ASSERT_TRUE(found);
  const std::string bin = *store_->BinaryPath("linux", e);
  std::string bytes = *base::ReadFile(bin);
  // Flips one bit of the b in #!/bin/sh, 0x62 to 0x63, which makes it #!/cin/sh. The length stays
  // the same, so a check of the size alone would miss it.
  bytes[3] ^= 0x01;
  { std::ofstream(bin, std::ios::binary | std::ios::trunc) << bytes; }
  // The stream above is a temporary, flushed and closed at the end of its statement, so the
  // changed byte is on disk by now.
  auto st = store_->VerifyInstall("linux", e);
  ASSERT_FALSE(st);
  ASSERT_NE(base::As<IntegrityError>(st.error()), nullptr);
  // The message shows the first 12 hex digits of each digest: first that of the changed bytes,
  // then the one recorded at install.
  EXPECT_EQ(st.error().Text(),
            "refusing to start tarn: its program has changed since it was installed (SHA-256 " +
                testsupport::Sha256OfText(bytes).substr(0, 12) + ", installed as " +
                info.binarySha256.substr(0, 12) +
                "); reinstall it with: quillmoor helpers install tarn");
  // A damaged mark stops every install but a repair, which rewrites it.
  ASSERT_TRUE(base::WriteFile(store_->trustFile("tarn"), "{}", 0644));
  publish("1.2.4");
  auto other = inst_->PlanVersion(ctx(), "tarn", "1.2.4", false);
  ASSERT_FALSE(other);
  EXPECT_NE(base::As<TrustReadError>(other.error()), nullptr) << other.error().Text();
  // 1.2.3 is still current but no longer matches its record, so the answer is a repair and not
  // kErrAlreadyInstalled. The unreadable mark does not stop it as it stopped 1.2.4.
  auto p = inst_->PlanVersion(ctx(), "tarn", "1.2.3", false);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(p->Repair);
  EXPECT_EQ(p->Installed, "1.2.3");
  auto fixed = inst_->InstallPlan(ctx(), *p);
  ASSERT_TRUE(fixed) << fixed.error().Text();
  EXPECT_TRUE(store_->VerifyInstall("linux", e));
  // The new mark is the repaired version. 1.2.4 was published but not installed, so it does not
  // count.
  EXPECT_EQ(*base::ReadFile(store_->trustFile("tarn")), "{\"highWater\":\"1.2.3\"}");
  noStaging();
}

TEST_F(Install, PlanChangedAfterSealingOrFromAnotherInstallerIsRefused) {
  publish("1.2.3");
  auto p = inst_->PlanVersion(ctx(), "tarn", "1.2.3", false);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(inst_->sealed(*p));
  const std::string refusal =
      "refusing to install a plan that this installer did not make, or that has been changed "
      "since";
  // One field per change, so a field left out of the MAC shows up by its index. The digest change
  // turns a leading a into b and anything else into a, which makes it a real change whatever the
  // digest is.
  std::vector<std::function<void(Plan&)>> changes = {
      [](Plan& q) { q.Version = "1.2.4"; },
      [](Plan& q) { q.URL += "x"; },
      [](Plan& q) { q.SHA256[0] = q.SHA256[0] == 'a' ? 'b' : 'a'; },
      [](Plan& q) { q.Size += 1; },
      [](Plan& q) { q.Repair = !q.Repair; },
      [](Plan& q) { q.Installed = "1.0.0"; },
      [](Plan& q) { q.entry.ID = "other"; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy each time, so changes do not add up. The copy takes the private seal_ along, so
    // q holds a genuine seal over the old values and is refused for the change alone.
    Plan q = *p;
    changes[i](q);
    auto r = inst_->InstallPlan(ctx(), q);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().Text(), refusal) << i;
  }
  // Same store, source and address rule as inst_; what differs is the random key, and that is
  // enough to refuse the plan.
  auto other = make();
  EXPECT_FALSE(other->sealed(*p));
  auto r = other->InstallPlan(ctx(), *p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), refusal);
  EXPECT_FALSE(store_->Current("tarn").second);
  // The untouched plan still installs after all the refusals, so a refused attempt does not use it
  // up.
  EXPECT_TRUE(inst_->InstallPlan(ctx(), *p));
}

TEST_F(Install, UnsignedReleasesAreRefused) {
  publish("1.2.3", Opts{.signManifest = false});
  auto p = inst_->PlanVersion(ctx(), "tarn", "1.2.3", false);
  ASSERT_FALSE(p);
  ASSERT_NE(base::As<SignedRequiredError>(p.error()), nullptr) << p.error().Text();
  EXPECT_EQ(p.error().Text(),
            "tarn 1.2.3 is not signed, and tarn requires every release to be signed. It was "
            "refused and cannot be overridden");
  publish("1.2.4", Opts{.signSums = false});
  p = inst_->PlanVersion(ctx(), "tarn", "1.2.4", false);
  ASSERT_FALSE(p);
  // Here the manifest is properly signed and the checksum list is not, which gives a
  // SignatureError naming the file. The unsigned manifest above gave SignedRequiredError, so the
  // two cases stay apart for callers.
  const SignatureError* se = base::As<SignatureError>(p.error());
  ASSERT_NE(se, nullptr) << p.error().Text();
  EXPECT_EQ(se->File, "checksums.txt");
  // A signature by a key no build trusts.
  site_.Put("site/tarn/v1.2.3/manifest.json.sig",
            site_.Sign(*base::ReadFile(site_.root() + "/site/tarn/v1.2.3/manifest.json"),
                       ReleaseSite::Key::kStranger));
  // The manifest refused above as unsigned now has a signature, but from a stranger's key. The
  // error changes from one for a missing signature to one for a bad one.
  p = inst_->PlanVersion(ctx(), "tarn", "1.2.3", false);
  ASSERT_FALSE(p);
  ASSERT_NE(base::As<SignatureError>(p.error()), nullptr) << p.error().Text();
}

// A download that does not match the plan fails, leaves no archive behind and
// keeps the previous version current; so does a failure after the switch.
TEST_F(Install, FailedInstallsLeaveThePreviousVersionInUse) {
  publish("1.2.3");
  installVersion("1.2.3");
  // The signed files describe the right archive and the site serves another, so the plan is made
  // and the failure comes in InstallPlan.
  publish("1.3.0", Opts{.served = site_.Archive("other.tar.gz", {{"x/y", "z"}})});
  auto p = inst_->PlanVersion(ctx(), "tarn", "1.3.0", false);
  ASSERT_TRUE(p) << p.error().Text();
  auto r = inst_->InstallPlan(ctx(), *p);
  ASSERT_FALSE(r);
  // The served archive can be caught by its length or by its digest, so either type will do.
  EXPECT_TRUE(base::As<ChecksumError>(r.error()) != nullptr ||
              base::As<MismatchError>(r.error()) != nullptr)
      << r.error().Text();
  EXPECT_EQ(store_->Current("tarn").first, "1.2.3");
  EXPECT_FALSE(base::Lstat(store_->versionDir("tarn", "1.3.0")));
  noStaging();

  // trust.json cannot be written: current.json goes back to 1.2.3.
  publish("1.4.0");
  p = inst_->PlanVersion(ctx(), "tarn", "1.4.0", false);
  ASSERT_TRUE(p) << p.error().Text();
  // Done after planning, because planning reads the mark too and would fail there first. A folder
  // with something in it cannot be replaced by renaming a file over it, which holds even for a
  // test run as root, unlike taking away write permission.
  ASSERT_TRUE(base::Remove(store_->trustFile("tarn")));
  ASSERT_TRUE(base::MkdirAll(store_->trustFile("tarn") + "/blocker", 0755));
  r = inst_->InstallPlan(ctx(), *p);
  ASSERT_FALSE(r);
  EXPECT_EQ(store_->Current("tarn").first, "1.2.3");
  // By the time the mark is written the new version has been moved in and made current, so undoing
  // the install means removing this folder as well as switching back.
  EXPECT_FALSE(base::Lstat(store_->versionDir("tarn", "1.4.0")));
  auto [e, found] = Lookup("tarn");
  EXPECT_TRUE(store_->VerifyInstall("linux", e));
  noStaging();
}

TEST_F(Install, UpgradesKeepThePreviousVersionOnly) {
  for (std::string v : {"1.1.0", "1.2.0", "1.3.0"}) {
    publish(v);
    installVersion(v);
  }
  auto names = base::ReadDirNames(store_->versionsDir("tarn"));
  ASSERT_TRUE(names);
  // The third install leaves the current version and the one it replaced; 1.1.0, two steps back,
  // is gone.
  EXPECT_EQ(*names, (std::vector<std::string>{"1.2.0", "1.3.0"}));
  // Older than the installed one: refused unless the version is named with
  // the permission.
  auto p = inst_->PlanVersion(ctx(), "tarn", "1.2.0", false);
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), kErrDowngrade)) << p.error().Text();
  p = inst_->PlanVersion(ctx(), "tarn", "1.2.0", true);
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE(inst_->InstallPlan(ctx(), *p));
  // The mark stays at 1.3.0: 1.2.5 without naming it is refused by it.
  EXPECT_EQ(store_->HighWater("tarn"), "1.3.0");
  publish("1.2.5");
  p = inst_->PlanVersion(ctx(), "tarn", "1.2.5", false);
  ASSERT_FALSE(p);
  // 1.2.5 is above the current 1.2.0, so the downgrade rule lets it through. It is below the mark
  // of 1.3.0, which refuses it with an error of its own.
  EXPECT_TRUE(base::Is(p.error(), kErrOlderThanMark)) << p.error().Text();
}

TEST_F(Install, PlanMadeOverAnotherCurrentVersionIsRefused) {
  publish("1.0.0");
  publish("1.1.0");
  auto p = inst_->PlanVersion(ctx(), "tarn", "1.1.0", false);
  ASSERT_TRUE(p);
  // Changes the current version behind the plan's back. The plan's seal is still good and its
  // Installed field still says nothing was there, so the refusal has to come from the fresh look
  // InstallPlan takes at the store.
  installVersion("1.0.0");
  auto r = inst_->InstallPlan(ctx(), *p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "tarn 1.1.0 was planned when nothing was installed, and 1.0.0 is now, so it was not "
            "installed; plan it again");
}

// The built-in rule: only the source's host, over https, on port 443.
TEST_F(Install, DefaultRuleFetchesOnlyFromTheSourceOnThePortOf443) {
  // Constructed directly, since make() would put in the looser rule. The site does not listen on
  // 443, so its own address is enough to trip the built-in one.
  Installer strict(InstallerOptions{.store = store_.get()});
  publish("1.2.3");
  // Counted just before planning and compared afterwards: the address must be refused before a
  // request goes out, not after a reply.
  const size_t before = site_.Requests().size();
  auto p = strict.PlanVersion(ctx(), "tarn", "1.2.3", false);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Text().find("refused to fetch https://127.0.0.1:"), std::string::npos)
      << p.error().Text();
  EXPECT_NE(p.error().Text().find(": a helper is only fetched from its own source over https"),
            std::string::npos);
  EXPECT_EQ(site_.Requests().size(), before);

  AllowFn allow = SourceAllowURL("https://dl.example.com/tarn");
  struct Case {
    std::string url;
    bool ok;
  };
  // The host is compared without regard to case, and :443 counts the same as no port. The path
  // plays no part: /x lies outside the source's /tarn folder and is still accepted.
  for (const Case& c : std::vector<Case>{{"https://dl.example.com/tarn/x", true},
                                         {"https://DL.Example.COM:443/x", true},
                                         {"https://dl.example.com:8443/x", false},
                                         {"http://dl.example.com/x", false},
                                         {"https://user@dl.example.com/x", false},
                                         {"https://other.example.com/x", false},
                                         {"https:dl.example.com/x", false}}) {
    // An address that does not parse counts as refused, so a case marked false may fail at either
    // step.
    auto a = parseAddress(c.url);
    EXPECT_EQ(a && allow(*a), c.ok) << c.url;
  }
  // A source that is itself not https yields a rule that refuses even an https address on the same
  // host.
  auto none = SourceAllowURL("http://dl.example.com/tarn");
  EXPECT_FALSE(none(*parseAddress("https://dl.example.com/x")));
}

TEST_F(Install, RedirectsAndCapsAndMissingFiles) {
  // Lifts the address rule, so that whatever is refused below is refused for the reply and not for
  // the address.
  AllowFn any = [](const Address&) { return true; };
  site_.SetRule(
      "/site/tarn/moved",
      ReleaseSite::Rule{.status = 302, .headers = {{"Location", site_.SiteURL() + "/tarn/to"}}});
  auto r = inst_->fetchSmall(ctx(), any, source() + "/moved", 1024);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("refused a redirect from https://127.0.0.1:"), std::string::npos);
  EXPECT_TRUE(base::HasSuffix(r.error().Text(), "/site/tarn/moved: 302 Found")) << r.error().Text();
  // The redirect's target would appear here had it been followed, even though no file exists
  // there.
  for (const std::string& p : site_.Requests()) EXPECT_NE(p, "/site/tarn/to");

  // Two sizes on either side of the cap: 1024 bytes with a cap of 1024 pass, and 1025 do not.
  site_.Put("site/tarn/k1024", std::string(1024, 'a'));
  site_.Put("site/tarn/k1025", std::string(1025, 'a'));
  auto ok = inst_->fetchSmall(ctx(), any, source() + "/k1024", 1024);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), 1024u);
  auto big = inst_->fetchSmall(ctx(), any, source() + "/k1025", 1024);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("is larger than the 1024 bytes allowed"), std::string::npos);

  auto missing = inst_->fetchSmall(ctx(), any, source() + "/none", 1024);
  ASSERT_FALSE(missing);
  // The error's text has the address in front, yet Is still finds kErrNotFound in it. Comparing
  // whole texts would not.
  EXPECT_TRUE(base::Is(missing.error(), kErrNotFound));
  EXPECT_TRUE(base::HasSuffix(missing.error().Text(), "/site/tarn/none: not found"));

  // download: the exact size and digest are kept; anything else leaves no file.
  site_.Put("site/tarn/blob", std::string(1000, 'b'));
  const std::string sum = testsupport::Sha256OfText(std::string(1000, 'b'));
  const std::string dest = state_.root() + "/blob";
  struct Case {
    int64_t size;
    std::string sha, text;
  };
  // The server sends 1000 bytes each time. An expected 999 is reported as the limit although the
  // general limit is 1 << 20, since the smaller one counts; 1001 is reported as a short download;
  // with the right size, the digest decides.
  for (const Case& c : std::vector<Case>{
           {999, sum, "the download is 1000 bytes, over the 999 byte limit"},
           {1001, sum, "the download is 1000 bytes, not the 1001 the signed manifest gives"},
           {1000, std::string(64, '0'), "the download does not match the checksum"}}) {
    auto st = inst_->download(ctx(), any, source() + "/blob", dest, 1 << 20, c.sha, c.size);
    ASSERT_FALSE(st) << c.size;
    EXPECT_NE(st.error().Text().find(c.text), std::string::npos) << st.error().Text();
    EXPECT_FALSE(base::Lstat(dest)) << c.size;
  }
  // The same destination as the three failures above. It works because none of them left a file
  // there, and a file would have stopped it.
  ASSERT_TRUE(inst_->download(ctx(), any, source() + "/blob", dest, 1 << 20, sum, 1000));
  // An existing file is never overwritten.
  auto again = inst_->download(ctx(), any, source() + "/blob", dest, 1 << 20, sum, 1000);
  EXPECT_FALSE(again);
  // The refused second download must not clean up the file it found, which belongs to the first.
  EXPECT_TRUE(base::Lstat(dest));
}

// Every check of the signed release, one changed release at a time.
TEST_F(Install, SignedReleaseChecks) {
  const std::string name = "tarn_v1.2.3_linux_amd64.tar.gz";
  // Finds the archive's entry by name and returns a reference, so a case can change it in place.
  // publish() lists the archive first, so the fallback to entry 0 is that same entry.
  auto archiveURL = [&](base::Json& m) -> base::Json& {
    for (base::Json& f : m["files"]) {
      if (f["name"] == name) return f;
    }
    return m["files"][0];
  };
  struct Case {
    std::string what;
    Opts opts;
    std::string text;  // the refusal; empty: the plan is made
    bool mismatch = true;
  };
  // Each case changes one thing in a release that is otherwise correctly signed. The size limit is
  // tried on both sides: 0 is below the smallest allowed, and 268435457 is one byte over 256 MiB.
  const std::vector<Case> cases = {
      {"version without its v", Opts{.manifest = [](base::Json& m) { m["version"] = "1.2.3"; }},
       "the manifest served as v1.2.3 is for 1.2.3"},
      {"no date", Opts{.manifest = [](base::Json& m) { m.erase("date"); }},
       "the manifest for v1.2.3 has no date"},
      {"another host",
       Opts{.manifest =
                [&](base::Json& m) {
                  // The path is the right one and only the host differs, so a check of the path
                  // alone would let it through.
                  archiveURL(m)["url"] = "https://elsewhere.example/tarn/v1.2.3/" + name;
                }},
       "the manifest lists " + name + " at https://elsewhere.example/tarn/v1.2.3/" + name +
           ", not at " + source() + "/v1.2.3/" + name},
      {"another folder",
       Opts{.manifest = [&](base::Json& m) { archiveURL(m)["url"] = source() + "/other/" + name; }},
       "the manifest lists " + name + " at " + source() + "/other/" + name},
      {"a query string",
       Opts{.manifest =
                [&](base::Json& m) {
                  // Host and path are right here, so the address has to be compared whole, query
                  // included.
                  archiveURL(m)["url"] = source() + "/v1.2.3/" + name + "?x=1";
                }},
       "the manifest lists " + name + " at "},
      {"not a URL", Opts{.manifest = [&](base::Json& m) { archiveURL(m)["url"] = "no url"; }},
       "the manifest lists " + name + " at an address that is not a URL, not at "},
      {"size 0", Opts{.manifest = [&](base::Json& m) { archiveURL(m)["size"] = 0; }},
       "the manifest gives " + name + " a size of 0 bytes, outside the 1 to 268435456 allowed"},
      {"size over the cap",
       Opts{.manifest = [&](base::Json& m) { archiveURL(m)["size"] = 268435457; }},
       "the manifest gives " + name +
           " a size of 268435457 bytes, outside the 1 to 268435456 allowed"},
      {"listed twice",
       Opts{.manifest = [&](base::Json& m) { m["files"].push_back(archiveURL(m)); }},
       "the manifest lists " + name + " more than once"},
      {"upper-case checksum",
       Opts{
           .sums = [](const std::string& sha,
                      const std::string& n) { return base::utf8::ToUpper(sha) + "  " + n + "\n"; }},
       ""},
      {"checksum twice",
       Opts{.sums =
                [](const std::string& sha, const std::string& n) {
                  // The second line has one space where the first has two. It still counts as an
                  // entry for the same name, so the list is read by fields and not by column.
                  return sha + "  " + n + "\n" + sha + " " + n + "\n";
                }},
       "checksums.txt lists " + name + " more than once"},
      {"three fields only",
       Opts{.sums = [](const std::string& sha,
                       const std::string& n) { return sha + "  " + n + " extra\n"; }},
       "checksums.txt does not list " + name},
      {"other checksum",
       Opts{.sums = [](const std::string&,
                       const std::string& n) { return std::string(64, 'a') + "  " + n + "\n"; }},
       "checksums.txt gives " + name + " a SHA-256 other than the manifest does"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Overwrites the release of the case before under the same version. Planning installs nothing,
    // so every case starts with no current version.
    publish("1.2.3", c.opts);
    auto p = inst_->PlanVersion(ctx(), "tarn", "1.2.3", false);
    if (c.text.empty()) {
      EXPECT_TRUE(p) << p.error().Text();
      continue;
    }
    ASSERT_FALSE(p);
    // A prefix is enough because several of the expected texts stop before the address the
    // manifest should have given.
    EXPECT_TRUE(base::HasPrefix(p.error().Text(), c.text)) << p.error().Text();
    EXPECT_NE(base::As<MismatchError>(p.error()), nullptr) << p.error().Text();
  }

  // No archive for this platform.
  publish("1.2.3", Opts{.manifest = [&](base::Json& m) { archiveURL(m)["name"] = "other.zip"; }});
  auto p = inst_->PlanVersion(ctx(), "tarn", "1.2.3", false);
  ASSERT_FALSE(p);
  // The archive's entry was renamed, so nothing in the manifest fits this platform. That is told
  // apart from a manifest that contradicts itself, which would be a MismatchError.
  EXPECT_TRUE(base::Is(p.error(), kErrNotAvailable));
  EXPECT_EQ(p.error().Text(), "tarn v1.2.3: not available for this platform");
  EXPECT_FALSE(store_->Current("tarn").second);
}

TEST_F(Install, ManifestDatedAheadOfTheClock) {
  publish("1.2.3");  // dated 2026-01-02T03:04:05Z
  const auto date = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3) +
                    std::chrono::minutes(4) + std::chrono::seconds(5);
  // Makes an installer whose clock stands h hours before the manifest's date. The lambda copies
  // date and h because the installer keeps it after this call has returned.
  auto ahead = [&](std::chrono::hours h) {
    return make(InstallerOptions{.Now = [date, h] { return date - h; }});
  };
  EXPECT_TRUE(ahead(std::chrono::hours(23))->PlanVersion(ctx(), "tarn", "1.2.3", false));
  // 25 hours before 2026-01-02T03:04:05Z is 2026-01-01T02:04:05Z, the clock time in the message.
  // The 23 hours above stay within the one day allowed.
  auto p = ahead(std::chrono::hours(25))->PlanVersion(ctx(), "tarn", "1.2.3", false);
  ASSERT_FALSE(p);
  EXPECT_NE(base::As<MismatchError>(p.error()), nullptr);
  EXPECT_EQ(p.error().Text(),
            "the manifest for v1.2.3 is dated 2026-01-02T03:04:05Z, more than a day ahead of this "
            "machine's clock (2026-01-01T02:04:05Z). Either the clock is wrong, which is the usual "
            "cause, or the manifest is not what it says");
}

TEST_F(Install, LatestPointerAndTheCheckForANewerVersion) {
  struct Case {
    std::string pointer, text;
  };
  for (const Case& c : std::vector<Case>{
           {"1.2.3", "latest.json names \"1.2.3\", which is not a release tag like v1.2.3"},
           {"v1.3.0-rc.1",
            "latest.json names v1.3.0-rc.1, a pre-release, which is never the latest"},
       }) {
    // Written directly because setLatest() would add a v, and the first case needs a tag without
    // one. No release is published yet, so both refusals rest on the pointer alone.
    site_.Put("site/tarn/latest.json", "{\"version\": \"" + c.pointer + "\"}\n");
    auto p = inst_->PlanVersion(ctx(), "tarn", "", false);
    ASSERT_FALSE(p) << c.pointer;
    EXPECT_EQ(p.error().Text(), c.text);
  }
  // Nothing installed: the latest is reported.
  publish("1.3.0");
  setLatest("1.3.0");
  auto up = inst_->CheckUpdate(ctx(), "tarn");
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(*up, "1.3.0");
  // A newer release that fails a check of the plan is not reported.
  installVersion("1.3.0");
  // The pointer will name a newer version whose manifest is unsigned. CheckUpdate puts it through
  // the plan's checks and passes the error on, so a user is not offered an update that would then
  // be refused.
  publish("1.4.0", Opts{.signManifest = false});
  setLatest("1.4.0");
  up = inst_->CheckUpdate(ctx(), "tarn");
  ASSERT_FALSE(up);
  EXPECT_NE(base::As<SignedRequiredError>(up.error()), nullptr) << up.error().Text();
  // Publishes the same version again, signed this time. latest.json already names it and needs no
  // change.
  publish("1.4.0");
  up = inst_->CheckUpdate(ctx(), "tarn");
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(*up, "1.4.0");
  // Ids are matched with regard to case, so Tarn is unknown although tarn exists.
  auto unknown = inst_->CheckUpdate(ctx(), "Tarn");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "\"Tarn\" is not a helper Quillmoor knows");
}

// A server that answers and then goes silent is given up on after the stall
// time; one that keeps sending, however slowly, is not.
TEST_F(Install, StalledAndSlowServers) {
  auto slow = make(InstallerOptions{.Stall = std::chrono::seconds(2)});
  AllowFn any = [](const Address&) { return true; };
  site_.SetRule("/site/tarn/stuck", ReleaseSite::Rule{.stall = true});
  auto r = slow->fetchSmall(ctx(), any, source() + "/stuck", 1024);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasSuffix(r.error().Text(),
                              " stopped sending for 2s, so the request was given up on; try again"))
      << r.error().Text();
  EXPECT_TRUE(base::HasPrefix(r.error().Text(), "127.0.0.1:")) << r.error().Text();
  const std::string dest = state_.root() + "/stuck";
  // The size of 0 gives no exact length to hold the download to. The stall has to end it, and the
  // file begun at dest has to go.
  auto d = slow->download(ctx(), any, source() + "/stuck", dest, 1 << 20, std::string(64, '0'), 0);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Text().find("stopped sending for 2s"), std::string::npos);
  EXPECT_FALSE(base::Lstat(dest));

  // The bytes come 100 ms apart, well inside the 2 seconds of silence allowed, so the whole body
  // arrives.
  site_.SetRule("/site/tarn/slow", ReleaseSite::Rule{.body = "0123456789", .trickle_ms = 100});
  auto ok = slow->fetchSmall(ctx(), any, source() + "/slow", 1024);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "0123456789");

  // Caps hold whether or not the server gives a length.
  site_.SetRule("/site/tarn/unsized",
                ReleaseSite::Rule{.body = std::string(1025, 'u'), .unsized = true});
  // No length is announced, so the cap can only be kept by counting what arrives; one byte over
  // 1024 is enough.
  auto big = slow->fetchSmall(ctx(), any, source() + "/unsized", 1024);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("is larger than the 1024 bytes allowed"), std::string::npos)
      << big.error().Text();
  site_.SetRule("/site/tarn/announced", ReleaseSite::Rule{.body = std::string(2000, 'a')});
  big = slow->fetchSmall(ctx(), any, source() + "/announced", 1024);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("is larger than the 1024 bytes allowed"), std::string::npos);
  // With an expected size of 0 the limit alone applies: 2000 bytes against 1000. The digest given
  // is the right one, so it cannot be the cause of the refusal.
  auto a = slow->download(ctx(), any, source() + "/announced", dest, 1000,
                          testsupport::Sha256OfText(std::string(2000, 'a')), 0);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "the download is 2000 bytes, over the 1000 byte limit");
  EXPECT_FALSE(base::Lstat(dest));
}

// One install of a helper at a time in an installer, and none while the
// helper is in use here or, by its run record, anywhere.
TEST_F(Install, BusyAndRunningHelpersAreNotInstalled) {
  publish("1.2.3");
  const std::string name = "tarn_v1.2.3_linux_amd64.tar.gz";
  // The archive a byte at a time, so that the first install is still
  // downloading when the second is asked for.
  site_.SetRule("/site/tarn/v1.2.3/" + name,
                ReleaseSite::Rule{.trickle_ms = 5, .file = "site/tarn/v1.2.3/" + name});
  auto p = inst_->PlanVersion(ctx(), "tarn", "1.2.3", false);
  ASSERT_TRUE(p) << p.error().Text();
  // The task uses p by reference, so p must not be assigned again before first.get(). If an ASSERT
  // returns early, the future's destructor waits for the task, and first is destroyed before p
  // because it is declared after it.
  auto first = std::async(std::launch::async, [&] { return inst_->InstallPlan(ctx(), *p); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until the other thread has marked the helper as being installed; asking sooner could let
  // the second install win. The 30 seconds keep the test from hanging if the mark is never seen.
  while (!inst_->Installing("tarn") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(inst_->Installing("tarn"));
  // The same valid plan again, so the seal and the installed version are in order and the mark for
  // an install under way is what refuses it.
  auto second = inst_->InstallPlan(ctx(), *p);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), kErrRunning));
  EXPECT_EQ(second.error().Text(),
            "the helper is running; stop it first: it is already being installed");
  auto done = first.get();
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_FALSE(inst_->Installing("tarn"));
  EXPECT_EQ(store_->Current("tarn").first, "1.2.3");
  site_.ClearRules();

  publish("1.3.0");
  // Busy refuses the install and not the plan: PlanVersion below succeeds while it answers true.
  auto busy = make(InstallerOptions{.Busy = [](std::string_view id) { return id == "tarn"; }});
  p = busy->PlanVersion(ctx(), "tarn", "1.3.0", false);
  ASSERT_TRUE(p) << p.error().Text();
  auto r = busy->InstallPlan(ctx(), *p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the helper is running; stop it first");
  // A refused install must not leave the helper marked as being installed, or later ones would be
  // turned away.
  EXPECT_FALSE(busy->Installing("tarn"));

  // A run record naming a live process: this test's own.
  p = inst_->PlanVersion(ctx(), "tarn", "1.3.0", false);
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE(
      store_->writeRun("tarn", RunInfo{.PID = ::getpid(), .Started = processStarted(::getpid())}));
  // The record gives this process's own id and start time, so it names a process certain to be
  // alive during the call.
  r = inst_->InstallPlan(ctx(), *p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrRunning));
  store_->clearRun("tarn");
  // With the record gone the same plan goes through, so the refusal came from the record alone and
  // left nothing behind.
  EXPECT_TRUE(inst_->InstallPlan(ctx(), *p));
  EXPECT_EQ(store_->Current("tarn").first, "1.3.0");
  noStaging();
}

}  // namespace
}  // namespace quillmoor::helpers

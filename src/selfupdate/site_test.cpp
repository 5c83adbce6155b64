#include <gtest/gtest.h>

#include "base/fs.h"
#include "selfupdate/fixture_test.h"
#include "selfupdate/version.h"

namespace quillmoor::selfupdate {
namespace {

using Key = testsupport::ReleaseSite::Key;
using Rule = testsupport::ReleaseSite::Rule;
using testsupport::Sha256OfText;

const std::map<std::string, std::string> kProgram = {{"quillmoor", "#!/bin/sh\necho new\n"}};

// The pointer alone is not enough for success: `latestFromSite` goes on to the manifest of the
// version named, so a release is published first.
TEST_F(SiteTest, PointerIsReadUnderItsCapAndMustNameAVersion) {
  site_.PublishRelease("v1.3.0", kProgram);
  std::string pointer = "{\"version\": \"v1.3.0\"}";
  // Trailing spaces keep the JSON valid while setting its exact length: the pointer is 21
  // characters, so 1003 spaces bring it to 1024, which is `kPointerCap` itself and still accepted.
  site_.Put("site/latest.json", pointer + std::string(1024 - pointer.size(), ' '));
  auto ok = latestFromSite(Quick());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Version, "v1.3.0");

  // One byte more is refused for its size alone, since the JSON in it is unchanged.
  site_.Put("site/latest.json", pointer + std::string(1025 - pointer.size(), ' '));
  auto big = latestFromSite(Quick());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), site_.SiteURL() + "/latest.json is larger than 1024 bytes");

  // A well-formed pre-release and a word that is no version at all fail with different messages;
  // only the second puts the name in quotes.
  site_.SetLatest("2.0.0-rc.1");
  auto pre = latestFromSite(Quick());
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error().Text(),
            "latest.json names 2.0.0-rc.1, a pre-release, which is never the latest");

  site_.SetLatest("banana");
  auto word = latestFromSite(Quick());
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().Text(), "latest.json names \"banana\", which is not a version");
}

TEST(Manifest, ChecksItsFilesInOrder) {
  const std::string sum(64, 'a');
  auto file = [&](const std::string& name, const std::string& url, const std::string& sha) {
    return "{\"name\":\"" + name + "\",\"url\":\"" + url + "\",\"sha256\":\"" + sha +
           "\",\"size\":1}";
  };
  auto manifest = [](const std::string& files) {
    return "{\"version\":\"v1.0.0\",\"files\":[" + files + "]}";
  };
  const std::string sums = file("checksums.txt", "u", sum);
  const std::string sig = file("checksums.txt.sig", "u", sum);
  struct Case {
    std::string text, want;
  };
  // Each refused case has one fault, and the other entries are valid, so the message shows which
  // check failed. `want` is a prefix because the first message goes on with details after its
  // colon; an empty `want` means the manifest must parse. The digest cases sit at the edges: 63
  // hex digits are one too few, while 64 capital F's pass, so upper case is no fault.
  const Case cases[] = {
      {"[]", "manifest.json is not a manifest: "},
      {"{\"version\":\"dev\",\"files\":[]}", "manifest.json names \"dev\", which is not a version"},
      {manifest(sums), "manifest.json does not list checksums.txt.sig"},
      {manifest(sig), "manifest.json does not list checksums.txt"},
      {manifest(file("a/b", "u", sum) + "," + sums + "," + sig),
       "manifest.json lists a file without a plain name and a URL"},
      {manifest(file("a", "", sum) + "," + sums + "," + sig),
       "manifest.json lists a file without a plain name and a URL"},
      {manifest(file("a.tar.gz", "u", std::string(63, 'a')) + "," + sums + "," + sig),
       "manifest.json lists a.tar.gz without a SHA-256"},
      {manifest(file("a.tar.gz", "u", std::string(64, 'F')) + "," + sums + "," + sig), ""},
  };
  for (const Case& c : cases) {
    auto m = ParseManifest(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(m) << c.text;
      continue;
    }
    ASSERT_FALSE(m) << c.text;
    EXPECT_TRUE(m.error().Text().starts_with(c.want)) << m.error().Text();
  }
}

TEST(Checksums, AreFoundByExactNameInLowerCase) {
  // The digest goes in as upper case and must come back as lower case. The line "x y z" before it
  // is passed over without an error.
  const std::string up(64, 'A');
  auto got = sumIn("x y z\n" + up + "  quillmoor_v1_linux_amd64.tar.gz\n",
                   "quillmoor_v1_linux_amd64.tar.gz");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string(64, 'a'));
  // A name counts only when it is the whole second field of a two-field line: neither a leading
  // `*` nor an extra word in between is tolerated. A line with the right name but a bad digest
  // gets its own error instead of "does not list".
  EXPECT_EQ(sumIn(up + " *a.tar.gz\n", "a.tar.gz").error().Text(),
            "checksums.txt does not list a.tar.gz");
  EXPECT_EQ(sumIn(up + " extra a.tar.gz\n", "a.tar.gz").error().Text(),
            "checksums.txt does not list a.tar.gz");
  EXPECT_EQ(sumIn("abc a.tar.gz\n", "a.tar.gz").error().Text(),
            "checksums.txt lists a.tar.gz without a SHA-256");
}

TEST_F(SiteTest, AManifestSignedForAnotherVersionIsASuspiciousMismatch) {
  site_.PublishRelease("1.4.0", kProgram);
  // 1.4.0's signed manifest served as 1.4.1's.
  auto m = base::ReadFile(site_.root() + "/site/1.4.0/manifest.json");
  ASSERT_TRUE(m);
  // The copied bytes get a valid signature at the new path, so the signature check passes and only
  // the version inside, 1.4.0 against the 1.4.1 asked for, can give the mismatch away.
  site_.PutSigned("site/1.4.1/manifest.json", *m);
  auto r = releaseFromSite(Quick(), "1.4.1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(suspicious(r.error()));
  EXPECT_EQ(r.error().Text(), "the manifest 127.0.0.1 serves as 1.4.1's is signed for 1.4.0");

  // Signed by a key the build does not trust: suspicious too, and Fetch
  // turns to GitHub with a warning.
  site_.PublishRelease("v1.5.0", kProgram, {.key = Key::kStranger});
  auto f = Fetch(Quick(), "v1.5.0");
  ASSERT_TRUE(f) << f.error().Text();
  // This address belongs to the GitHub record, which proves that the result came from the fallback
  // and not from the manifest with the stranger's signature.
  EXPECT_EQ(f->URL, "https://example.invalid/gh/v1.5.0");
  ASSERT_FALSE(Logged().empty());
  EXPECT_EQ(
      Logged().back(),
      "quillmoor: warning: could not read v1.5.0 from 127.0.0.1: manifest.json from 127.0.0.1 "
      "is not signed by the release key: the signature does not match any trusted release "
      "key; using GitHub instead");
}

TEST_F(SiteTest, ANotFoundManifestFallsBackWithAPlainLine) {
  site_.PublishRelease("v1.2.0", kProgram);
  ASSERT_TRUE(base::Remove(site_.root() + "/site/v1.2.0/manifest.json"));
  auto r = Fetch(Quick(), "v1.2.0");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Version, "v1.2.0");
  // `Mirror` is set only beside a manifest's record, so a release read from GitHub itself has
  // none.
  EXPECT_FALSE(r->Mirror);
  ASSERT_EQ(Logged().size(), 1u);
  // A missing file is merely unreachable, not suspicious, so the line lacks the "warning:" that a
  // bad signature gets.
  EXPECT_EQ(Logged()[0], "quillmoor: could not read v1.2.0 from 127.0.0.1: " + site_.SiteURL() +
                             "/v1.2.0/manifest.json: 404 Not Found; using GitHub instead");
}

TEST_F(SiteTest, AnEndedCallerIsNotSentToGitHub) {
  std::stop_source stop;
  stop.request_stop();
  // The stop is requested before the call, so the site step fails at once. That failure must come
  // back as it is, with no GitHub request and no fallback line.
  auto r = Latest(Ctx{.stop = stop.get_token()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kErrCanceled)) << r.error().Text();
  EXPECT_FALSE(AskedGitHub());
  EXPECT_TRUE(Logged().empty());
}

TEST_F(SiteTest, RecentReleasesAreSignedSortedAndCut) {
  // The index lists the oldest release first and ends with a pre-release, so the two results
  // expected below show both the sorting and the dropping of 1.4.0-rc.1.
  site_.PutSigned(
      "site/releases.json",
      R"({"versions":[{"version":"1.2.0"},{"version":"1.3.0","notes":"n"},{"version":"1.4.0-rc.1"}]})");
  auto all = List(Quick(), 10);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Version, "1.3.0");
  EXPECT_EQ((*all)[0].Notes, "n");
  EXPECT_EQ((*all)[1].Version, "1.2.0");
  // The cut must follow the sort: taking one entry in file order would give 1.2.0.
  auto one = List(Quick(), 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Version, "1.3.0");
  EXPECT_FALSE(AskedGitHub());
  // n of 0 asks GitHub for 10 when the site has no index.
  ASSERT_TRUE(base::Remove(site_.root() + "/site/releases.json"));
  // An empty list is enough, because only the `per_page` of the request is checked and the result
  // is discarded.
  site_.Put("api/repos/qmowner/qmrepo/releases", "[]");
  (void)List(Quick(), 0);
  auto reqs = site_.Requests();
  EXPECT_EQ(reqs.back(), "/api/repos/qmowner/qmrepo/releases?per_page=10");
}

TEST_F(SiteTest, RecallNamesOnlyASignedEntry) {
  site_.PutSigned(
      "site/recalled.json",
      R"({"versions":[{"version":"v1.4.0","reason":"It loses layouts.","upgrade":"v1.4.1"}]})");
  auto r = Recall(Quick(), "v1.4.0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "It loses layouts.");
  EXPECT_EQ(r->upgrade, "v1.4.1");
  // An unlisted version and a list that fails its signature both give nothing; only the log tells
  // them apart, hence the check that it is still empty here.
  EXPECT_FALSE(Recall(Quick(), "v1.3.0"));
  EXPECT_TRUE(Logged().empty());
  // The signature is made over different bytes, so the list, though unchanged, no longer verifies
  // and its entry for v1.4.0 is ignored.
  site_.Put("site/recalled.json.sig", site_.Sign("other bytes"));
  EXPECT_FALSE(Recall(Quick(), "v1.4.0"));
  ASSERT_EQ(Logged().size(), 1u);
  EXPECT_TRUE(
      Logged()[0].starts_with("quillmoor: warning: recalled.json from 127.0.0.1: "
                              "recalled.json from 127.0.0.1 is not signed"))
      << Logged()[0];
}

TEST_F(SiteTest, GitHubsRateLimitIsExplained) {
  // The site has to fail first, or GitHub would not be asked.
  site_.SetRule("/site/latest.json", Rule{.status = 404});
  site_.SetRule(
      "/api/repos/qmowner/qmrepo/releases/latest",
      Rule{.status = 403, .headers = {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "0"}}});
  auto r = Latest(Quick());
  ASSERT_FALSE(r);
  // The reset header counts seconds since the epoch, and the message gives it as local time.
  // Converting 0 the same way keeps the test independent of the time zone: in UTC it reads 00:00.
  std::time_t zero = 0;
  std::tm tm{};
  ::localtime_r(&zero, &tm);
  EXPECT_EQ(r.error().Text(), fmt::format("GitHub is limiting how often this address may ask for "
                                          "releases; try again after {:02}:{:02}",
                                          tm.tm_hour, tm.tm_min));
  // Without a reset time there is no clock time to name, so the advice becomes general.
  site_.SetRule("/api/repos/qmowner/qmrepo/releases/latest",
                Rule{.status = 403, .headers = {{"X-RateLimit-Remaining", "0"}}});
  auto later = Latest(Quick());
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Text().ends_with("try again later")) << later.error().Text();
}

TEST_F(SiteTest, GitHubsPreReleaseIsNeverTheLatest) {
  site_.SetRule("/site/latest.json", Rule{.status = 500});
  // The reply has no pre-release flag, so the tag name alone must lead to the refusal.
  site_.Put("api/repos/qmowner/qmrepo/releases/latest", R"({"tag_name":"v2.0.0-rc.1"})");
  auto r = Latest(Quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "GitHub names v2.0.0-rc.1, a pre-release, which is never the latest");
}

TEST_F(SiteTest, AStalledAnswerIsGivenUpOnNamingItsHost) {
  // A short limit keeps the test quick, and the error repeats it as 300ms.
  SetStallTimeForTest(std::chrono::milliseconds(300));
  site_.SetRule("/site/stuck", Rule{.stall = true});
  auto r = fetchSmall(Quick(), site_.SiteURL() + "/stuck", 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "127.0.0.1 stopped sending for 300ms, so the request was given up on; try again");
}

TEST_F(SiteTest, DownloadsAreKeptOnlyWithTheirPublishedSizeAndDigest) {
  const std::string body = "0123456789";
  site_.Put("site/blob", body);
  const std::string dest = state_.root() + "/blob";
  // The digest is right and the published size is one below the 10 bytes served, so only the size
  // check can refuse this.
  auto big = download(Quick(), site_.SiteURL() + "/blob", dest, Sha256OfText(body), 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "download is larger than the 9 bytes published for it");
  EXPECT_FALSE(base::Lstat(dest));
  // Now the size fits and the digest is wrong. The error shows the first 12 digits of each digest,
  // and the failure counts as suspicious.
  auto wrong = download(Quick(), site_.SiteURL() + "/blob", dest, std::string(64, '0'), 10);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "download does not match its published checksum (got " +
                                      Sha256OfText(body).substr(0, 12) + ", want 000000000000)");
  EXPECT_TRUE(suspicious(wrong.error()));
  EXPECT_FALSE(base::Lstat(dest));
  ASSERT_TRUE(download(Quick(), site_.SiteURL() + "/blob", dest, Sha256OfText(body), 10));
  EXPECT_EQ(*base::ReadFile(dest), body);
}

TEST_F(SiteTest, AGitHubReleaseOfAnotherProductIsRefusedBeforeDownloading) {
  Release r;
  r.Version = "v1.4.0";
  r.Assets = {{.Name = "checksums.txt", .URL = site_.SiteURL() + "/sums"},
              {.Name = "checksums.txt.sig", .URL = site_.SiteURL() + "/sums.sig"}};
  // The version and platform in the name are right and only the product differs. The refusal comes
  // before any request, so nothing has to be served at these addresses.
  auto other = r.fetchSum(Quick(), site_.SiteURL() + "/sums", "other_v1.4.0_linux_amd64.tar.gz");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(),
            "GitHub's release v1.4.0 carries other_v1.4.0_linux_amd64.tar.gz, "
            "which is not an archive of v1.4.0");
  EXPECT_TRUE(site_.Requests().empty());
  // Drops `checksums.txt.sig`, the last asset. The archive name is now acceptable, so the missing
  // signature is what stops the call.
  r.Assets.pop_back();
  auto unsigned_ =
      r.fetchSum(Quick(), site_.SiteURL() + "/sums", "quillmoor_v1.4.0_linux_amd64.tar.gz");
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().Text(),
            "checksums.txt from GitHub is not signed by the release key: "
            "release v1.4.0 carries no checksums.txt.sig");
}

TEST_F(SiteTest, WithoutKeysNothingIsAsked) {
  UseSite(false, false);
  auto r = latestFromSite(Quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "this build has no release key to check signatures with");
  // `Recall` has no error to return, so a build without keys looks the same to its caller as a
  // version that was not recalled.
  EXPECT_FALSE(Recall(Quick(), "v1.0.0"));
  EXPECT_TRUE(site_.Requests().empty());
}

}  // namespace
}  // namespace quillmoor::selfupdate

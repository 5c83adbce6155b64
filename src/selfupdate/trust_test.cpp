/*
 * Checks key parsing and signature verification against the keys and signatures of a fixture
 * release site. The first test feeds parsePublicKey both accepted forms and several near misses.
 * The second signs one text with the primary, standby and stranger keys, then damages the data,
 * the signature and the key list in turn, comparing the refusal texts exactly.
 */
#include "selfupdate/trust.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "selfupdate/fixture_test.h"

namespace quillmoor::selfupdate {
namespace {

using Key = testsupport::ReleaseSite::Key;

TEST_F(SiteTest, KeysAreReadInEitherFormAndOthersGiveNothing) {
  auto pem = parsePublicKey(site_.PrimaryPEM());
  auto raw = parsePublicKey("  " + site_.StandbyBase64() + "\n");
  ASSERT_TRUE(pem);
  ASSERT_TRUE(raw);
  EXPECT_NE(*pem, *raw);
  EXPECT_EQ(TrustedKeys().size(), 2u);
  EXPECT_EQ(TrustedKeys()[0], *pem);
  // A PEM of another type, a key of another algorithm, raw bytes of the
  // wrong length and plain words are no key.
  std::string other = site_.PrimaryPEM();
  other.replace(other.find("PUBLIC KEY"), 10, "PRIVATE KEY");
  EXPECT_FALSE(parsePublicKey(other));
  // These 31 bytes are sound base64, so it is the length check that refuses them.
  EXPECT_FALSE(parsePublicKey(base::Base64Encode(std::string(31, 'k'))));
  EXPECT_FALSE(parsePublicKey("not a key"));
  const char* rsaLike =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE6mjz+q4sNIlqkYsqsdQqD8JuYjvb\n"
      "0WNKgVq5A1pW8vSqTKdvHVz11uOeE/IpXzr+8mQfvo8mu7Ykt7DhxeR9Wg==\n"
      "-----END PUBLIC KEY-----\n";
  EXPECT_FALSE(parsePublicKey(rsaLike));
}

TEST_F(SiteTest, SignaturesVerifyUnderEitherKeyAndBadOnesAreNamed) {
  const std::string data = "the exact bytes\n";
  auto keys = TrustedKeys();
  EXPECT_TRUE(VerifyAny(keys, data, site_.Sign(data)));
  EXPECT_TRUE(VerifyAny(keys, data, site_.Sign(data, Key::kStandby)));
  auto stranger = VerifyAny(keys, data, site_.Sign(data, Key::kStranger));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().Text(), "the signature does not match any trusted release key");
  // The signature is genuine but covers the text without the added "x", so one extra byte is
  // enough to fail.
  auto other = VerifyAny(keys, data + "x", site_.Sign(data));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "the signature does not match any trusted release key");

  auto sig = base::Base64Decode(site_.Sign(data));
  ASSERT_TRUE(sig);
  // The decoded lengths are 63 and 65, one to each side of 64, and the third text does not decode.
  // All three share one refusal.
  for (const std::string& bad : {base::Base64Encode(sig->substr(0, 63)),
                                 base::Base64Encode(*sig + "x"), std::string("%%% not base64")}) {
    auto r = VerifyAny(keys, data, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "the signature is not 64 bytes of base64") << bad;
  }
  // The empty list is noticed before the signature is read, so even a good signature gets this
  // text.
  auto none = VerifyAny({}, data, site_.Sign(data));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "this build has no release key to check signatures with");
}

}  // namespace
}  // namespace quillmoor::selfupdate

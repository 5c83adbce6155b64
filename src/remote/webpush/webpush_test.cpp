/*
 * Tests the shortening, the sealing and the sending, each through the public functions. To prove
 * that sealed bodies can be read, the tests make real device key pairs, keep the private halves
 * and have a Node script open what the relay received. PushTest registers with a RelayStandin
 * first, because the device list and the notify request are made with a registered client. Sizes
 * are checked at their exact limits, so a change to the encoding or the record layout shows up
 * here.
 */
#include "remote/webpush/webpush.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>

#include "base/json.h"
#include "base/utf8.h"
#include "testsupport/relay_standin.h"
#include "testsupport/temp_state.h"

namespace quillmoor::remote::webpush {
namespace {

using testsupport::RelayStandin;

// A device's side of a push subscription: its key pair and secret.
struct DeviceKeys {
  std::string id, priv, pub, auth;  // priv, pub and auth in base64url
};

// Makes a P-256 pair and a random 16-byte secret. OpenSSL allocates the private number because d
// starts as null, so it is freed here.
DeviceKeys newDevice(const std::string& id) {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  unsigned char pub[65];
  size_t n = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &n);
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &d);
  unsigned char priv[32];
  // Padded to 32 bytes: a private number with leading zeros would otherwise come out shorter.
  BN_bn2binpad(d, priv, 32);
  BN_free(d);
  EVP_PKEY_free(k);
  unsigned char auth[16];
  RAND_bytes(auth, 16);
  return {id, encodeB64URL({reinterpret_cast<char*>(priv), 32}),
          encodeB64URL({reinterpret_cast<char*>(pub), n}),
          encodeB64URL({reinterpret_cast<char*>(auth), 16})};
}

// The ids run dev0, dev1 and so on in list order, which the tests count on when they check who is
// in a batch.
std::vector<DeviceKeys> newDevices(int n) {
  std::vector<DeviceKeys> out;
  for (int i = 0; i < n; ++i) out.push_back(newDevice("dev" + std::to_string(i)));
  return out;
}

// Only the public key and the secret go to the relay; the private key stays with the test.
std::vector<RelayStandin::PushDevice> subscriptions(const std::vector<DeviceKeys>& ds) {
  std::vector<RelayStandin::PushDevice> out;
  for (const auto& d : ds) out.push_back({d.id, d.pub, d.auth});
  return out;
}

// One opened message: the text the device would read, and the size of its sealed body before
// base64url.
struct Opened {
  std::string deviceId, text;
  int bytes = 0;
};

// Every message of every notify, opened by http_ece with the device's keys.
std::vector<Opened> openAll(const std::string& dir, const std::vector<DeviceKeys>& keys,
                            const std::vector<std::string>& notified) {
  base::Json in = {{"devices", base::Json::object()}, {"messages", base::Json::array()}};
  // Keyed by id, so a call knows one key pair per device. Batches sealed under different keys for
  // the same device need separate calls.
  for (const auto& k : keys) in["devices"][k.id] = {{"priv", k.priv}, {"auth", k.auth}};
  for (const auto& batch : notified) {
    auto ms = base::Parse(batch);
    for (const auto& m : *ms) in["messages"].push_back(m);
  }
  std::string file = dir + "/sealed.json";
  // The temporary stream closes at the end of this statement, so the file is complete before node
  // reads it.
  std::ofstream(file) << base::MarshalCompact(in);
  std::string cmd = "node '" QM_WEB_PUSH_DIR "/open.mjs' '" + file + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output has been read to its end by now, so the script is not left blocked on a full pipe
  // while pclose waits.
  EXPECT_EQ(pclose(p), 0) << cmd;
  std::vector<Opened> got;
  auto j = base::Parse(out);
  EXPECT_TRUE(j) << out;
  if (!j) return got;
  for (const auto& o : *j) {
    got.push_back(
        {o["deviceId"].get<std::string>(), o["text"].get<std::string>(), o["bytes"].get<int>()});
  }
  return got;
}

TEST(FitTest, ShortensBodyThenTitleAndKeepsTheRest) {
  const std::string url = "https://relay.test/h/h1#pane", tag = "pane-1";
  const size_t bare = fitNotification("t", "", url, tag)->size();
  EXPECT_EQ(*fitNotification("t", "", url, tag),
            R"({"title":"t","url":"https://relay.test/h/h1#pane","tag":"pane-1"})");
  EXPECT_EQ(*fitNotification("a<b>&c", "", url, tag),
            R"({"title":"a<b>&c","url":"https://relay.test/h/h1#pane","tag":"pane-1"})");
  // With these values bare is 65 bytes and the empty body field 10, which leaves 948 for the body.
  const size_t room = 1023 - bare - std::string(R"(,"body":"")").size();  // body bytes that fit
  std::string exact(room, 'x');
  auto f = fitNotification("t", exact, url, tag);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 1023u);
  EXPECT_NE(f->find(exact), std::string::npos);

  // One byte too many costs half the text: 949 letters are cut to 474 and the ellipsis.
  std::string over(room + 1, 'y');
  f = fitNotification("t", over, url, tag);
  ASSERT_TRUE(f);
  EXPECT_NE(f->find("\"body\":\"" + std::string((room + 1) / 2, 'y') + "…\""), std::string::npos)
      << *f;

  // Halved twice: one ellipsis, not two.
  // (4 * (room - 3) letters: halved to 2 * (room - 3) and "…", still too
  // long; halved again to room - 3 letters and "…", which fits exactly.)
  std::string twice(4 * (room - 3), 'z');
  f = fitNotification("t", twice, url, tag);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 1023u);
  EXPECT_NE(f->find("\"body\":\"" + std::string(room - 3, 'z') + "…\""), std::string::npos) << *f;
  EXPECT_EQ(f->find("……"), std::string::npos);

  // A long title with a body: the body goes first, all the way.
  std::string title(2000, 't');
  // The single letter of the body goes first, then the title shrinks from 2000 letters to 1000,
  // which is still too long with the other fields, and then to 500.
  f = fitNotification(title, "b", url, tag);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->find("\"body\""), std::string::npos);
  EXPECT_LE(f->size(), 1023u);
  EXPECT_NE(f->find("…"), std::string::npos);

  // A body of one character is dropped with its key.
  const size_t empty = fitNotification("", "", "", tag)->size();
  // The address fills the notification to exactly 1023 bytes without a body; the body's 11 bytes
  // push it over, so it must go.
  std::string full_url(1023 - empty, 'u');
  auto big = fitNotification("", "b", full_url, tag);
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, R"({"title":"","url":")" + full_url + R"(","tag":"pane-1"})");

  // Title and body are given up and it is still too long. The size in the message is that of what
  // remains, 36 + 1100 = 1136 bytes, not that of the original.
  auto none = fitNotification("title", "body", std::string(1100, 'u'), tag);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "a notification of " + std::to_string(fitNotification("", "", "", tag)->size() + 1100) +
                " bytes is longer than the 1023 a push carries");
}

TEST(SealTest, KeysAreCheckedAndReadLeniently) {
  DeviceKeys d = newDevice("d");
  auto s = Seal(d.pub, d.auth, "{}");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->size(), 1502u);
  // Keys may arrive with blanks around them and with padding; both are read as the same bytes.
  EXPECT_TRUE(Seal("  " + d.pub + "=  ", " " + d.auth + "==", "{}"));
  struct Case {
    std::string p256dh, auth, text;
  };
  // It has the length and the leading byte of an uncompressed point, so only the check of the
  // point itself can refuse it.
  std::string junk_point = encodeB64URL(std::string(65, '\x04'));
  std::vector<Case> cases = {
      {"not*base64", d.auth, "the device's push key is not base64url"},
      {junk_point, d.auth, "the device's push key is not a P-256 public key"},
      {d.pub, encodeB64URL(std::string(15, 'a')),
       "the device's push secret is not 16 bytes of base64url"},
      {d.pub, "%%", "the device's push secret is not 16 bytes of base64url"},
  };
  for (const auto& c : cases) {
    auto r = Seal(c.p256dh, c.auth, "{}");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // The first size past the limit; Seal refuses it by itself and does not rely on fitNotification
  // having run.
  auto r = Seal(d.pub, d.auth, std::string(1024, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "a notification of 1024 bytes is longer than the 1023 a push carries");
}

class PushTest : public ::testing::Test {
 protected:
  testsupport::TempState state;
  RelayStandin relay;
  Client client;
  void SetUp() override {
    // The token from this registration goes into client, which the tests then use for every push.
    auto reg = Register({}, Client{.Relay = relay.URL()}, {.name = "desk"});
    ASSERT_TRUE(reg);
    client = Client{.Relay = relay.URL(), .Token = reg->token};
  }
  // Counts since the relay was created, so a test with several pushes compares against an earlier
  // count.
  size_t NotifyCount() {
    auto k = relay.Keys();
    return std::count(k.begin(), k.end(), "POST /api/v1/host/notify");
  }
};

TEST_F(PushTest, FortyDevicesTwoPassesEveryBodyOpensWhole) {
  auto keys = newDevices(40);
  relay.SetPushDevices(subscriptions(keys));
  // Stale subscriptions in the first answer are what brings about the second pass.
  relay.QueueStale(2);
  // Between the passes device 0 renews its subscription; device 1 comes back
  // with the same key.
  DeviceKeys renewed = newDevice("dev0");
  // Runs when the notify request arrives, after the first batch was sealed with the old keys, so
  // the new key is first seen when the second pass fetches the list.
  relay.Before("POST /api/v1/host/notify", [&] {
    auto subs = subscriptions(keys);
    subs[0].p256dh = renewed.pub;
    subs[0].auth = renewed.auth;
    relay.SetPushDevices(subs);
  });
  const std::string body = "Claude is waiting for you: <Allow> & \"Deny\"";
  Sent r = PushTo({}, client, nullptr, "Needs you", body, "https://relay.test/h/h1#p1", "p1");
  ASSERT_FALSE(r.err) << r.err.Text();
  auto batches = relay.Notified();
  ASSERT_EQ(batches.size(), 2u);
  auto first = *base::Parse(batches[0]);
  auto second = *base::Parse(batches[1]);
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first[0]["deviceId"], "dev0");
  EXPECT_EQ(first[31]["deviceId"], "dev31");
  // dev0 under its new key, plus dev32 to dev39. dev1 is left out because its key is unchanged.
  ASSERT_EQ(second.size(), 9u);
  EXPECT_EQ(second[0]["deviceId"], "dev0");
  EXPECT_EQ(second[0]["p256dh"], renewed.pub);
  EXPECT_EQ(second[1]["deviceId"], "dev32");
  // The sum of both passes, 32 + 9: dev0 counts twice, as it was sent two messages.
  EXPECT_EQ(r.sent, 41);

  const std::string want = *fitNotification("Needs you", body, "https://relay.test/h/h1#p1", "p1");
  EXPECT_NE(want.find("<Allow> & \\\"Deny\\\""), std::string::npos) << want;
  // The first pass's messages open with the first keys; the renewed
  // device's second message with its new one.
  std::vector<std::string> one{batches[0]};
  std::vector<Opened> opened = openAll(state.root(), keys, one);
  ASSERT_EQ(opened.size(), 32u);
  for (const auto& o : opened) {
    EXPECT_EQ(o.text, want) << o.deviceId;
    EXPECT_EQ(o.bytes, 1126);
  }
  auto keys2 = keys;
  // The second batch was sealed for the renewed key, which the old private key cannot open.
  keys2[0] = renewed;
  opened = openAll(state.root(), keys2, {batches[1]});
  ASSERT_EQ(opened.size(), 9u);
  for (const auto& o : opened) EXPECT_EQ(o.text, want) << o.deviceId;
  for (const auto& m : first) EXPECT_EQ(m["payload"].get<std::string>().size(), 1502u);
}

// Pins that devices beyond the first 32 do not by themselves cause another pass: the last 8 of
// these 40 get nothing.
TEST_F(PushTest, WithoutStaleSubscriptionsOnePass) {
  auto keys = newDevices(40);
  relay.SetPushDevices(subscriptions(keys));
  Sent r = Push({}, client, "t", "b", "https://relay.test/", "x");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.sent, 32);
  EXPECT_EQ(NotifyCount(), 1u);
}

TEST_F(PushTest, FilterAndFailures) {
  auto keys = newDevices(5);
  relay.SetPushDevices(subscriptions(keys));
  // With every device filtered out, the push ends without an error and without an empty notify
  // request.
  Sent r = PushTo(
      {}, client, [](std::string_view) { return false; }, "t", "b", "https://x/", "x");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.sent, 0);
  EXPECT_EQ(NotifyCount(), 0u);

  r = PushTo(
      {}, client, [](std::string_view id) { return id == "dev1" || id == "dev3"; }, "t", "b",
      "https://x/", "x");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.sent, 2);
  auto sent = *base::Parse(relay.Notified().back());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["deviceId"], "dev3");

  auto subs = subscriptions(keys);
  // dev0 to dev2 are sealed before the short secret of dev3 is met, so this shows that the batch
  // is given up as a whole.
  subs[3].auth = encodeB64URL(std::string(15, 'a'));
  relay.SetPushDevices(subs);
  size_t before = NotifyCount();
  r = Push({}, client, "t", "b", "https://x/", "x");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(),
            "seal a notification for a paired device: the device's push secret is not 16 bytes of "
            "base64url");
  EXPECT_EQ(r.sent, 0);
  EXPECT_EQ(NotifyCount(), before) << "nothing is sent, not even to the devices before it";

  // The address alone is over the limit, so the error is the one from the fitting.
  r = Push({}, client, "t", "b", std::string(1100, 'u'), "x");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Text().starts_with("a notification of "));

  relay.SetPushDevices(subscriptions(keys));
  // A failed notify request comes back as the push's error, in the relay client's own words.
  relay.Inject("POST /api/v1/host/notify", {.status = 502});
  r = Push({}, client, "t", "b", "https://x/", "x");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "the relay answered 502 Bad Gateway");
}

}  // namespace
}  // namespace quillmoor::remote::webpush

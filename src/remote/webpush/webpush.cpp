/*
 * Shortens a notification to fit, seals it for each device and posts the sealed messages to the
 * relay in batches. PushTo drives it: it fits the text once, then makes up to two passes, each
 * fetching the device list afresh, calling Seal per device and sending one request. Seal chains
 * the OpenSSL helpers: an ECDH secret goes through HKDF to give the key and nonce for AES-GCM.
 * Those helpers report failure with an empty string or a null key, which Seal turns into an error,
 * so their results must be checked before use.
 */
#include "remote/webpush/webpush.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <map>
#include <memory>
#include <set>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::remote::webpush {
namespace {

constexpr std::string_view kEllipsis = "\u2026";
// The longest payload, 1023 bytes, plus the delimiter fills this exactly, so the padding in Seal
// never cuts text off.
constexpr size_t kPlaintext = 1024;  // payload, delimiter 2, zeros
constexpr size_t kTag = 16;
constexpr size_t kRecord = kPlaintext + kTag;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

base::Error tooLong(size_t n) {
  return base::Error::New(fmt::format(
      "a notification of {} bytes is longer than the {} a push carries", n, kMaxNotification));
}

std::string encode(std::string_view title, std::string_view body, std::string_view url,
                   std::string_view tag) {
  base::Json j = base::Json::object();
  j["title"] = std::string(title);
  // Leaving out the key as well means that dropping the body also frees the 10 bytes of its empty
  // field.
  if (!body.empty()) j["body"] = std::string(body);
  j["url"] = std::string(url);
  j["tag"] = std::string(tag);
  return base::Marshal(j, {.indent = "", .escape_html = false});
}

// The text halved, with one "…" at its end; empty for one character or none.
std::string halve(std::string_view s) {
  if (s.ends_with(kEllipsis)) s.remove_suffix(kEllipsis.size());
  size_t n = base::utf8::RuneCount(s);
  if (n <= 1) return "";
  return std::string(base::utf8::CutRunes(s, n / 2)) + std::string(kEllipsis);
}

// Does HKDF's extract and expand steps with SHA-256 in one call and gives len bytes, or "" on
// failure; len must not be 0, or the two could not be told apart. The casts are there because
// OSSL_PARAM takes non-const pointers; the inputs are only read.
std::string hkdf(std::string_view salt, std::string_view ikm, std::string_view info, size_t len) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> kctx(EVP_KDF_CTX_new(kdf.get()),
                                                                 &EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
                         OSSL_PARAM_construct_end()};
  std::string out(len, '\0');
  if (!kctx ||
      EVP_KDF_derive(kctx.get(), reinterpret_cast<unsigned char*>(out.data()), len, params) != 1) {
    return "";
  }
  return out;
}

// Builds a P-256 key from the encoded point, or gives a null PKey when OpenSSL cannot read it or
// the check fails.
PKey publicKey(const std::string& point) {
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return PKey(nullptr, &EVP_PKEY_free);
  }
  // Owned from here on, so the early return below frees it too.
  PKey k(key, &EVP_PKEY_free);
  PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), &EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return PKey(nullptr, &EVP_PKEY_free);
  return k;
}

std::string uncompressedPoint(EVP_PKEY* key) {
  unsigned char buf[133];
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &n) != 1) {
    return "";
  }
  return std::string(reinterpret_cast<char*>(buf), n);
}

// The first derive call only asks for the size, the second writes the secret. Both keys must be on
// the same curve.
std::string ecdh(EVP_PKEY* mine, EVP_PKEY* theirs) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr), &EVP_PKEY_CTX_free);
  size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1) {
    return "";
  }
  std::string out(n, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1) return "";
  out.resize(n);
  return out;
}

// Gives the ciphertext with the tag behind it, so 1024 bytes become 1040. The lengths of key and
// nonce are not checked here: the cipher reads 16 and 12 bytes from them, which the caller must
// supply.
std::string aes128gcm(std::string_view key, std::string_view nonce, std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  std::string out(plain.size() + kTag, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, m = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + n, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, o + plain.size()) != 1) {
    return "";
  }
  return out;
}

}  // namespace

std::optional<std::string> decodeB64URL(std::string_view s) {
  std::string t = base::TrimSpace(s);
  while (!t.empty() && t.back() == '=') t.pop_back();
  for (char& c : t) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/')
      return std::nullopt;  // not the URL alphabet
  }
  // A character carries 6 bits, so one left over after groups of four cannot make a byte. Other
  // lengths get their padding back: the 22 characters of a 16-byte secret become 24.
  if (t.size() % 4 == 1) return std::nullopt;
  while (t.size() % 4) t.push_back('=');
  return base::Base64Decode(t);
}

std::string encodeB64URL(std::string_view bytes) {
  std::string s = base::Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return s;
}

// Tries the whole text first and shortens only while it is too long; exactly kMaxNotification
// bytes still fits. The title is untouched until the body is gone, and url and tag are never cut,
// so they alone can make it fail.
base::Result<std::string> fitNotification(std::string_view title_in, std::string_view body_in,
                                          std::string_view url, std::string_view tag) {
  std::string title(title_in), body(body_in);
  for (;;) {
    std::string enc = encode(title, body, url, tag);
    if (enc.size() <= kMaxNotification) return enc;
    if (!body.empty()) {
      body = halve(body);
    } else if (!title.empty()) {
      title = halve(title);
    } else {
      return base::Unexpected(tooLong(enc.size()));
    }
  }
}

base::Result<std::string> Seal(std::string_view p256dh, std::string_view auth,
                               std::string_view payload) {
  // Refused before any key work. Letting 1024 bytes through would leave no room for the delimiter.
  if (payload.size() >= kMaxNotification + 1) return base::Unexpected(tooLong(payload.size()));
  auto point = decodeB64URL(p256dh);
  if (!point) return base::Unexpected(base::Error::New("the device's push key is not base64url"));
  PKey device = publicKey(*point);
  if (!device) {
    return base::Unexpected(base::Error::New("the device's push key is not a P-256 public key"));
  }
  auto secret = decodeB64URL(auth);
  if (!secret || secret->size() != 16) {
    return base::Unexpected(
        base::Error::New("the device's push secret is not 16 bytes of base64url"));
  }
  // A new key pair for each call, and a new salt below, so no two messages share a content key and
  // nonce.
  PKey sender(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  auto fail = [] { return base::Unexpected(base::Error::New("the push could not be sealed")); };
  if (!sender) return fail();
  std::string sender_point = uncompressedPoint(sender.get());
  std::string shared = ecdh(sender.get(), device.get());
  if (sender_point.size() != 65 || shared.empty()) return fail();

  // The device derives the same bytes on its side, so the order is fixed: label, zero byte, the
  // device's point, then the sender's.
  std::string key_info = std::string("WebPush: info", 13) + '\0' + *point + sender_point;
  std::string ikm = hkdf(*secret, shared, key_info, 32);
  std::string salt(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16) != 1) return fail();
  // Key and nonce come from the same salt and input and differ through their labels. The zero byte
  // is added by hand because the given length stops before the literal's own.
  std::string cek = hkdf(salt, ikm, std::string("Content-Encoding: aes128gcm", 27) + '\0', 16);
  std::string nonce = hkdf(salt, ikm, std::string("Content-Encoding: nonce", 23) + '\0', 12);
  // One check is enough for all three: an empty ikm is caught here even if the later derivations
  // went through.
  if (ikm.empty() || cek.empty() || nonce.empty()) return fail();

  std::string plain(payload);
  // The delimiter 2 marks the last record, and zeros fill the rest: a payload of 5 bytes is
  // followed by the delimiter and 1018 zeros.
  plain.push_back('\x02');
  plain.resize(kPlaintext, '\0');
  std::string sealed = aes128gcm(cek, nonce, plain);
  if (sealed.size() != kRecord) return fail();

  // The header carries what the device needs to derive the keys: 16 bytes of salt, 4 of record
  // size, 1 of point length and 65 of point, 86 in all before the 1040 sealed bytes. The record
  // size is big-endian, so 1040 is written as 00 00 04 10.
  std::string body = salt;
  for (int shift : {24, 16, 8, 0}) body.push_back(static_cast<char>((kRecord >> shift) & 0xff));
  body.push_back(static_cast<char>(sender_point.size()));
  body += sender_point;
  body += sealed;
  return encodeB64URL(body);
}

base::Result<std::vector<PushDevice>> PushDevices(const Context& ctx, const Client& client) {
  base::Json ans;
  if (auto st = client.call(ctx, "GET", "/api/v1/host/push/devices", nullptr, &ans); !st) {
    return base::Unexpected(st.error());
  }
  std::vector<PushDevice> out;
  const base::Json* list = ans.is_object() ? base::Find(ans, "devices") : nullptr;
  // An answer without a device list, or with null there, counts as no devices and not as an error.
  if (!list || list->is_null()) return out;
  auto senseless = [&](std::string why) {
    return base::Unexpected(base::Error::New(
        fmt::format("the relay's answer did not make sense ({}); is {} a Quillmoor relay?", why,
                    client.Relay)));
  };
  if (!list->is_array()) return senseless("devices is not an array");
  for (const auto& item : *list) {
    if (!item.is_object()) return senseless("a device is not an object");
    PushDevice d;
    base::Error err;
    base::GetString(item, "deviceId", d.deviceId, &err);
    base::GetString(item, "p256dh", d.p256dh, &err);
    base::GetString(item, "auth", d.auth, &err);
    // One malformed device fails the whole answer; no partial list is returned.
    if (err) return senseless(err.Text());
    out.push_back(std::move(d));
  }
  return out;
}

Sent PushTo(const Context& ctx, const Client& client,
            const std::function<bool(std::string_view)>& filter, std::string_view title,
            std::string_view body, std::string_view url, std::string_view tag) {
  // Fitted once, before any request: every device gets the same text, and a notification that
  // cannot fit never reaches the relay.
  auto payload = fitNotification(title, body, url, tag);
  if (!payload) return Sent{.err = payload.error()};
  std::map<std::string, std::string> sent_under;  // device id -> the key it was sealed for
  Sent out;
  // The second pass exists for subscriptions that were renewed meanwhile; it also takes in devices
  // the first had no room for.
  for (int pass = 0; pass < 2; ++pass) {
    auto devices = PushDevices(ctx, client);
    if (!devices) {
      out.err = devices.error();
      return out;
    }
    base::Json messages = base::Json::array();
    for (const auto& d : *devices) {
      if (filter && !filter(d.deviceId)) continue;
      auto it = sent_under.find(d.deviceId);
      // A device is sealed for again only if its key has changed since.
      if (it != sent_under.end() && it->second == d.p256dh) continue;
      // Checked after the two skips, so devices that are filtered out or already served take up no
      // place in the batch.
      if (messages.size() == kPassDevices) break;
      auto sealed = Seal(d.p256dh, d.auth, *payload);
      // Returns before the request, so one device that cannot be sealed for stops its whole batch.
      // The count from an earlier pass is kept.
      if (!sealed) {
        out.err = base::Errorf("seal a notification for a paired device: {}", sealed.error());
        return out;
      }
      sent_under[d.deviceId] = d.p256dh;
      messages.push_back({{"deviceId", d.deviceId}, {"p256dh", d.p256dh}, {"payload", *sealed}});
    }
    if (messages.empty()) break;
    base::Json req = {{"messages", std::move(messages)}};
    base::Json ans;
    if (auto st = client.call(ctx, "POST", "/api/v1/host/notify", &req, &ans); !st) {
      out.err = st.error();
      return out;
    }
    // Both start at 0, so an answer that is not an object adds nothing and ends the loop.
    int sent = 0, stale = 0;
    if (ans.is_object()) {
      base::GetInt(ans, "sent", sent);
      base::GetInt(ans, "stale", stale);
    }
    out.sent += sent;
    // Without stale subscriptions there is no second pass, even if devices are left over: of 40,
    // the first 32 are served.
    if (stale == 0) break;
  }
  return out;
}

Sent Push(const Context& ctx, const Client& client, std::string_view title, std::string_view body,
          std::string_view url, std::string_view tag) {
  return PushTo(ctx, client, nullptr, title, body, url, tag);
}

}  // namespace quillmoor::remote::webpush

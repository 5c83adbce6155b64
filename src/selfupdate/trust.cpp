/*
 * Keeps one process-wide list of release keys and checks detached signatures against a list the
 * caller passes in. The first TrustedKeys call loads the shared list from the current source, and
 * a direct loadTrustedKeys call replaces it whole. Each key text goes through parsePublicKey,
 * where PEM and base64 both end as the same 32 raw bytes. VerifyAny never touches the shared list,
 * so a reload during a check cannot change the keys being tried.
 */
#include "selfupdate/trust.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <mutex>
#include <shared_mutex>

#include "base/base64.h"
#include "base/text.h"
#include "selfupdate/source.h"

namespace quillmoor::selfupdate {

namespace {

std::shared_mutex& keysLock() {
  static std::shared_mutex mu;
  return mu;
}
std::vector<PublicKey>& keysSlot() {
  static std::vector<PublicKey> keys;
  return keys;
}
// Marks only the load made by TrustedKeys: a direct loadTrustedKeys call leaves it unset, so the
// first TrustedKeys after it loads once more.
std::once_flag& loadedOnce() {
  static std::once_flag once;
  return once;
}

std::optional<PublicKey> fromPEM(std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  std::optional<PublicKey> out;
  // PEM_read_bio allocates name, header and der. They start as null and are freed below on every
  // path, which OPENSSL_free accepts for null too.
  if (PEM_read_bio(bio, &name, &header, &der, &len) == 1 &&
      std::string_view(name) == "PUBLIC KEY") {
    const unsigned char* p = der;
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, len);
    if (key && EVP_PKEY_id(key) == EVP_PKEY_ED25519) {
      PublicKey raw{};
      size_t n = raw.size();
      if (EVP_PKEY_get_raw_public_key(key, raw.data(), &n) == 1 && n == raw.size()) out = raw;
    }
    EVP_PKEY_free(key);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  BIO_free(bio);
  return out;
}

bool verifyOne(const PublicKey& k, std::string_view data, const std::string& sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k.data(), k.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, so the digest argument stays null and the whole message goes
  // through in one call.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

std::optional<PublicKey> parsePublicKey(std::string_view text) {
  if (text.find("-----BEGIN") != std::string_view::npos) return fromPEM(text);
  auto raw = base::Base64Decode(base::TrimSpace(text));
  if (!raw || raw->size() != 32) return std::nullopt;
  PublicKey k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

void loadTrustedKeys() {
  Source s = CurrentSource();
  std::vector<PublicKey> keys;
  for (const std::string& text : {s.primary_key, s.standby_key}) {
    // A text that does not parse is skipped, so the list holds zero, one or two keys, still in
    // primary, standby order.
    if (auto k = parsePublicKey(text)) keys.push_back(*k);
  }
  std::unique_lock lock(keysLock());
  // Parsing is done before the lock is taken, so readers wait only for this move.
  keysSlot() = std::move(keys);
}

std::vector<PublicKey> TrustedKeys() {
  std::call_once(loadedOnce(), [] { loadTrustedKeys(); });
  std::shared_lock lock(keysLock());
  return keysSlot();
}

base::Status VerifyAny(const std::vector<PublicKey>& keys, std::string_view data,
                       std::string_view sigText) {
  if (keys.empty()) return base::Unexpected(base::Error::New(std::string(kNoKeyText)));
  auto sig = base::Base64Decode(base::TrimSpace(sigText));
  if (!sig || sig->size() != 64) {
    return base::Unexpected(base::Errorf("the signature is not {} bytes of base64", 64));
  }
  for (const PublicKey& k : keys) {
    if (verifyOne(k, data, *sig)) return {};
  }
  return base::Unexpected(base::Error::New("the signature does not match any trusted release key"));
}

}  // namespace quillmoor::selfupdate

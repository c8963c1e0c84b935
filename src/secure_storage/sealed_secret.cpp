/*
 * Encrypts and authenticates texts with AES-256-GCM and turns them into a printable, prefixed
 * string, and back. encrypt_secret lays nonce, ciphertext and tag in one buffer before encoding
 * it; decrypt_secret cuts the same layout apart by size, so changing a size constant here makes
 * strings already stored unreadable.
 */
#include "secure_storage/sealed_secret.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "util/base64.h"
#include "util/random.h"
#include "util/utf8.h"

namespace palvex::secure_storage {

namespace {

constexpr std::string_view kPrefix = "v1:";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

}  // namespace

Result<std::string> encrypt_secret(const DataKey& key, std::string_view plaintext) {
  const AppError failed = new_app_error(kSealFailed);
  // OpenSSL takes lengths as int; this bound keeps the cast below in range and the whole buffer
  // within the INT_MAX limit that decrypt_secret checks.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kNonceSize - kTagSize) return failed;
  auto nonce = util::random_bytes(kNonceSize);
  if (!nonce.ok()) return failed;

  // A 5-byte text gives 12 + 5 + 16 = 33 bytes: nonce at 0, ciphertext at 12, tag at 17.
  std::vector<uint8_t> sealed(kNonceSize + plaintext.size() + kTagSize);
  std::copy(nonce->begin(), nonce->end(), sealed.begin());
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // GCM ciphertext is as long as its plaintext, and the tag exists only after the final call, so
  // it is fetched last.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed.data() + kNonceSize, &written,
                        reinterpret_cast<const uint8_t*>(plaintext.data()), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kNonceSize + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          sealed.data() + kNonceSize + plaintext.size()) != 1)
    return failed;
  return std::string(kPrefix) + util::base64_encode(sealed);
}

Result<std::string> decrypt_secret(const DataKey& key, std::string_view sealed) {
  if (sealed.substr(0, kPrefix.size()) != kPrefix) return new_app_error(kSecretUnreadable);
  auto bytes = util::base64_decode(sealed.substr(kPrefix.size()));
  if (!bytes || bytes->size() <= kNonceSize) return new_app_error(kSecretUnreadable);
  // 13 to 27 bytes hold a nonce but no full tag. 28 bytes pass and stand for an empty plaintext;
  // this check also keeps the subtraction below from wrapping.
  if (bytes->size() - kNonceSize < kTagSize || bytes->size() > static_cast<size_t>(INT_MAX))
    return new_app_error(kSecretLocked);

  const size_t cipher_size = bytes->size() - kNonceSize - kTagSize;
  uint8_t* nonce = bytes->data();
  uint8_t* cipher = nonce + kNonceSize;
  uint8_t* tag = cipher + cipher_size;
  std::string plaintext(cipher_size, '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // The tag must be set before the final call, which compares it. Until that succeeds the
  // decrypted bytes are unverified, so a failure returns an error and drops them.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plaintext.data()), &written, cipher,
                        static_cast<int>(cipher_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plaintext.data()) + written, &final_written) != 1)
    return new_app_error(kSecretLocked);
  if (!util::is_valid_utf8(plaintext)) return new_app_error(kSecretUnreadable);
  return plaintext;
}

}  // namespace palvex::secure_storage

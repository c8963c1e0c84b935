/*
 * Ties an https terminal to a public key. Before an exchange, apply_tls_pin hands curl the stored
 * pin, if there is one; after a successful exchange on the same handle, record_tls_pin derives a
 * pin from the leaf certificate curl kept and offers it to the store. Without a slot or a store,
 * no pin is applied or recorded.
 */
#include "hikvision/tls_pin.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <span>
#include <vector>

#include "logging/logging.h"
#include "util/base64.h"

namespace palvex::hikvision {

namespace {

// The form curl takes for CURLOPT_PINNEDPUBLICKEY, so a stored pin goes back to it unchanged.
constexpr std::string_view kPinPrefix = "sha256//";

// The leaf certificate that curl kept for this handle (CURLOPT_CERTINFO).
std::optional<std::string> presented_certificate_pem(CURL* handle) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1) {
    return std::nullopt;
  }
  constexpr std::string_view kCertField = "Cert:";
  // Entry 0 is the leaf certificate. Its items are "name:value" texts, and the PEM block follows
  // "Cert:" directly.
  for (curl_slist* item = info->certinfo[0]; item; item = item->next) {
    std::string_view line = item->data ? item->data : "";
    if (line.starts_with(kCertField)) return std::string(line.substr(kCertField.size()));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> public_key_pin_of_pem(std::string_view certificate_pem) {
  BIO* bio = BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size()));
  if (!bio) return std::nullopt;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return std::nullopt;
  std::optional<std::string> pin;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  // With a null target i2d_PUBKEY only returns the length. The second call writes the bytes and
  // moves `cursor` past them, which is why the digest reads from `der`.
  int size = key ? i2d_PUBKEY(key, nullptr) : -1;
  if (size > 0) {
    std::vector<unsigned char> der(static_cast<size_t>(size));
    unsigned char* cursor = der.data();
    if (i2d_PUBKEY(key, &cursor) == size) {
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(der.data(), der.size(), digest);
      pin = std::string(kPinPrefix) + util::base64_encode(std::span<const uint8_t>(digest, sizeof digest));
    }
  }
  // `key` belongs to `cert`, so the certificate is freed only after the last use of the key.
  X509_free(cert);
  return pin;
}

Status apply_tls_pin(CURL* handle, const std::optional<TlsPinSlot>& pin) {
  // Terminals carry self-signed certificates; trust comes from the pin.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
  // Needed before the transfer, or presented_certificate_pem finds nothing to read afterwards.
  curl_easy_setopt(handle, CURLOPT_CERTINFO, 1L);
  if (!pin || !pin->store) return ok_status();
  // A store that fails to load ends the request here instead of letting it go out unpinned.
  PV_ASSIGN_OR_RETURN(std::optional<std::string> recorded, pin->store->load(pin->device_uuid));
  if (recorded && !recorded->empty()) {
    if (curl_easy_setopt(handle, CURLOPT_PINNEDPUBLICKEY, recorded->c_str()) != CURLE_OK) {
      return new_app_error("Network unreachable", "the terminal's certificate pin could not be applied");
    }
  }
  return ok_status();
}

void record_tls_pin(CURL* handle, const std::optional<TlsPinSlot>& pin) {
  if (!pin || !pin->store) return;
  std::optional<std::string> pem = presented_certificate_pem(handle);
  std::optional<std::string> key_pin = pem ? public_key_pin_of_pem(*pem) : std::nullopt;
  if (!key_pin) {
    logging::warn(logging::kTargetHikvisionClient, "terminal certificate could not be read for pinning",
                  {{"device_uuid", pin->device_uuid}});
    return;
  }
  // The store keeps a pin it already has, so this may run after every successful exchange.
  Status saved = pin->store->save_first(pin->device_uuid, *key_pin);
  if (!saved.ok()) {
    logging::warn(logging::kTargetHikvisionClient, "terminal certificate pin could not be recorded",
                  {{"device_uuid", pin->device_uuid}, {"detail", saved.error().detail}});
  }
}

}  // namespace palvex::hikvision

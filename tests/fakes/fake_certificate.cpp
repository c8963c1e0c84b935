/*
 * Creates a throwaway P-256 key and a certificate signed with that same key, then writes both as
 * PEM files for a TLS server or client in tests to load. The certificate text is also returned in
 * memory.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "fakes/fake_terminal.h"

namespace palvex::testing {

namespace {

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The data pointer belongs to the BIO, so the text is copied out before the BIO is freed.
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw std::runtime_error("cannot write " + path.string());
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

}  // namespace

TestCertificate make_self_signed_certificate(const std::filesystem::path& dir, std::string_view common_name) {
  static std::atomic<int> counter{0};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("cannot create a test certificate");
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  // The counter feeds both the serial number and the file names, which keeps successive
  // certificates in one directory apart.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++counter);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  // The length of -1 below makes OpenSSL look for a terminating zero, which a string_view need not
  // have.
  std::string cn(common_name);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer equals subject, which makes it self-signed. Names, dates and key must be set before
  // signing, as the signature covers them.
  X509_set_issuer_name(cert, name);
  if (X509_sign(cert, key, EVP_sha256()) <= 0) throw std::runtime_error("cannot sign a test certificate");

  TestCertificate result;
  std::string stem = "cert-" + std::to_string(counter.load());
  result.certificate = dir / (stem + ".pem");
  result.private_key = dir / (stem + "-key.pem");
  result.certificate_pem = pem_of(cert);
  write_file(result.certificate, result.certificate_pem);
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  write_file(result.private_key, std::string(data, static_cast<size_t>(size)));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return result;
}

}  // namespace palvex::testing

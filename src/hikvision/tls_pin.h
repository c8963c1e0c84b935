// Trust on first use for https terminals: the first successful exchange
// records the SHA-256 pin of the terminal's public key; every later exchange
// must present the same key or fails.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace palvex::hikvision {

// Where pins are kept. Implementations must not hold a lock across a call
// that reaches a terminal; each call is one short unit of work.
class TlsPinStore {
 public:
  virtual ~TlsPinStore() = default;
  // The recorded pin ("sha256//<base64>"), none when the terminal has none yet.
  virtual Result<std::optional<std::string>> load(std::string_view device_uuid) = 0;
  // Records a pin unless one is already recorded (the first one stays).
  virtual Status save_first(std::string_view device_uuid, std::string_view pin) = 0;
};

// One terminal's pin: whose it is and where it is kept.
struct TlsPinSlot {
  std::string device_uuid;
  std::shared_ptr<TlsPinStore> store;
};

// The pin of a certificate's public key, "sha256//" + base64 of the SHA-256
// of its DER SubjectPublicKeyInfo; none when the PEM text does not read.
std::optional<std::string> public_key_pin_of_pem(std::string_view certificate_pem);

// Sets a curl handle for an https terminal: the terminal's own certificate
// is not checked against public authorities (terminals carry self-signed
// ones); its key is checked against the recorded pin when there is one, and
// the presented certificate is kept for recording.
Status apply_tls_pin(CURL* handle, const std::optional<TlsPinSlot>& pin);

// After a successful https exchange on `handle`: records the presented key
// when the terminal has no pin yet. A failure to record is logged only.
void record_tls_pin(CURL* handle, const std::optional<TlsPinSlot>& pin);

}  // namespace palvex::hikvision

/*
 * Stores one TLS pin per device as a sync_state entry. Loading, saving and removing all take their
 * key from tls_pin_key(), so they meet at the same entry. The store locks the shared connection
 * for each call, while remove_tls_pin() works on the connection its caller passes.
 */
#include "hikvision/pin_store.h"

#include "db/store.h"

namespace palvex::hikvision {

namespace {

class DatabasePinStore final : public TlsPinStore {
 public:
  explicit DatabasePinStore(SharedState state) : state_(std::move(state)) {}

  Result<std::optional<std::string>> load(std::string_view device_uuid) override {
    auto conn = state_->db_conn.lock();
    return db::read_sync_state(*conn, tls_pin_key(device_uuid));
  }

  Status save_first(std::string_view device_uuid, std::string_view pin) override {
    // Held from the read through the write, so two first saves through this lock cannot both find
    // the entry empty.
    auto conn = state_->db_conn.lock();
    PV_ASSIGN_OR_RETURN(std::optional<std::string> existing, db::read_sync_state(*conn, tls_pin_key(device_uuid)));
    // An existing pin stays and the result is still ok, even if `pin` differs; an empty value
    // counts as none.
    if (existing && !existing->empty()) return ok_status();
    return db::write_device_sync_state_by_uuid(*conn, device_uuid, tls_pin_key(device_uuid), pin);
  }

 private:
  SharedState state_;
};

}  // namespace

std::string tls_pin_key(std::string_view device_uuid) { return "device_tls_pin_" + std::string(device_uuid); }

std::shared_ptr<TlsPinStore> database_pin_store(SharedState state) {
  return std::make_shared<DatabasePinStore>(std::move(state));
}

Status remove_tls_pin(db::Connection& conn, std::string_view device_uuid) {
  return conn.execute("DELETE FROM sync_state WHERE key = ?1", tls_pin_key(device_uuid));
}

}  // namespace palvex::hikvision

// Trust on first use for https terminals, against a fake terminal serving
// certificates made for the test.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "client_test_support.h"
#include "db/database.h"
#include "db/store.h"
#include "hikvision/pin_store.h"
#include "support/test_support.h"

namespace palvex::hikvision {
namespace {

// Keeps pins in a map by device uuid and stands in for the database. Each method takes the mutex,
// so requests and test code may use one store from different threads.
class MemoryPinStore final : public TlsPinStore {
 public:
  Result<std::optional<std::string>> load(std::string_view uuid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = pins_.find(std::string(uuid));
    // An unknown uuid is a success holding an empty optional, which keeps a first contact distinct
    // from a store that failed.
    if (found == pins_.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  Status save_first(std::string_view uuid, std::string_view pin) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace leaves an existing entry alone, so the first pin stays and a later save still
    // reports success.
    pins_.emplace(std::string(uuid), std::string(pin));
    return ok_status();
  }
  std::optional<std::string> pin(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = pins_.find(uuid);
    return found == pins_.end() ? std::nullopt : std::optional<std::string>(found->second);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> pins_;
};

// Holds two certificates for different terminals and one pin slot, so a test can change the
// certificate while the device uuid stays the same.
class PinnedTerminal : public ::testing::Test {
 protected:
  static testing::FakeTerminal::Options tls_options(const testing::TestCertificate& cert) {
    testing::FakeTerminal::Options options;
    options.tls_certificate = cert.certificate;
    options.tls_private_key = cert.private_key;
    return options;
  }

  // Passing no slot gives the connection of a terminal that is not saved. The check is an EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  DeviceConnection https_connection(uint16_t port, std::optional<TlsPinSlot> slot) {
    auto connection = device_connection("https", "127.0.0.1", port, "admin", "Terminal-Pass1");
    EXPECT_TRUE(connection.ok());
    connection->tls_pin = std::move(slot);
    connection->limits.whole_request = std::chrono::milliseconds(4000);
    return *connection;
  }

  // Members are built in the order they are declared: the directory must exist before the
  // certificates are made in it, and the store before the slot that shares it.
  palvex::testing::TempDir dir;
  testing::TestCertificate first = testing::make_self_signed_certificate(dir.path(), "terminal-a");
  testing::TestCertificate second = testing::make_self_signed_certificate(dir.path(), "terminal-b");
  std::shared_ptr<MemoryPinStore> store = std::make_shared<MemoryPinStore>();
  TlsPinSlot slot{"0b7c2f4e-uuid", store};
};

TEST_F(PinnedTerminal, FirstExchangeRecordsThePinAndLaterOnesMustMatch) {
  // The expected pin is computed from the certificate's PEM text, independently of the handshake
  // that later records it.
  std::optional<std::string> expected = public_key_pin_of_pem(first.certificate_pem);
  ASSERT_TRUE(expected.has_value());
  ASSERT_TRUE(expected->starts_with("sha256//"));
  {
    // The inner block destroys this terminal before the impostor is created. Just the slot and its
    // store carry over to the second half.
    testing::FakeTerminal terminal(tls_options(first));
    DeviceConnection connection = https_connection(terminal.port(), slot);
    auto reply = isapi_request(connection, "GET", "/ISAPI/System/deviceInfo", std::nullopt);
    ASSERT_TRUE(reply.ok()) << reply.error().detail;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(store->pin(slot.device_uuid), expected);
    // By now the pin is stored, so this second request shows that a matching certificate is
    // accepted.
    ASSERT_TRUE(isapi_request(connection, "GET", "/ISAPI/System/deviceInfo", std::nullopt).ok());
  }

  testing::FakeTerminal impostor(tls_options(second));
  // The uuid is the same but the key is another one, which is what a replaced or imitated terminal
  // looks like to the client.
  auto reply = isapi_request(https_connection(impostor.port(), slot), "GET", "/ISAPI/System/deviceInfo", std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message, "Terminal certificate changed");
  // A changed certificate has to stand apart from a network failure, or it would be shown as a
  // terminal that is merely offline.
  EXPECT_FALSE(is_offline_error(reply.error()));
  // The refused certificate must not overwrite the recorded pin, otherwise the next attempt would
  // accept it.
  EXPECT_EQ(store->pin(slot.device_uuid), expected);
  // Nothing but the handshake reached the impostor: no request, no password.
  EXPECT_TRUE(impostor.requests().empty());
}

// A 401 arrives as an ordinary reply, so the transport succeeded and the handshake was completed.
// The pin must still not be kept, because the exchange as a whole did not succeed.
TEST_F(PinnedTerminal, FailedExchangeRecordsNothing) {
  testing::FakeTerminal terminal(tls_options(first));
  DeviceConnection connection = https_connection(terminal.port(), slot);
  connection.password = "wrong";
  auto reply = isapi_request(connection, "GET", "/ISAPI/System/deviceInfo", std::nullopt);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 401);
  EXPECT_FALSE(store->pin(slot.device_uuid).has_value());
}

// Without a slot there is nothing to compare with and nowhere to record, so a self-signed
// certificate is accepted as it comes.
TEST_F(PinnedTerminal, UnsavedTerminalIsReachedWithoutAPin) {
  testing::FakeTerminal terminal(tls_options(first));
  auto reply = isapi_request(https_connection(terminal.port(), std::nullopt), "GET", "/ISAPI/System/deviceInfo",
                             std::nullopt);
  ASSERT_TRUE(reply.ok()) << reply.error().detail;
  EXPECT_EQ(reply->status, 200);
}

TEST_F(PinnedTerminal, PlainHttpTerminalAtAnHttpsPortIsOffline) {
  testing::FakeTerminal plain;
  DeviceConnection connection = https_connection(plain.port(), slot);
  // Bounds the wait in case the plain server neither answers nor closes when it is sent a TLS
  // handshake.
  connection.limits.whole_request = std::chrono::milliseconds(300);
  auto reply = isapi_request(connection, "GET", "/ISAPI/System/deviceInfo", std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(is_offline_error(reply.error())) << reply.error().detail;
}

// A pin is kept just for a uuid that has a row in devices, which is why the test inserts uuid-1
// first. The first pin saved wins, as in the memory store: after "first" and "second", load gives
// "first".
TEST(DatabasePinStore, KeepsPinsInSyncStateByDeviceUuid) {
  auto state = std::make_shared<AppState>();
  {
    auto opened = db::Connection::open_in_memory();
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(db::run_migrations(*opened).ok());
    ASSERT_TRUE(opened->execute("INSERT INTO devices(device_uuid, name, ip_address, username, created_at, updated_at) "
                                "VALUES ('uuid-1', 'T', '10.0.0.1', 'admin', 'x', 'x')")
                    .ok());
    *state->db_conn.lock() = std::move(*opened);
  }
  auto store = database_pin_store(state);
  // A terminal removed while its first connection was being made keeps no pin.
  ASSERT_TRUE(store->save_first("uuid-removed", "sha256//late").ok());
  // The save for the unknown uuid reported success, so reading back is the way to see that nothing
  // was written.
  EXPECT_FALSE(store->load("uuid-removed")->has_value());
  ASSERT_TRUE(store->save_first("uuid-1", "sha256//first").ok());
  ASSERT_TRUE(store->save_first("uuid-1", "sha256//second").ok());
  auto loaded = store->load("uuid-1");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, "sha256//first");
  {
    // The block lets go of conn before the store goes back to the same database below.
    auto conn = state->db_conn.lock();
    EXPECT_EQ(*db::read_sync_state(*conn, "device_tls_pin_uuid-1"), "sha256//first");
    ASSERT_TRUE(remove_tls_pin(*conn, "uuid-1").ok());
    // Removing a pin that is already gone succeeds too, so callers need not check for it first.
    ASSERT_TRUE(remove_tls_pin(*conn, "uuid-1").ok());
  }
  EXPECT_FALSE(store->load("uuid-1")->has_value());
}

}  // namespace
}  // namespace palvex::hikvision

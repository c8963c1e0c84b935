// The connection of a saved terminal: port by protocol, sealed password.
#include <gtest/gtest.h>

#include "hikvision/client.h"
#include "secure_storage/sealed_secret.h"

namespace palvex::hikvision {
namespace {

class StoredConnection : public ::testing::Test {
 protected:
  // The blanks around the address and the user name, and the two different ports, let the tests
  // see what is trimmed and which port is picked.
  db::DeviceRecord record(std::string protocol) {
    db::DeviceRecord device;
    device.id = 7;
    device.protocol = std::move(protocol);
    device.ip_address = " 10.0.0.5 ";
    device.http_port = 8080;
    device.https_port = 8443;
    device.username = " admin ";
    // The password has blanks at both ends on purpose: they belong to the secret and must survive
    // sealing and opening, unlike those of the user name.
    auto sealed = secure_storage::encrypt_secret(key, " Pass word ");
    EXPECT_TRUE(sealed.ok());
    device.encrypted_password = *sealed;
    return device;
  }
  DataKey key{1, 2, 3};
};

TEST_F(StoredConnection, PortFollowsTheProtocol) {
  struct Case {
    const char* protocol;
    const char* base_url;
  };
  // The protocol is compared without regard to case, and an empty one is treated as http with port
  // 8080.
  for (Case c : {Case{"https", "https://10.0.0.5:8443"}, Case{"HTTPS", "https://10.0.0.5:8443"},
                 Case{"http", "http://10.0.0.5:8080"}, Case{"", "http://10.0.0.5:8080"}}) {
    SCOPED_TRACE(c.protocol);
    auto connection = stored_device_connection(record(c.protocol), key);
    ASSERT_TRUE(connection.ok()) << connection.error().detail;
    EXPECT_EQ(connection->base_url, c.base_url);
    EXPECT_EQ(connection->username, "admin");
    EXPECT_EQ(connection->password, " Pass word ");
  }
}

TEST_F(StoredConnection, NeedsAnOpenablePassword) {
  db::DeviceRecord device = record("http");
  // A missing password and an empty one give the same error, before any question of the key
  // arises.
  for (std::optional<std::string> missing : {std::optional<std::string>(), std::optional<std::string>("")}) {
    device.encrypted_password = missing;
    auto connection = stored_device_connection(device, key);
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error(), new_app_error("This device does not have a password saved."));
  }
  DataKey other{9};
  auto wrong_key = stored_device_connection(record("http"), other);
  ASSERT_FALSE(wrong_key.ok());
  // The expected error comes from opening a sealed password with the same wrong key, so the test
  // asserts that the decryption error is passed on unchanged without repeating its text.
  EXPECT_EQ(wrong_key.error(), secure_storage::decrypt_secret(other, *record("http").encrypted_password).error());
}

}  // namespace
}  // namespace palvex::hikvision

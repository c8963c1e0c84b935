// Building a connection: the address must be a bare IP literal or host name
// so that nothing in it can steer the request elsewhere.
#include <gtest/gtest.h>

#include "hikvision/client.h"

namespace palvex::hikvision {
namespace {

TEST(DeviceConnection, AddressAndPortTable) {
  struct Case {
    const char* protocol;
    const char* address;
    // Wide enough to carry the bad rows unchanged to the range check. In 16 unsigned bits 65536
    // would wrap to 0 and -80 to 65456, and the second would look like a usable port.
    int64_t port;
    const char* base_url;  // nullptr: refused with `error`
    const char* error;
  };
  const Case cases[] = {
      {"http", "10.0.0.5", 80, "http://10.0.0.5:80", nullptr},
      {"HTTPS", " 10.0.0.5\t", 443, "https://10.0.0.5:443", nullptr},
      {"Https", "door-1.gym.local", 8443, "https://door-1.gym.local:8443", nullptr},
      {" https", "10.0.0.5", 80, "http://10.0.0.5:80", nullptr},
      {"ftp", "10.0.0.5", 80, "http://10.0.0.5:80", nullptr},
      {"", "10.0.0.5", 80, "http://10.0.0.5:80", nullptr},
      {"http", "::1", 80, "http://[::1]:80", nullptr},
      {"http", "[fe80::2]", 80, "http://[fe80::2]:80", nullptr},
      {"http", "TERMINAL", 1, "http://TERMINAL:1", nullptr},
      {"http", "10.0.0.5", 65535, "http://10.0.0.5:65535", nullptr},
      {"http", "   ", 0, nullptr, "Enter the device IP address."},
      {"http", "", 80, nullptr, "Enter the device IP address."},
      {"http", "10.0.0.5", 0, nullptr, "The device port is not valid."},
      {"http", "10.0.0.5", 65536, nullptr, "The device port is not valid."},
      {"http", "10.0.0.5", -80, nullptr, "The device port is not valid."},
      {"http", "10.0.0.5@host/x?", 80, nullptr, "The device IP address is not valid."},
      {"http", "user@10.0.0.5", 80, nullptr, "The device IP address is not valid."},
      {"http", "10.0.0.5:8080", 80, nullptr, "The device IP address is not valid."},
      {"http", "10.0.0.5/ISAPI", 80, nullptr, "The device IP address is not valid."},
      {"http", "10.0.0.5?x=1", 80, nullptr, "The device IP address is not valid."},
      {"http", "10.0.0.5#frag", 80, nullptr, "The device IP address is not valid."},
      {"http", "10.0.0 .5", 80, nullptr, "The device IP address is not valid."},
      {"http", "10.0.0.256", 80, nullptr, "The device IP address is not valid."},
      {"http", "10.0.0", 80, nullptr, "The device IP address is not valid."},
      {"http", "fe80::1%eth0", 80, nullptr, "The device IP address is not valid."},
      {"http", "[::1", 80, nullptr, "The device IP address is not valid."},
      {"http", "-door.local", 80, nullptr, "The device IP address is not valid."},
      {"http", "door..local", 80, nullptr, "The device IP address is not valid."},
      {"http", "door_1.local", 80, nullptr, "The device IP address is not valid."},
      {"http", "d\xC3\xB6or.local", 80, nullptr, "The device IP address is not valid."},
      {"http", "10.0.0.5\r\nX: y", 80, nullptr, "The device IP address is not valid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " | " + c.address + " | " + std::to_string(c.port));
    auto connection = device_connection(c.protocol, c.address, c.port, "admin", "pw");
    if (c.base_url) {
      ASSERT_TRUE(connection.ok()) << connection.error().message;
      EXPECT_EQ(connection->base_url, c.base_url);
      EXPECT_EQ(connection->use_https, std::string(c.base_url).starts_with("https"));
    } else {
      ASSERT_FALSE(connection.ok());
      EXPECT_EQ(connection.error(), new_app_error(c.error));
    }
  }
}

TEST(DeviceConnection, TrimsTheUserNameButNotThePassword) {
  // Blanks can be a real part of a password, so trimming it would lock out a terminal whose
  // password has them at its ends.
  auto connection = device_connection("http", "10.0.0.5", 80, "  admin \t", "  pass word ");
  ASSERT_TRUE(connection.ok());
  EXPECT_EQ(connection->username, "admin");
  EXPECT_EQ(connection->password, "  pass word ");
  // These are the limits a connection gets when nobody sets them; the loopback helper of the other
  // tests overrides both.
  EXPECT_EQ(connection->limits.whole_request, std::chrono::seconds(12));
  EXPECT_EQ(connection->limits.connect, std::chrono::seconds(5));
}

// The user name goes into the Authorization header: a line break in it would
// let a saved terminal add headers of its own choosing to every request.
TEST(DeviceConnection, RefusesControlCharactersInTheUserName) {
  using namespace std::string_literals;
  // The s suffix keeps the length of each literal. Without it "ad\0min" would end at the zero byte
  // and arrive as the valid name "ad", and the loop would fail on it.
  for (const std::string& name : {"ad\r\nmin"s, "admin\r\nX-Injected: 1"s, "ad\nmin"s, "ad\rmin"s, "ad\0min"s,
                                   "ad\tmin"s, "ad\x7Fmin"s, "ad\x1Bmin"s}) {
    SCOPED_TRACE(name);
    auto connection = device_connection("http", "10.0.0.5", 80, name, "pw");
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error(), new_app_error("The device user name is not valid."));
    // The separate check must agree with device_connection, so that a name is judged alike
    // whichever of the two a caller uses.
    EXPECT_FALSE(check_device_username(name).ok());
  }
  // Blanks around the name are trimmed away, and blanks or any other
  // character inside it stay.
  for (const std::string& name : {" admin\r\n"s, "front desk"s, "Jos\xC3\xA9"s}) {
    EXPECT_TRUE(device_connection("http", "10.0.0.5", 80, name, "pw").ok()) << name;
    // The check receives the name untrimmed, so it has to tolerate the line break at the end of
    // the first name just as the full path does.
    EXPECT_TRUE(check_device_username(name).ok()) << name;
  }
}

}  // namespace
}  // namespace palvex::hikvision

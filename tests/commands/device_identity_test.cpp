// Reading a terminal's identity against the fake terminal: typed tests,
// the saved password as a stand-by, the serial-number check and moving a
// terminal to a new address.
#include "commands/device_identity.h"

#include <gtest/gtest.h>

#include "commands/device_fixture.h"
#include "support/test_support.h"

namespace palvex::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::FakeReply;
using testing::FakeRequest;

// The tests send commands through the desk and then compare each reply with what the database
// holds, since a refused identity has to leave the stored one alone. save() from the fixture
// creates the row, and its id links later calls to that row. Until report_serial() installs its
// own answer, the fake reports a built-in identity that carries this serial number. Typed tests,
// probes and moves compare the number they read with the saved one, while fetch_device_info
// overwrites it.
constexpr const char* kFakeSerial = "DS-K1T341AMF20230101AAWRF00000001";

// An empty serial drops the whole element instead of sending an empty one. The model differs from
// the fake's built-in DS-K1T341AMF, so a stored DS-K1T671 proves that this reply was the one read.
std::string device_info(const std::string& serial) {
  return "<DeviceInfo version=\"2.0\" xmlns=\"http://www.isapi.org/ver20/XMLSchema\"><deviceName>Side</deviceName>"
         "<model>DS-K1T671</model>" +
         (serial.empty() ? std::string() : "<serialNumber>" + serial + "</serialNumber>") +
         "<firmwareVersion>V4.0</firmwareVersion></DeviceInfo>";
}

class DeviceIdentityTest : public DeviceCommandTest {
 protected:
  // The fake answers deviceInfo with this serial number ("" leaves it out).
  void report_serial(const std::string& serial) {
    // The handler runs long after this call returns, so it captures the string by value. Calling
    // again for the same path has to take over from the earlier handler, which the case loop below
    // relies on.
    terminal_.on("GET", "/ISAPI/System/deviceInfo",
                 [serial](const FakeRequest&) { return FakeReply::xml(device_info(serial)); });
  }

  // The default password stands for a field left blank. There is no device_id here; a test adds
  // one to turn the form into a test of a saved terminal.
  json typed(int64_t port, const std::string& password = "") {
    return {{"protocol", "http"}, {"ip_address", "127.0.0.1"}, {"http_port", port},
            {"https_port", 443},  {"username", "admin"},       {"password", password}};
  }

  size_t info_requests() { return terminal_.requests_to("GET", "/ISAPI/System/deviceInfo").size(); }
};

TEST_F(DeviceIdentityTest, TestUsesTheTypedOrTheStoredPassword) {
  // An unsaved terminal without a password is refused before any request.
  json input = typed(terminal_.port());
  ordered_json reply = call("test_device_connection", {{"device", input}});
  EXPECT_EQ(reply["message"], "Enter the device password.");
  // Counts requests of every kind, so any contact made before the password check would show, even
  // one that did not ask for the identity.
  EXPECT_EQ(terminal_.requests().size(), 0u);

  input["password"] = terminal_.auth().password;
  // The blanks must not stop the connection, yet the reply below gives the address back exactly as
  // typed. A move, in contrast, stores and returns it trimmed.
  input["ip_address"] = " 127.0.0.1 ";
  reply = call("test_device_connection", {{"device", input}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  // Two ordered_json objects are equal only if their fields come in the same order, so this fixes
  // the order of the reply as well as its values.
  EXPECT_EQ(reply["data"], (ordered_json{{"model", "DS-K1T341AMF"},
                                         {"serial_number", kFakeSerial},
                                         {"mac_address", "24:0f:9b:00:00:01"},
                                         {"firmware", "V3.2.30"},
                                         {"device_name", "Front Door"},
                                         {"ip_address", " 127.0.0.1 "},
                                         {"connection_status", "online"}}));

  // A saved terminal: an empty field falls back to the stored password, a
  // typed one wins over it.
  const int64_t id = save(terminal_input());
  // The same address and port as the saved row but an empty password, so success can only come
  // from the stored one.
  input = typed(terminal_.port());
  input["device_id"] = id;
  EXPECT_EQ(call("test_device_connection", {{"device", input}})["ok"], true);
  // The saved input held no serial number, so this value was written by the test call itself.
  EXPECT_EQ(column(id, "serial_number"), kFakeSerial);
  EXPECT_EQ(column(id, "connection_status"), "online");
  // The right password is still stored. If a refused sign-in fell back to it, this call would
  // succeed.
  input["password"] = "wrong-password";
  EXPECT_EQ(call("test_device_connection", {{"device", input}})["ok"], false);
}

// Testing another terminal's address under a saved terminal's id must not
// hand the saved terminal that other serial number.
TEST_F(DeviceIdentityTest, TestOfASavedTerminalRefusesAnotherSerialNumber) {
  const int64_t id = save(terminal_input());
  // Written straight to the row so that it contradicts what the fake reports. The model is changed
  // too, to catch a refusal that still updates the other columns.
  desk_.exec("UPDATE devices SET serial_number = 'SN-SAVED', model = 'M-SAVED' WHERE id = " + std::to_string(id));
  json input = typed(terminal_.port(), terminal_.auth().password);
  input["device_id"] = id;
  ordered_json reply = call("test_device_connection", {{"device", input}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["message"], "The device at this address does not match the saved serial number.");
  EXPECT_EQ(reply["detail"], std::string("saved SN-SAVED, found ") + kFakeSerial);
  EXPECT_EQ(column(id, "serial_number"), "SN-SAVED");
  EXPECT_EQ(column(id, "model"), "M-SAVED");
  // This is the status a newly saved row has, so the refusal marked the terminal neither online
  // nor offline.
  EXPECT_EQ(column(id, "connection_status"), "unknown");

  // An id without a row stores nothing and is not an error.
  input["device_id"] = 999;
  // The form still carries a typed password, so the missing row is not needed to sign in, and
  // there is no saved serial number to compare.
  EXPECT_EQ(call("test_device_connection", {{"device", input}})["ok"], true);
}

// One pairing of a saved and a reported serial number. accepted also decides which status and
// model the row must show afterwards.
struct SerialCase {
  const char* label;
  const char* saved;  // nullptr: NULL
  const char* read;   // "": not reported
  bool accepted;
  const char* stored_after;
};

// The comparison is exact: "sn-a" against "SN-A" is refused, and so is a trailing blank. A value
// missing on either side is no contradiction, and a missing report does not erase what was saved.
TEST_F(DeviceIdentityTest, ProbeChecksTheSavedSerialNumber) {
  const SerialCase cases[] = {
      {"none saved", nullptr, "SN-A", true, "SN-A"},
      {"empty saved", "", "SN-A", true, "SN-A"},
      {"same", "SN-A", "SN-A", true, "SN-A"},
      {"none reported", "SN-A", "", true, "SN-A"},
      {"different", "SN-A", "SN-B", false, "SN-A"},
      {"case differs", "sn-a", "SN-A", false, "sn-a"},
      {"blank differs", "SN-A ", "SN-A", false, "SN-A "},
  };
  const int64_t id = save(terminal_input());
  for (const SerialCase& c : cases) {
    SCOPED_TRACE(c.label);
    // All cases share one row, so it is reset each time; otherwise an "online" or a model left by
    // an earlier accepted case could pass for this one. A null pointer becomes the SQL word NULL,
    // while "" becomes an empty string.
    desk_.exec("UPDATE devices SET connection_status = 'offline', model = NULL, serial_number = " +
               (c.saved ? "'" + std::string(c.saved) + "'" : std::string("NULL")) + " WHERE id = " +
               std::to_string(id));
    report_serial(c.read);
    ordered_json reply = call("probe_device", {{"device_id", id}});
    EXPECT_EQ(reply["ok"], c.accepted) << reply.dump();
    EXPECT_EQ(column(id, "serial_number"), c.stored_after);
    EXPECT_EQ(column(id, "connection_status"), c.accepted ? "online" : "offline");
    // After a refusal the model is still the NULL from the reset, which column() returns as an
    // empty string.
    EXPECT_EQ(column(id, "model"), c.accepted ? "DS-K1T671" : "");
    if (!c.accepted) {
      // saved is not null here, since the refused cases all have a saved text; building a string
      // from a null pointer would be undefined.
      EXPECT_EQ(reply["detail"], "saved " + std::string(c.saved) + ", found " + c.read);
    } else {
      EXPECT_EQ(reply["data"]["ip_address"], "127.0.0.1");
    }
  }

  // Reading the identity as it is replaces the serial number with another
  // one, but keeps it when the terminal reports none: a row without it would
  // name its unit's events anew and pull them again as new visits.
  report_serial("SN-C");
  // The row still holds "SN-A " from the last case. A probe would refuse SN-C against it, but this
  // command takes the new number without comparing.
  EXPECT_EQ(call("fetch_device_info", {{"device_id", id}})["ok"], true);
  EXPECT_EQ(column(id, "serial_number"), "SN-C");
  report_serial("");
  EXPECT_EQ(call("fetch_device_info", {{"device_id", id}})["ok"], true);
  EXPECT_EQ(column(id, "serial_number"), "SN-C");
  // These calls carry nothing but the id, so a missing row is an error, unlike in the typed test,
  // which brings its own address and password.
  EXPECT_EQ(call("fetch_device_info", {{"device_id", 999}})["detail"], "Query returned no rows");
  EXPECT_EQ(call("probe_device", {{"device_id", 999}})["detail"], "Query returned no rows");
}

TEST_F(DeviceIdentityTest, MoveRefusesAnAddressOrPortsTheClientWouldRefuseAndUnknownIds) {
  const int64_t id = save(terminal_input());
  const std::string address_before = column(id, "ip_address");
  struct MoveCase {
    const char* label;
    json ip_address;
    int64_t http_port;
    int64_t https_port;
    const char* message;
  };
  // Each row breaks one field and keeps the others valid. The ports 0 and 65536 lie one step
  // outside the range 1 to 65535, and the HTTPS port is checked even though the protocol is http.
  const MoveCase cases[] = {
      {"port 0", "127.0.0.1", 0, 443, "Enter a valid HTTP and HTTPS port."},
      {"https port 65536", "127.0.0.1", 80, 65536, "Enter a valid HTTP and HTTPS port."},
      {"path in the address", "127.0.0.1/x", 80, 443, "The device IP address is not valid."},
      {"user info in the address", "admin@127.0.0.1", 80, 443, "The device IP address is not valid."},
      {"blank address", "  ", 80, 443, "Enter the device IP address."},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.label);
    ordered_json reply = call("update_device_address", {{"device_id", id},
                                                        {"ip_address", c.ip_address},
                                                        {"http_port", c.http_port},
                                                        {"https_port", c.https_port},
                                                        {"protocol", "http"}});
    EXPECT_EQ(reply["message"], c.message);
  }
  // Checked after all the refused moves together, so one that slipped through in any case would
  // show.
  EXPECT_EQ(column(id, "ip_address"), address_before);
  EXPECT_EQ(column(id, "http_port"), std::to_string(terminal_.port()));
  EXPECT_EQ(audits("device_ip_changed"), 0);

  // The address and ports are valid here, so the call gets past the input checks and fails only on
  // the id.
  ordered_json reply = call("update_device_address", {{"device_id", 999},
                                                      {"ip_address", "127.0.0.1"},
                                                      {"http_port", 80},
                                                      {"https_port", 443},
                                                      {"protocol", "http"}});
  EXPECT_EQ(reply["message"], "That device could not be found.");
  EXPECT_EQ(audits("device_ip_changed"), 0);
}

TEST_F(DeviceIdentityTest, MoveStoresAndAuditsTheAddressThenChecksTheTerminalThere) {
  json input = terminal_input();
  // Nothing listens on this port, so the check after the move can reach the fake only if the new
  // port is the one used.
  input["http_port"] = testing::unused_loopback_port();
  const int64_t id = save(input);
  ordered_json reply = call("update_device_address", {{"device_id", id},
                                                      {"ip_address", " 127.0.0.1 "},
                                                      {"http_port", terminal_.port()},
                                                      {"https_port", 443},
                                                      {"protocol", "HTTP"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["ip_address"], "127.0.0.1");
  EXPECT_EQ(column(id, "http_port"), std::to_string(terminal_.port()));
  // The row had no serial number before, so the check that follows the move also fills in the
  // identity.
  EXPECT_EQ(column(id, "serial_number"), kFakeSerial);
  EXPECT_EQ(audits("device_ip_changed"), 1);

  // Another terminal answers at the new address: the address stays stored
  // and audited, the identity stays as it was.
  report_serial("SN-OTHER");
  // Only the HTTPS port differs from the last move. 8443 in the row therefore shows that the
  // address was written although the reply is an error.
  reply = call("update_device_address", {{"device_id", id},
                                         {"ip_address", "127.0.0.1"},
                                         {"http_port", terminal_.port()},
                                         {"https_port", 8443},
                                         {"protocol", "http"}});
  EXPECT_EQ(reply["message"], "The device at this address does not match the saved serial number.");
  EXPECT_EQ(column(id, "https_port"), "8443");
  EXPECT_EQ(column(id, "serial_number"), kFakeSerial);
  EXPECT_EQ(audits("device_ip_changed"), 2);
}

// A typed test may reach another https terminal: its key must not become the
// saved terminal's pin, while the saved address records it as usual.
TEST_F(DeviceIdentityTest, ATypedTestNeverRecordsTheSavedTerminalsPin) {
  // Declared before the fakes that use its certificates, so it is destroyed after them.
  testing::TempDir certs;
  testing::FakeTerminal::Options options;
  const testing::TestCertificate other_cert = testing::make_self_signed_certificate(certs.path(), "other");
  options.tls_certificate = other_cert.certificate;
  options.tls_private_key = other_cert.private_key;
  testing::FakeTerminal other(options);
  const testing::TestCertificate own_cert = testing::make_self_signed_certificate(certs.path(), "own");
  // Certificate and key are replaced together, since a TLS server needs a matching pair.
  options.tls_certificate = own_cert.certificate;
  options.tls_private_key = own_cert.private_key;
  testing::FakeTerminal own(options);

  json input = terminal_input();
  input["protocol"] = "https";
  input["https_port"] = own.port();
  const int64_t id = save(input);
  // Counts the pins of all terminals, so one filed under an unexpected id would be noticed too.
  const std::string pins = "SELECT COUNT(*) FROM sync_state WHERE key LIKE 'device_tls_pin_%'";

  json typed_input = typed(other.port(), terminal_.auth().password);
  typed_input["protocol"] = "https";
  typed_input["https_port"] = other.port();
  typed_input["device_id"] = id;
  EXPECT_EQ(call("test_device_connection", {{"device", typed_input}})["ok"], true);
  EXPECT_EQ(desk_.count(pins), 0);

  // The order matters. The typed test above passed because no pin existed yet; this probe goes to
  // the saved address and records that terminal's key, which makes the last call fail.
  EXPECT_EQ(call("probe_device", {{"device_id", id}})["ok"], true);
  EXPECT_EQ(desk_.count(pins), 1);
  // Now the other terminal's key is refused for this terminal.
  EXPECT_EQ(call("test_device_connection", {{"device", typed_input}})["message"], "Terminal certificate changed");
}

}  // namespace
}  // namespace palvex::commands

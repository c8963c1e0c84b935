// Identity, clock and event-host registration against the fake terminal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client_test_support.h"
#include "hikvision/device_setup.h"

namespace palvex::hikvision {
namespace {

using testing::FakeReply;

// The zone text carries the opposite sign to the offset, in the manner of POSIX zones: an offset
// of +3 hours is written as "-3:00:00", and -(9 * 3600 + 1800) seconds become "+9:30:00". Zero
// counts as not negative and so gets the minus sign.
TEST(ClockDocument, ZoneTextForEveryOffset) {
  struct Case {
    int offset_seconds;
    const char* local_time;
    const char* zone;
  };
  // 2026-03-01T11:05:09Z shown in each offset.
  const Case cases[] = {
      {3 * 3600, "2026-03-01T14:05:09+03:00", "CST-3:00:00"},
      {-5 * 3600, "2026-03-01T06:05:09-05:00", "CST+5:00:00"},
      {5 * 3600 + 1800, "2026-03-01T16:35:09+05:30", "CST-5:30:00"},
      {5 * 3600 + 2700, "2026-03-01T16:50:09+05:45", "CST-5:45:00"},
      {0, "2026-03-01T11:05:09+00:00", "CST-0:00:00"},
      {-(9 * 3600 + 1800), "2026-03-01T01:35:09-09:30", "CST+9:30:00"},
      {14 * 3600, "2026-03-02T01:05:09+14:00", "CST-14:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    // All rows share this instant and differ only in the offset. With +14 hours, 11:05:09 turns
    // into 25:05:09, so the local date must move on to 2 March.
    util::OffsetDateTime time{1772363109, 0, c.offset_seconds};
    EXPECT_EQ(clock_document(time),
              std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Time version=\"2.0\" "
                          "xmlns=\"http://www.isapi.org/ver20/XMLSchema\"><timeMode>manual</timeMode><localTime>") +
                  c.local_time + "</localTime><timeZone>" + c.zone + "</timeZone></Time>");
  }
}

TEST_F(FakeTerminalTest, SetDeviceTimePutsTheClockDocument) {
  ASSERT_TRUE(set_device_time(connection).ok());
  auto puts = fake.requests_to("PUT", "/ISAPI/System/time");
  // One call gives two PUTs: the first goes out without credentials and is answered with a
  // challenge, the second repeats it with the Digest answer. Index 1 below is therefore the
  // authenticated one.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_TRUE(puts[1].body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Time version=\"2.0\""));
  EXPECT_EQ(puts[1].header("Content-Type"), "application/xml");

  // The refusal travels in the body under HTTP 200, so a caller that looked at the HTTP status
  // alone would take it for success.
  fake.script("PUT", "/ISAPI/System/time", {FakeReply::status_code(6, "badXmlContent")});
  auto refused = set_device_time(connection);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "The device time could not be updated.");
  // The message is fit for display, while the detail keeps the HTTP status and the reply text for
  // diagnosis.
  EXPECT_TRUE(refused.error().detail.starts_with("HTTP 200 {\"statusCode\":6")) << refused.error().detail;
}

TEST_F(FakeTerminalTest, ReadDeviceInfoForms) {
  struct Case {
    const char* name;
    FakeReply reply;
    const char* model;  // nullptr: an error with `message`
    const char* firmware;
    const char* message;
  };
  // A model or a firmware text is enough for success, and a missing one stays empty; a serial
  // number and a name alone are refused. The release date stands in when there is no firmware
  // version. Namespace prefixes are ignored and blanks around a value are trimmed. The two JSON
  // rows differ in one point: the body is only looked into when it contains a "<", which the
  // device name "<Front>" supplies, so the plain JSON form is an invalid response.
  const Case cases[] = {
      {"xml", FakeReply::xml("<DeviceInfo><model>K1T</model><macAddress>aa</macAddress>"
                             "<firmwareVersion> V3 </firmwareVersion></DeviceInfo>"),
       "K1T", "V3", nullptr},
      {"prefixed_xml", FakeReply::xml("<hik:DeviceInfo><hik:model>K1T</hik:model><hik:serialNumber>S1</hik:serialNumber>"
                                      "</hik:DeviceInfo>"),
       "K1T", "", nullptr},
      {"released_date_only", FakeReply::xml("<DeviceInfo><firmwareReleasedDate>build 1</firmwareReleasedDate></DeviceInfo>"),
       "", "build 1", nullptr},
      {"json_with_angle", FakeReply::json("{\"DeviceInfo\":{\"deviceModel\":\"K1T-J\",\"serialNo\":\"S\","
                                          "\"deviceName\":\"<Front>\"}}"),
       "K1T-J", "", nullptr},
      {"json_without_angle", FakeReply::json("{\"DeviceInfo\":{\"deviceModel\":\"K1T-J\"}}"), nullptr, "",
       "Invalid ISAPI response"},
      {"empty", FakeReply::empty(), nullptr, "", "Invalid ISAPI response"},
      {"serial_and_name_only", FakeReply::xml("<DeviceInfo><serialNumber>S</serialNumber><deviceName>D</deviceName>"
                                              "</DeviceInfo>"),
       nullptr, "", "XML parsing error"},
      {"server_error", FakeReply::xml("<x/>", 500), nullptr, "", "HTTP error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One terminal serves the whole table, so the route is scripted anew right before each read.
    fake.script("GET", "/ISAPI/System/deviceInfo", {c.reply});
    auto identity = read_device_info(connection);
    // Tests the pointer and not the text: the row with only a release date expects an empty model
    // and still belongs to the success branch.
    if (c.model) {
      ASSERT_TRUE(identity.ok()) << identity.error().message;
      EXPECT_EQ(identity->model, c.model);
      EXPECT_EQ(identity->firmware, c.firmware);
    } else {
      ASSERT_FALSE(identity.ok());
      EXPECT_EQ(identity.error().message, c.message);
    }
  }
}

// Nothing is scripted here, so this reads the identity that the fake gives by default.
TEST_F(FakeTerminalTest, ReadDeviceInfoOfTheStandardTerminal) {
  auto identity = read_device_info(connection);
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(identity->model, "DS-K1T341AMF");
  EXPECT_EQ(identity->serial_number, "DS-K1T341AMF20230101AAWRF00000001");
  EXPECT_EQ(identity->mac_address, "24:0f:9b:00:00:01");
  EXPECT_EQ(identity->firmware, "V3.2.30");
  EXPECT_EQ(identity->device_name, "Front Door");
}

TEST(AcsCfgDocument, Bytes) {
  struct Case {
    const char* read;
    const char* written;
  };
  // Text that is not JSON yields a new document with just the seven fixed settings. In an object,
  // those seven are overwritten, as showName turns from false to true, and other keys such as
  // voicePrompt survive. When the top level is not an object, or AcsCfg is missing or not an
  // object, the text comes back unchanged.
  const Case cases[] = {
      {"not json",
       "{\"AcsCfg\":{\"desensitiseName\":false,\"needDeviceCheck\":false,\"offlineDevCheckOpenDoorEnabled\":true,"
       "\"remoteCheckDoorEnabled\":false,\"showEmployeeNo\":false,\"showName\":true,"
       "\"userPassJudgeMode\":\"byAuthResult\"}}"},
      {"{\"AcsCfg\":{\"voicePrompt\":true,\"showName\":false},\"z\":1,\"A\":[2]}",
       "{\"A\":[2],\"AcsCfg\":{\"desensitiseName\":false,\"needDeviceCheck\":false,"
       "\"offlineDevCheckOpenDoorEnabled\":true,\"remoteCheckDoorEnabled\":false,\"showEmployeeNo\":false,"
       "\"showName\":true,\"userPassJudgeMode\":\"byAuthResult\",\"voicePrompt\":true},\"z\":1}"},
      {"[1,2]", "[1,2]"},
      {"{\"AcsCfg\":\"off\",\"b\":1}", "{\"AcsCfg\":\"off\",\"b\":1}"},
      {"{\"other\":{}}", "{\"other\":{}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    // Compares bytes, so key order counts: keys come out sorted, which is why "A" precedes
    // "AcsCfg" in the second row although it was read after it.
    EXPECT_EQ(updated_acs_cfg(c.read), c.written);
  }
}

TEST_F(FakeTerminalTest, ConfigureListenerRegistersTheHostAndDisplaySettings) {
  ASSERT_TRUE(configure_device_listener(connection, "192.0.2.10").ok());
  auto hosts = fake.requests_to("PUT", "/ISAPI/Event/notification/httpHosts/1");
  ASSERT_FALSE(hosts.empty());
  // The last PUT is the one sent with credentials, so back() holds whether or not a challenge came
  // first.
  EXPECT_EQ(hosts.back().body, event_host_document("192.0.2.10"));
  EXPECT_NE(hosts.back().body.find("  <ipAddress>192.0.2.10</ipAddress>\n  <portNo>18787</portNo>\n"),
            std::string::npos);
  // The document ends with its closing tag, without a line break after it.
  EXPECT_EQ(hosts.back().body.back(), '>');
  // Looks at what the fake holds after the write, and so checks the effect of the PUT and not only
  // its text.
  auto cfg = nlohmann::json::parse(fake.acs_cfg());
  EXPECT_EQ(cfg["AcsCfg"]["showName"], true);
  EXPECT_EQ(cfg["AcsCfg"]["showEmployeeNo"], false);
  EXPECT_EQ(cfg["AcsCfg"]["voicePrompt"], true);  // the terminal's own keys stay
  auto written = fake.requests_to("PUT", "/ISAPI/AccessControl/AcsCfg");
  ASSERT_FALSE(written.empty());
  // Requests are looked up by path without the query, so the query has to be checked on the full
  // target.
  EXPECT_EQ(written.back().target, "/ISAPI/AccessControl/AcsCfg?format=json");
  EXPECT_EQ(written.back().header("Content-Type"), "application/json");
}

TEST_F(FakeTerminalTest, ConfigureListenerWithoutAnAddressSendsNothing) {
  // A blank or unspecified address gives the terminal nowhere to send events. That counts as
  // success with nothing to do, not as an error.
  for (const char* address : {"", "   ", "0.0.0.0"}) {
    EXPECT_TRUE(configure_device_listener(connection, address).ok());
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(FakeTerminalTest, FailedAcsCfgReadIsNotWrittenBack) {
  // The read can fail in three ways: a JSON status under HTTP 200, an HTTP error, and an XML
  // status under HTTP 200. Writing after any of them would do damage, because updated_acs_cfg
  // turns text that is not JSON into a document with only the seven fixed settings, and the
  // terminal's own keys would be lost.
  const FakeReply failures[] = {FakeReply::status_code(4, "notSupport"), FakeReply::xml("<html>error</html>", 500),
                                FakeReply::xml("<ResponseStatus><statusCode>6</statusCode></ResponseStatus>")};
  for (const FakeReply& failure : failures) {
    SCOPED_TRACE(failure.body);
    // Drops the requests of the previous round, so that the final check speaks for this failure
    // alone.
    fake.clear_requests();
    fake.script("GET", "/ISAPI/AccessControl/AcsCfg", {failure});
    auto outcome = configure_device_listener(connection, "192.0.2.10");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, "Device display settings could not be read.");
    EXPECT_TRUE(fake.requests_to("PUT", "/ISAPI/AccessControl/AcsCfg").empty());
  }
}

TEST_F(FakeTerminalTest, RefusedEventHostSkipsTheDisplaySettings) {
  fake.script("PUT", "/ISAPI/Event/notification/httpHosts/1", {FakeReply::status_code(4)});
  auto outcome = configure_device_listener(connection, "192.0.2.10");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "The device event host could not be configured.");
  // The event host is registered first and its failure ends the call, so the settings are not even
  // read.
  EXPECT_TRUE(fake.requests_to("GET", "/ISAPI/AccessControl/AcsCfg").empty());
}

TEST_F(FakeTerminalTest, RefusedAcsCfgWriteIsReported) {
  // The read is left unscripted and succeeds, so the call gets as far as the write before it
  // fails.
  fake.script("PUT", "/ISAPI/AccessControl/AcsCfg", {FakeReply::status_code(6, "badJsonContent")});
  auto outcome = configure_device_listener(connection, "192.0.2.10");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "Device display settings could not be updated.");
}

// The local address toward an IPv6 terminal is an IPv6 address: a socket
// of the terminal's own family finds it.
TEST(LocalIpToward, LoopbackOfEitherFamilyAndFailures) {
  EXPECT_EQ(local_ip_toward("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(local_ip_toward("::1"), "::1");
  // Brackets are accepted on the way in but never returned, so the result can go straight into
  // event_host_document.
  EXPECT_EQ(local_ip_toward("[::1]"), "::1");
  EXPECT_EQ(local_ip_toward(""), "");
  // Names under .invalid are reserved and never resolve. The failure shows as an empty string,
  // which configure_device_listener takes as having no address to register.
  EXPECT_EQ(local_ip_toward("no-such-host.invalid"), "");
}

TEST(EventHostDocument, NamesAnIpv6HostInItsOwnElement) {
  const std::string v6 = event_host_document("fd00::10");
  EXPECT_NE(v6.find("  <addressingFormatType>ipaddress</addressingFormatType>\n"
                    "  <ipv6Address>fd00::10</ipv6Address>\n  <portNo>18787</portNo>\n"),
            std::string::npos);
  // The IPv4 element must be absent, not merely empty, when the host is an IPv6 address.
  EXPECT_EQ(v6.find("<ipAddress>"), std::string::npos);
  EXPECT_NE(event_host_document("192.0.2.10").find("  <ipAddress>192.0.2.10</ipAddress>\n"), std::string::npos);
}

}  // namespace
}  // namespace palvex::hikvision

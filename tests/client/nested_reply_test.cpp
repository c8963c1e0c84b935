// A hostile or broken terminal may answer with JSON nested far deeper than
// any real document. No reply may take the desk down: each operation ends
// with its ordinary result or error.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/client_test_support.h"
#include "hikvision/device_setup.h"
#include "hikvision/event_pull.h"
#include "hikvision/person.h"

namespace palvex::hikvision {
namespace {

// 400,000 arrays inside each other around a '<' (without one deviceInfo does
// not read a body at all).
std::string deeply_nested() { return std::string(400'000, '[') + "\"<\"" + std::string(400'000, ']'); }

struct NestedCase {
  const char* name;
  const char* method;
  const char* path;
  std::function<bool(const DeviceConnection&)> operation;  // true: it succeeded
  bool succeeds;
};

class NestedReplyTest : public FakeTerminalTest, public ::testing::WithParamInterface<NestedCase> {};

TEST_P(NestedReplyTest, TheOperationEndsWithItsOwnResult) {
  const NestedCase& c = GetParam();
  fake.script(c.method, c.path, {testing::FakeReply::json(deeply_nested())});
  EXPECT_EQ(c.operation(connection), c.succeeds);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, NestedReplyTest,
    ::testing::Values(
        NestedCase{"device_info", "GET", "/ISAPI/System/deviceInfo",
                   [](const DeviceConnection& c) { return read_device_info(c).ok(); }, false},
        NestedCase{"clock", "PUT", "/ISAPI/System/time",
                   [](const DeviceConnection& c) { return set_device_time(c).ok(); }, true},
        // The display settings cannot be read: the desk writes its own keys.
        NestedCase{"display_settings", "GET", "/ISAPI/AccessControl/AcsCfg",
                   [](const DeviceConnection& c) { return configure_device_listener(c, "127.0.0.1").ok(); }, true},
        NestedCase{"event_search", "POST", "/ISAPI/AccessControl/AcsEvent",
                   [](const DeviceConnection& c) {
                     auto events = search_acs_events(c, 10);
                     return events.ok() && events->events.empty();
                   },
                   true},
        NestedCase{"person_record", "POST", "/ISAPI/AccessControl/UserInfo/Search",
                   [](const DeviceConnection& c) {
                     auto user = read_device_user(c, "17");
                     return user.ok() && !user->found;
                   },
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palvex::hikvision

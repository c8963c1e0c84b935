// The terminal list commands: what save_device stores, the order of its
// checks, its audit actions, and what delete_device removes and keeps.
#include "commands/device_commands.h"

#include <gtest/gtest.h>

#include "commands/device_fixture.h"
#include "fakes/fake_cloud.h"
#include "sync/cloud_uploads.h"
#include "support/test_support.h"

namespace palvex::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using DeviceListTest = DeviceCommandTest;

// Valid as it stands and without an id, so saving it adds a new terminal. Each case changes only
// the fields it is about, and the result can then be traced to them.
json base_input() {
  return {{"name", "Front door"}, {"ip_address", "10.0.0.5"}, {"protocol", "http"}, {"http_port", 80},
          {"https_port", 443},    {"username", "admin"},      {"password", "pw-1"}};
}

// The stored value is compared as text, so a port is written "1" and a NULL column reads as an
// empty string.
struct StoredCase {
  const char* label;
  json changes;  // fields replacing those of base_input
  const char* column;
  const char* stored;
};

TEST_F(DeviceListTest, SaveNormalisesWhatItStores) {
  // Two kinds of fields are covered. Name, address, location and device type lose the blanks
  // around them. Protocol and direction do not: " https" is not recognised and falls back to http,
  // and " exit" becomes both. Protocol ignores case, but "Entrance" with a capital is not accepted
  // as a direction.
  const StoredCase cases[] = {
      {"HTTPS in capitals", {{"protocol", "HTTPS"}}, "protocol", "https"},
      {"https with a leading blank", {{"protocol", " https"}}, "protocol", "http"},
      {"ftp", {{"protocol", "ftp"}}, "protocol", "http"},
      {"lowest port", {{"http_port", 1}}, "http_port", "1"},
      {"highest port", {{"https_port", 65535}}, "https_port", "65535"},
      {"Entrance with a capital", {{"direction", "Entrance"}}, "direction", "both"},
      {"exit with a leading blank", {{"direction", " exit"}}, "direction", "both"},
      {"empty direction", {{"direction", ""}}, "direction", "both"},
      {"absent direction", json::object(), "direction", "both"},
      {"entrance", {{"direction", "entrance"}}, "direction", "entrance"},
      {"exit", {{"direction", "exit"}}, "direction", "exit"},
      {"blank device type", {{"device_type", "   "}}, "device_type", "face_terminal"},
      {"device type with blanks", {{"device_type", " card_reader "}}, "device_type", "card_reader"},
      {"name with blanks", {{"name", "  Gym door \t"}}, "name", "Gym door"},
      {"address with blanks", {{"ip_address", " 10.0.0.9 "}}, "ip_address", "10.0.0.9"},
      {"blank location", {{"location_name", "  "}}, "location_name", ""},
      {"location with blanks", {{"location_name", " Hall "}}, "location_name", "Hall"},
  };
  for (const StoredCase& c : cases) {
    SCOPED_TRACE(c.label);
    json input = base_input();
    // update replaces the fields named in the case and adds those base_input lacks, such as
    // direction. The empty object of the absent case changes nothing.
    input.update(c.changes);
    const int64_t id = save(input);
    EXPECT_EQ(column(id, c.column), c.stored);
  }
  // There are 17 cases and each adds a row. Only the last one gives a location that is not blank,
  // so the other 16 hold NULL; the blank location is stored as NULL too, not as empty text.
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM devices WHERE location_name IS NULL"), 16);
  // These values are the same for every new row, whatever the input was. 36 is the length of a
  // UUID written as text with its hyphens.
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM devices WHERE manufacturer = 'Hikvision' AND is_active = 1 "
                        "AND connection_status = 'unknown' AND created_at = updated_at AND length(device_uuid) = 36"),
            17);
}

struct RefusedCase {
  const char* label;
  json changes;
  const char* message;
};

// The first failing check answers, in the order of the steps.
TEST_F(DeviceListTest, SaveRefusesBadInputInTheOrderOfItsChecks) {
  // The cases with two faults fix the order: a blank name wins over a bad port, and a bad port
  // wins over a missing password. Both ports must be from 1 to 65535, even the one the chosen
  // protocol does not use. A null password counts as missing, like an empty one.
  const RefusedCase cases[] = {
      {"port 0", {{"http_port", 0}}, "Enter a valid HTTP and HTTPS port."},
      {"port 65536", {{"https_port", 65536}}, "Enter a valid HTTP and HTTPS port."},
      {"port -1", {{"http_port", -1}}, "Enter a valid HTTP and HTTPS port."},
      {"unused https port out of range", {{"protocol", "http"}, {"https_port", 0}},
       "Enter a valid HTTP and HTTPS port."},
      {"blank name", {{"name", " \t "}}, "Enter a device name."},
      {"blank name and bad port", {{"name", ""}, {"http_port", 0}}, "Enter a device name."},
      {"no password", {{"password", nullptr}}, "Enter the device password."},
      {"empty password", {{"password", ""}}, "Enter the device password."},
      {"bad port and no password", {{"password", ""}, {"http_port", 70000}}, "Enter a valid HTTP and HTTPS port."},
      {"line feed in the user name", {{"username", "admin\r\nX-Injected: 1"}}, "The device user name is not valid."},
      {"tab in the user name", {{"username", "ad\tmin"}}, "The device user name is not valid."},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.label);
    json input = base_input();
    input.update(c.changes);
    ordered_json reply = call("save_device", {{"device", input}});
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["message"], c.message);
  }
  // A refusal leaves neither a terminal nor an audit row, so the checks come before anything is
  // written.
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM devices"), 0);
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM audit_logs WHERE entity_type = 'device'"), 0);

  // id 0 is an update of a row that does not exist.
  json input = base_input();
  input["id"] = 0;
  ordered_json reply = call("save_device", {{"device", input}});
  EXPECT_EQ(reply["message"], "The local database could not complete that request.");
  EXPECT_EQ(reply["detail"], "Query returned no rows");
}

TEST_F(DeviceListTest, UpdateKeepsOrReplacesThePasswordAndAuditsTheAddressChange) {
  testing::LogCapture log;
  const int64_t id = save(base_input());
  EXPECT_EQ(audits("device_added"), 1);
  EXPECT_TRUE(log.contains("device saved"));
  // Kept as the reference for the rest of the test: equal text in this column means the stored
  // password was not touched.
  const std::string sealed = column(id, "encrypted_password");

  json update = base_input();
  update["id"] = id;
  // The same address with blanks around it. It is trimmed before it is compared with the stored
  // one, so this counts as device_updated and not as a change of address.
  update["ip_address"] = " 10.0.0.5 ";
  update.erase("password");
  ordered_json reply = call("save_device", {{"device", update}});
  EXPECT_EQ(reply["data"]["password_set"], true);
  EXPECT_EQ(column(id, "encrypted_password"), sealed);
  EXPECT_EQ(audits("device_updated"), 1);

  // On an update an empty password means "keep the stored one", just like leaving the field out.
  // For a new terminal the same value is refused.
  update["password"] = "";
  update["http_port"] = 8080;
  EXPECT_EQ(call("save_device", {{"device", update}})["data"]["http_port"], 8080);
  EXPECT_EQ(column(id, "encrypted_password"), sealed);
  EXPECT_EQ(audits("device_updated"), 2);

  // Password and address change in one save. The address decides the audit action, and the save
  // writes that one row only.
  update["password"] = "pw-2";
  update["ip_address"] = "10.0.0.6";
  reply = call("save_device", {{"device", update}});
  EXPECT_NE(column(id, "encrypted_password"), sealed);
  EXPECT_EQ(audits("device_ip_changed"), 1);
  // One row for adding, two for plain updates and one for the new address make four. None of them
  // carries metadata, so nothing about the password or the address ends up there.
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM audit_logs WHERE entity_type = 'device' AND entity_id = '" +
                        std::to_string(id) + "' AND metadata_json IS NULL"),
            4);

  // The reply carries the row as stored, status and identity untouched.
  desk_.exec("UPDATE devices SET connection_status = 'online', serial_number = 'SN-1' WHERE id = " +
             std::to_string(id));
  // The same input is saved once more. It has no status or serial number, and the values set
  // directly in the table must survive the update.
  reply = call("save_device", {{"device", update}});
  EXPECT_EQ(reply["data"]["connection_status"], "online");
  EXPECT_EQ(reply["data"]["serial_number"], "SN-1");
  EXPECT_EQ(reply["data"]["ip_address"], "10.0.0.6");
}

TEST_F(DeviceListTest, ListsEveryTerminalByNameIgnoringCase) {
  for (const char* name : {"b door", "A door", "c door"}) {
    json input = base_input();
    input["name"] = name;
    save(input);
  }
  // An inactive terminal stays in the list and is only marked as inactive.
  desk_.exec("UPDATE devices SET is_active = 0 WHERE name = 'c door'");
  ordered_json reply = call("list_devices");
  ASSERT_EQ(reply["data"].size(), 3u);
  EXPECT_EQ(reply["data"][0]["name"], "A door");
  EXPECT_EQ(reply["data"][1]["name"], "b door");
  EXPECT_EQ(reply["data"][2]["is_active"], false);
  std::vector<std::string> keys;
  for (const auto& item : reply["data"][0].items()) keys.push_back(item.key());
  // The order of the fields is part of the check. The password shows up only as password_set;
  // neither the plain nor the encrypted text is in the reply.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "device_uuid", "name", "device_type", "manufacturer", "model",
                                            "serial_number", "mac_address", "firmware", "ip_address", "http_port",
                                            "https_port", "protocol", "username", "password_set", "location_name",
                                            "direction", "is_active", "last_seen_at", "connection_status"}));
}

class DeviceRemovalTest : public DeviceCommandTest {
 protected:
  void SetUp() override {
    // The ids all contain the digit 5 so that a loose pattern shows up: one that removes
    // everything ending in 5 would also hit terminal 15, and one for everything starting with 5
    // would hit 52.
    for (int64_t id : {5, 15, 52}) {
      desk_.exec("INSERT INTO devices(id, device_uuid, name, ip_address, username, created_at, updated_at) VALUES (" +
                 std::to_string(id) + ", 'uuid-" + std::to_string(id) + "', 'T', '10.0.0." + std::to_string(id) +
                 "', 'admin', 'x', 'x')");
      const std::string n = std::to_string(id);
      desk_.exec("INSERT INTO device_members(device_id, palvex_user_id, hikvision_employee_no, created_at, "
                 "updated_at) VALUES (" + n + ", 42, '42', 'x', 'x')");
      // Queue items name a terminal in two ways, as "5:42" for a member on it and as "5" for the
      // terminal itself. The removal has to find both.
      add_item("hikvision_member", "member_device", n + ":42");
      add_item("device_check", "device", n);
      // Four keys end in the row id, and the two after the loop end in the uuid, so each terminal
      // has six keys in sync_state.
      for (const char* key : {"device_time_synced_", "device_listen_configured_", "device_events_since_",
                              "device_last_serial_"})
        desk_.exec("INSERT INTO sync_state(key, value, updated_at) VALUES ('" + std::string(key) + n + "', '1', 'x')");
      desk_.exec("INSERT INTO sync_state(key, value, updated_at) VALUES ('device_tls_pin_uuid-" + n +
                 "', 'sha256//pin', 'x')");
      desk_.exec("INSERT INTO sync_state(key, value, updated_at) VALUES ('event_log_row:uuid-" + n +
                 "', '{\"floor\":9,\"floor_time\":\"\",\"log\":0}', 'x')");
    }
    // One visit for each upload status, all on terminal 5. The removal treats sent rows
    // differently from those still to be uploaded, and "error" belongs with the latter.
    add_visit("v-sent", 5, "synced");
    add_visit("v-waiting", 5, "pending");
    add_visit("v-refused", 5, "error");
    add_raw_event("e-sent", 5, "synced");
    add_raw_event("e-waiting", 5, "pending");
  }

  // The queue uuid is put together from type and entity id, for example "device_check5", so it
  // stays unique as long as no pair is added twice.
  void add_item(const std::string& queue_type, const std::string& entity_type, const std::string& entity_id) {
    desk_.exec("INSERT INTO sync_queue(uuid, queue_type, entity_type, entity_id, created_at, updated_at) VALUES ('" +
               queue_type + entity_id + "', '" + queue_type + "', '" + entity_type + "', '" + entity_id +
               "', 'x', 'x')");
  }
  void add_visit(const std::string& uuid, int64_t device_id, const std::string& status) {
    desk_.exec("INSERT INTO attendance_events(event_uuid, palvex_user_id, device_id, event_type, access_result, "
               "device_event_time, received_at, cloud_sync_status, raw_event_reference, created_at) VALUES ('" +
               uuid + "', 42, " + std::to_string(device_id) + ", 'check_in', 'allowed', "
               "'2026-03-02T08:00:00+00:00', 'x', '" + status + "', 'ref-" + uuid + "', 'x')");
  }
  void add_raw_event(const std::string& uuid, int64_t device_id, const std::string& status) {
    desk_.exec("INSERT INTO device_events(device_id, event_uuid, source_reference, event_type, event_time, "
               "cloud_sync_status, created_at) VALUES (" + std::to_string(device_id) + ", '" + uuid + "', 'ref-" +
               uuid + "', 'access', '2026-03-02T08:00:00+00:00', '" + status + "', 'x')");
  }
  std::string text(const std::string& sql) { return desk_.query_text(sql); }
};

TEST_F(DeviceRemovalTest, RemovesTerminal5AndWhatPointsAtItButNotTerminals15And52) {
  EXPECT_EQ(call("delete_device", {{"device_id", 5}})["data"], "Device removed.");

  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM devices WHERE id = 5"), 0);
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM device_members WHERE device_id = 5"), 0);
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM device_members"), 2);
  std::vector<std::string> left;
  // query_text gives one value, so the rows are read one at a time by offset. The fixed sort order
  // keeps the offsets from skipping or repeating a row.
  for (int64_t i = 0; i < desk_.count("SELECT COUNT(*) FROM sync_queue"); ++i)
    left.push_back(text("SELECT entity_id FROM sync_queue ORDER BY entity_id LIMIT 1 OFFSET " + std::to_string(i)));
  EXPECT_EQ(left, (std::vector<std::string>{"15", "15:42", "52", "52:42"}));
  // Every per-terminal key of 5 is gone, its certificate pin too.
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM sync_state WHERE key LIKE '%\\_5' ESCAPE '\\' "
                        "OR key IN ('device_tls_pin_uuid-5', 'event_log_row:uuid-5')"),
            0);
  // Six keys each for terminals 15 and 52, all still there.
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM sync_state WHERE key LIKE '%15' OR key LIKE '%52'"), 12);
  // Visits and raw events stay, unlinked.
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM attendance_events WHERE device_id IS NULL"), 3);
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM device_events WHERE device_id IS NULL"), 2);
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'device_removed' AND entity_type = 'device' "
                        "AND entity_id = '5' AND metadata_json IS NULL"),
            1);
}

// The cloud must still learn which door an unsent visit came from.
TEST_F(DeviceRemovalTest, UnsentRowsKeepTheTerminalIdentityForTheirUpload) {
  ASSERT_EQ(call("delete_device", {{"device_id", 5}})["ok"], true);
  // The removal clears device_id, so the uuid can no longer be looked up through the devices
  // table. It is copied into rows that still have to be uploaded, while the visit already sent
  // gets none.
  EXPECT_EQ(text("SELECT removed_device_uuid FROM attendance_events WHERE event_uuid = 'v-waiting'"), "uuid-5");
  EXPECT_EQ(text("SELECT removed_device_uuid FROM attendance_events WHERE event_uuid = 'v-refused'"), "uuid-5");
  EXPECT_EQ(text("SELECT removed_device_uuid FROM attendance_events WHERE event_uuid = 'v-sent'"), "");
  EXPECT_EQ(text("SELECT removed_device_uuid FROM device_events WHERE event_uuid = 'e-waiting'"), "uuid-5");

  fakes::FakeCloud cloud;
  const sync::CloudTarget target{cloud.base_url(), "cloud-token", "inst-1"};
  // The uploads run after the removal, so the uuid in their bodies can only come from the copy
  // kept in the rows.
  ASSERT_TRUE(sync::upload_attendance_batch(*desk_.state(), target).ok());
  ASSERT_TRUE(sync::upload_device_event_batch(*desk_.state(), target).ok());
  const json visits = json::parse(cloud.requests_to("/api/v1/attendance/batch").at(0).body);
  // The waiting visit and the refused one both go out. An earlier error does not take a visit out
  // of the next batch.
  ASSERT_EQ(visits["events"].size(), 2u);
  for (const json& visit : visits["events"]) {
    EXPECT_NE(visit["event_uuid"], "v-sent");
    EXPECT_EQ(visit["device_uuid"], "uuid-5");
  }
  const json raw = json::parse(cloud.requests_to("/api/v1/device/events/batch").at(0).body);
  EXPECT_EQ(raw["events"][0]["device_uuid"], "uuid-5");
}

TEST_F(DeviceRemovalTest, AnUnknownIdChangesNothing) {
  ordered_json reply = call("delete_device", {{"device_id", 6}});
  EXPECT_EQ(reply["message"], "That device could not be found.");
  EXPECT_EQ(audits("device_removed"), 0);
  // Three terminals with two queue items each: all six are still there.
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM sync_queue"), 6);
}

TEST_F(DeviceRemovalTest, AFailedStatementRollsTheWholeRemovalBack) {
  // Without this table the audit row of the removal cannot be written. The terminal, its queue
  // items, its certificate pin and the links of its visits must then all be as before, so the
  // audit write has to share one transaction with the deletes.
  desk_.exec("DROP TABLE audit_logs");
  EXPECT_EQ(call("delete_device", {{"device_id", 5}})["ok"], false);
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM devices WHERE id = 5"), 1);
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM sync_queue"), 6);
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM sync_state WHERE key = 'device_tls_pin_uuid-5'"), 1);
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM attendance_events WHERE device_id = 5"), 3);
}

}  // namespace
}  // namespace palvex::commands

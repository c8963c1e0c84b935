/*
 * Drives the settings commands through a fake desk: each test signs a user in, sends a JSON call
 * and compares the reply with what is left in the settings, secrets and audit_logs tables. Save
 * tests begin with one complete input and change a few fields, so a failure points at the field
 * that changed. The connection tests put loopback HTTP servers behind the typed address and read
 * back which paths and Authorization headers arrived, which shows where a token went and where it
 * did not. Sign-in has to come first, because the calls carry the session token it returns.
 */
#include "commands/settings_commands.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <thread>

#include "fakes/command_desk.h"
#include "secure_storage/secrets_table.h"

namespace palvex::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A service on loopback that answers scripted JSON per path and records the
// path and Authorization header of every request.
class HealthService {
 public:
  // The route is registered before the port is bound and the thread starts, so even the first
  // request finds its handler. Binding happens on the calling thread, which fills port_ before
  // origin() can be used; the system picks a free port, so several services can run in one test.
  HealthService() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's threads while the test thread calls reply() and seen(),
      // so both sides take the same lock.
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the lookup, so a request to an unscripted path, answered with 404, still
      // counts in seen(). A request without the header is recorded with an empty string.
      seen_.push_back({req.path, req.get_header_value("Authorization")});
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        res.set_content(R"({"error":"no such path"})", "application/json");
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing before the loop runs; a quick destruction would
    // then wait for ever on the thread.
    while (!server_.is_running()) std::this_thread::yield();
  }
  // The order matters: stop() makes listen_after_bind() return, and only then can join() finish.
  // The thread uses this object through its captured pointer, so it must have ended before the
  // members are destroyed.
  ~HealthService() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A second call for the same path replaces the earlier answer, which lets a test change the
  // service's behaviour between two requests.
  void reply(const std::string& path, const std::string& body, int status = 200) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[path] = {status, body};
  }
  // Returns a copy made under the lock, so the caller can index it while the server goes on
  // recording.
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards replies_ and seen_. port_ needs no lock because it is written before the thread starts
  // and not changed afterwards.
  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// A full SettingsInput; tests change single fields.
json full_input() {
  // The null tokens mean "keep what is stored", so this input can be saved repeatedly without
  // touching a secret as long as the addresses keep their origin. The padded texts are deliberate:
  // " Reception " has to come back from the table as "Reception".
  return {{"palvex_base_url", "https://members.example.test/backend/api/v1/terminal"},
          {"palvex_token", nullptr},
          {"palvex_sync_interval_secs", 60},
          {"cloud_api_url", "https://cloud.example.test"},
          {"cloud_token", nullptr},
          {"installation_uuid", "  uuid-1 "},
          {"installation_name", " Reception "},
          {"duplicate_window_secs", 2},
          {"attendance_mode", "toggle"},
          {"session_duration_mins", 90},
          {"attendance_retention_days", 0},
          {"auto_lock_minutes", 15},
          {"minimize_to_tray", true},
          {"launch_at_startup", false},
          {"setup_completed", true},
          {"setup_skipped", false}};
}

// Every test gets its own desk and a signed-in session. The helpers either go through a command,
// as save() and the two connection calls do, or go round it to the database, so that a command's
// result is checked against the tables and not against another command.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_.add_user("palvex", "first-password");
    token_ = desk_.sign_in("palvex", "first-password");
    ASSERT_FALSE(token_.empty());
  }

  // The settings object is passed on as it is, so a field erased by the test is really absent from
  // the call and not sent as null.
  ordered_json save(const json& settings) {
    return desk_.envelope("save_settings", json{{"session_token", token_}, {"settings", settings}}.dump());
  }
  // Reads the stored text itself, because get_settings clamps some values and would hide what a
  // save wrote. The key is pasted into the SQL, so it must not contain a quote.
  std::string setting(const std::string& key) {
    return desk_.query_text("SELECT value FROM settings WHERE key = '" + key + "'");
  }
  // An empty result should mean that no secret is stored. A failed read also returns nothing, but
  // it fails the test first through the EXPECT, so the two cannot be confused.
  std::optional<std::string> secret(const std::string& key) {
    auto conn = desk_.state()->db_conn.lock();
    auto value = secure_storage::read_secret(*conn, desk_.state()->data_key, key);
    EXPECT_TRUE(value.ok());
    return value.ok() ? *value : std::nullopt;
  }
  // Writes the secret without the save command, so the rule that ties a token to its address's
  // origin is not applied here. The ASSERT leaves only this helper; the calling test is marked as
  // failed but runs on.
  void store_token(const std::string& key, const std::string& value) {
    auto conn = desk_.state()->db_conn.lock();
    ASSERT_TRUE(secure_storage::save_secret(*conn, desk_.state()->data_key, key, value).ok());
  }
  // The address and token go out exactly as typed, with spaces and line ends, since trimming them
  // is the command's work. The address argument is base_url here but api_url in the cloud command.
  ordered_json test_palvex(const std::string& url, const std::string& token) {
    return desk_.envelope("test_palvex_connection",
                          json{{"session_token", token_}, {"base_url", url}, {"token", token}}.dump());
  }
  ordered_json test_cloud(const std::string& url, const std::string& token) {
    return desk_.envelope("test_cloud_connection",
                          json{{"session_token", token_}, {"api_url", url}, {"token", token}}.dump());
  }

  fakes::CommandDesk desk_;
  std::string token_;
};

// Out-of-range numbers are not refused: the save succeeds and stores the nearest limit. Each case
// sends one changed field and compares the stored text, in which a flag becomes "0" or "1".
TEST_F(SettingsCommandsTest, SaveClampsEveryNumberAndNormalisesTexts) {
  struct Case {
    std::string field;
    json value;
    std::string key;
    std::string stored;
  };
  // Values lie outside each range on one or both sides: an interval of 5 becomes 15 and 100000
  // becomes 86400. INT64_MAX must give 720; cut down to 32 bits before the clamp it would turn
  // into -1 and end as 15. Modes are matched exactly, so "Toggle" and " exit_only" both fall back
  // to "toggle". Addresses lose spaces and a trailing health path: the Palvex one keeps "/api/v1",
  // while the cloud one is reduced to its origin.
  const Case cases[] = {
      {"palvex_sync_interval_secs", 5, "palvex_sync_interval_secs", "15"},
      {"palvex_sync_interval_secs", 100000, "palvex_sync_interval_secs", "86400"},
      {"duplicate_window_secs", 0, "duplicate_window_secs", "1"},
      {"duplicate_window_secs", 16, "duplicate_window_secs", "15"},
      {"auto_lock_minutes", -3, "auto_lock_minutes", "0"},
      {"auto_lock_minutes", 241, "auto_lock_minutes", "240"},
      {"attendance_retention_days", 5000, "attendance_retention_days", "3650"},
      {"attendance_retention_days", -1, "attendance_retention_days", "0"},
      {"session_duration_mins", 14, "session_duration_mins", "15"},
      {"session_duration_mins", INT64_MAX, "session_duration_mins", "720"},
      {"attendance_mode", "Toggle", "attendance_mode", "toggle"},
      {"attendance_mode", " exit_only", "attendance_mode", "toggle"},
      {"attendance_mode", "exit_only", "attendance_mode", "exit_only"},
      {"attendance_mode", "entrance_only", "attendance_mode", "entrance_only"},
      {"attendance_mode", "device_direction", "attendance_mode", "device_direction"},
      {"palvex_base_url", " https://members.example.test/api/v1/health/ ", "palvex_base_url",
       "https://members.example.test/api/v1"},
      {"cloud_api_url", "https://cloud.example.test/api/v1/health/", "cloud_api_url", "https://cloud.example.test"},
      {"installation_name", " Front desk\n", "installation_name", "Front desk"},
      {"minimize_to_tray", false, "minimize_to_tray", "0"},
      {"setup_skipped", true, "setup_skipped", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + " = " + c.value.dump());
    // Built afresh for each case, so the value of one case does not leak into the next.
    json input = full_input();
    input[c.field] = c.value;
    ordered_json reply = save(input);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(setting(c.key), c.stored);
  }
  // No case changes this field, so it shows the trimming of "  uuid-1 " from the shared input.
  EXPECT_EQ(setting("installation_uuid"), "uuid-1");
}

// Two optional numbers behave differently when they are left out: the retention days keep the
// stored value, while the session duration goes back to 90.
TEST_F(SettingsCommandsTest, AbsentFieldsWithDefaultsAndFieldsThatKeepTheirValue) {
  json input = full_input();
  input["attendance_retention_days"] = 30;
  // Has to differ from the default of 90, or a reset could not be told from a kept value. The 30
  // above likewise differs from the 0 of the shared input.
  input["session_duration_mins"] = 120;
  ASSERT_EQ(save(input)["ok"], true);
  input.erase("attendance_retention_days");
  input.erase("session_duration_mins");
  ordered_json reply = save(input);
  ASSERT_EQ(reply["ok"], true);
  EXPECT_EQ(setting("attendance_retention_days"), "30");  // left as it was
  EXPECT_EQ(setting("session_duration_mins"), "90");      // reset to its default
  // An explicit null counts as absent for this field. Were it read as zero, the stored value would
  // change to "0".
  input["attendance_retention_days"] = nullptr;
  ASSERT_EQ(save(input)["ok"], true);
  EXPECT_EQ(setting("attendance_retention_days"), "30");
}

// Absent and null keep the stored token, text replaces it after trimming, and text that is blank
// after trimming deletes it. The cloud token is null in every case and must survive each change to
// the other one.
TEST_F(SettingsCommandsTest, TokensAbsentNullBlankOrPadded) {
  // The addresses the tokens belong to, saved before any token is stored.
  ASSERT_EQ(save(full_input())["ok"], true);
  store_token("palvex_token", "old-palvex");
  store_token("cloud_token", "old-cloud");
  struct Case {
    std::optional<json> given;  // none: the field is absent
    std::optional<std::string> stored;
  };
  // The cases build on each other, so their order matters: the first two need "old-palvex" still
  // in place, and "again" is there only to give the empty string something to delete.
  const Case cases[] = {
      {std::nullopt, "old-palvex"},
      {json(nullptr), "old-palvex"},
      {json("  new-token \n"), "new-token"},
      {json("   "), std::nullopt},
      {json("again"), "again"},
      {json(""), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given ? c.given->dump() : "absent");
    json input = full_input();
    if (c.given) {
      input["palvex_token"] = *c.given;
    } else {
      input.erase("palvex_token");
    }
    ordered_json reply = save(input);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(secret("palvex_token"), c.stored);
    // The flag is compared with the expected presence, so it must turn false as soon as a blank
    // token has removed the secret.
    EXPECT_EQ(reply["data"]["palvex_token_set"], c.stored.has_value());
    EXPECT_EQ(secret("cloud_token"), std::optional<std::string>("old-cloud"));
    EXPECT_EQ(reply["data"]["cloud_token_set"], true);
    // The reply says only whether a token is stored.
    EXPECT_EQ(reply.dump().find("old-"), std::string::npos);
  }
}

// A stored token stays across a save only while its address keeps its
// origin (scheme, host, port); otherwise it would go to the new host with
// the next pass, so the save asks for the token and writes nothing.
TEST_F(SettingsCommandsTest, AStoredTokenStaysOnlyWithTheSameOrigin) {
  struct Case {
    const char* name;
    const char* field;        // palvex_base_url or cloud_api_url
    const char* url;
    std::optional<json> token;  // typed token; none: the field is null
    bool saved;
    std::optional<std::string> stored_after;
  };
  const Case cases[] = {
      {"another path", "palvex_base_url", "https://members.example.test/other/api", std::nullopt, true, "old-palvex"},
      {"same origin, other case and the default port", "palvex_base_url",
       "https://MEMBERS.example.test:443/backend/api/v1/terminal", std::nullopt, true, "old-palvex"},
      {"another host", "palvex_base_url", "https://elsewhere.example.test/backend/api/v1/terminal", std::nullopt,
       false, "old-palvex"},
      {"another port", "palvex_base_url", "https://members.example.test:8443/backend/api/v1/terminal", std::nullopt,
       false, "old-palvex"},
      {"plain http to this computer", "palvex_base_url", "http://127.0.0.1:9/backend", std::nullopt, false, "old-palvex"},
      {"another host with a typed token", "palvex_base_url", "https://elsewhere.example.test/api", json("fresh"),
       true, "fresh"},
      {"another host with the token cleared", "palvex_base_url", "https://elsewhere.example.test/api", json(""),
       true, std::nullopt},
      {"cloud: another path", "cloud_api_url", "https://cloud.example.test/v2", std::nullopt, true, "old-cloud"},
      {"cloud: another host", "cloud_api_url", "https://cloud.elsewhere.test", std::nullopt, false, "old-cloud"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed before the save that restores the starting addresses. The "fresh" case, for example,
    // leaves a token that belongs to elsewhere.example.test; going back to members.example.test
    // with a null token would then be refused.
    desk_.exec("DELETE FROM secrets");
    ASSERT_EQ(save(full_input())["ok"], true);
    store_token("palvex_token", "old-palvex");
    store_token("cloud_token", "old-cloud");
    const std::string token_key = std::string(c.field) == "palvex_base_url" ? "palvex_token" : "cloud_token";
    // Taken after the restoring save, so it holds the address in its stored, normalised form.
    const std::string url_before = setting(c.field);
    json input = full_input();
    input[c.field] = c.url;
    // A marker for partial writes: a refused save must leave the old name too, not just the old
    // address.
    input["installation_name"] = "Changed";
    // Without a typed token the field stays null, as in the shared input, and so asks to keep the
    // stored one.
    if (c.token) input[token_key] = *c.token;
    const ordered_json reply = save(input);
    EXPECT_EQ(reply["ok"], c.saved) << reply.dump();
    EXPECT_EQ(secret(token_key), c.stored_after);
    if (!c.saved) {
      const std::string message = reply["message"].get<std::string>();
      const std::string service = token_key == "palvex_token" ? "Palvex API" : "attendance cloud";
      EXPECT_NE(message.find("Enter the " + service + " token"), std::string::npos) << message;
      // Nothing of the save was written.
      EXPECT_EQ(setting(c.field), url_before);
      EXPECT_EQ(setting("installation_name"), "Reception");
    }
  }
}

// The origin rule protects a stored token only. With none stored, both addresses may move to other
// hosts in one save, without any token being typed.
TEST_F(SettingsCommandsTest, WithoutAStoredTokenAnyOriginIsSaved) {
  ASSERT_EQ(save(full_input())["ok"], true);
  json input = full_input();
  input["palvex_base_url"] = "https://elsewhere.example.test/api";
  input["cloud_api_url"] = "https://cloud.elsewhere.test";
  ASSERT_EQ(save(input)["ok"], true);
  EXPECT_EQ(setting("palvex_base_url"), "https://elsewhere.example.test/api");
  EXPECT_EQ(setting("cloud_api_url"), "https://cloud.elsewhere.test");
}

// The second save changes nothing and still has to add its own audit row, hence the count of 2.
// The metadata names fixed groups of settings and holds no values.
TEST_F(SettingsCommandsTest, SaveAuditsWithFixedMetadataAndAnswersTheViewInOrder) {
  ordered_json reply = save(full_input());
  ASSERT_EQ(reply["ok"], true);
  ASSERT_EQ(save(full_input())["ok"], true);
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'settings_change' AND entity_type = "
                        "'settings' AND entity_id IS NULL AND metadata_json = "
                        "'{\"keys\":[\"palvex_api\",\"attendance_cloud\",\"sync\",\"attendance\",\"retention\","
                        "\"security\"]}'"),
            2);
  // The order can be checked because ordered_json keeps the fields as the reply sent them; plain
  // json would sort them by name.
  std::vector<std::string> keys;
  for (auto& item : reply["data"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"palvex_base_url", "palvex_token_set", "palvex_sync_interval_secs",
                                            "cloud_api_url", "cloud_token_set", "installation_uuid",
                                            "installation_name", "duplicate_window_secs", "attendance_mode",
                                            "session_duration_mins", "attendance_retention_days", "auto_lock_minutes",
                                            "minimize_to_tray", "launch_at_startup", "setup_completed",
                                            "setup_skipped"}));
}

// Malformed arguments end in a Rejected outcome with a text, not in an envelope with "ok" false,
// so these calls use desk_.call() directly.
TEST_F(SettingsCommandsTest, ArgumentObjectRulesRejectTheCall) {
  struct Case {
    std::string settings;
    std::string must_name;
  };
  std::string full = full_input().dump();
  // A json object holds each key once, so duplicates are made in the text: the closing brace is
  // cut off and the field appended a second time. The second palvex_token is rejected although the
  // first one is null.
  const Case cases[] = {
      {R"("x")", "expected struct SettingsInput"},
      {"{}", "missing field `palvex_base_url`"},
      {full.substr(0, full.size() - 1) + R"(,"setup_skipped":true})", "duplicate field `setup_skipped`"},
      {full.substr(0, full.size() - 1) + R"(,"palvex_token":"a"})", "duplicate field `palvex_token`"},
  };
  for (const Case& c : cases) {
    DispatchOutcome outcome =
        desk_.call("save_settings", R"({"session_token":")" + token_ + R"(","settings":)" + c.settings + "}");
    EXPECT_EQ(outcome.kind, DispatchOutcome::Kind::Rejected);
    EXPECT_NE(outcome.text.find("invalid args `settings` for command `save_settings`"), std::string::npos)
        << outcome.text;
    EXPECT_NE(outcome.text.find(c.must_name), std::string::npos) << outcome.text;
  }
  json wrong = full_input();
  // A number given as text is a type error and is not converted, even though "15" would parse.
  wrong["auto_lock_minutes"] = "15";
  DispatchOutcome outcome =
      desk_.call("save_settings", json{{"session_token", token_}, {"settings", wrong}}.dump());
  EXPECT_NE(outcome.text.find("for field `auto_lock_minutes`"), std::string::npos) << outcome.text;
  // Covers all the calls above: a rejected one must not get as far as the audit row of a save.
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'settings_change'"), 0);
}

// Only a loopback address may use plain http. The refusal covers the whole save, so the changed
// name is not stored either; "Reception" is what the desk holds before any save has succeeded in
// this test.
TEST_F(SettingsCommandsTest, PlainHttpToAnotherHostIsRefusedBeforeAnythingIsWritten) {
  json input = full_input();
  input["cloud_api_url"] = "http://cloud.example.test";
  input["installation_name"] = "Changed";
  ordered_json reply = save(input);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(setting("installation_name"), "Reception");
  input["cloud_api_url"] = "http://127.0.0.1:9";
  EXPECT_EQ(save(input)["ok"], true);
}

// Each save hands its flag on, including false, so switching the option off is an action of its
// own. The desk's list therefore grows by one entry per save.
TEST_F(SettingsCommandsTest, LaunchAtLoginFollowsTheSavedFlag) {
  json input = full_input();
  input["launch_at_startup"] = true;
  ASSERT_EQ(save(input)["ok"], true);
  EXPECT_EQ(desk_.launch_at_login_applied(), std::vector<bool>{true});
  input["launch_at_startup"] = false;
  ASSERT_EQ(save(input)["ok"], true);
  EXPECT_EQ(desk_.launch_at_login_applied(), (std::vector<bool>{true, false}));
}

// Both events are from 2020 and far past a retention of one day. Only the synced one may go, as
// deleting the pending one would lose an event before its upload.
TEST_F(SettingsCommandsTest, RetentionPurgeOnSaveKeepsWhatTheCloudDoesNotHold) {
  desk_.exec(
      "INSERT INTO attendance_events(event_uuid, event_type, access_result, device_event_time, received_at, "
      "cloud_sync_status, created_at) VALUES "
      "('old-synced', 'check_in', 'allowed', '2020-01-01T08:00:00+00:00', '2020-01-01T08:00:00+00:00', 'synced', "
      "'2020-01-01T08:00:00+00:00'), "
      "('old-pending', 'check_in', 'allowed', '2020-01-01T09:00:00+00:00', '2020-01-01T09:00:00+00:00', 'pending', "
      "'2020-01-01T09:00:00+00:00')");
  json input = full_input();
  input["attendance_retention_days"] = 1;
  ASSERT_EQ(save(input)["ok"], true);
  EXPECT_EQ(desk_.query_text("SELECT group_concat(event_uuid) FROM attendance_events"), "old-pending");
}

// The values are written directly because a save would clamp them first. On reading, 5 becomes 15,
// 9999 becomes 3650 and the unreadable "abc" becomes 60, but auto_lock_minutes comes back as 500,
// although a save would store no more than 240.
TEST_F(SettingsCommandsTest, GetSettingsClampsOnlyWhatItClamps) {
  desk_.set_setting("session_duration_mins", "5");
  desk_.set_setting("auto_lock_minutes", "500");
  desk_.set_setting("attendance_retention_days", "9999");
  desk_.set_setting("palvex_sync_interval_secs", "abc");
  ordered_json reply = desk_.envelope("get_settings", json{{"session_token", token_}}.dump());
  ASSERT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["data"]["session_duration_mins"], 15);
  EXPECT_EQ(reply["data"]["auto_lock_minutes"], 500);
  EXPECT_EQ(reply["data"]["attendance_retention_days"], 3650);
  EXPECT_EQ(reply["data"]["palvex_sync_interval_secs"], 60);
}

// The typed address already ends in "/health/", and the request must still go to a single
// "/health". The line end after the token must be gone before it is put into the header.
TEST_F(SettingsCommandsTest, PalvexTestSendsTheTrimmedTypedTokenToTheTypedAddress) {
  HealthService service;
  service.reply("/backend/api/v1/terminal/health", R"({"status":"healthy"})");
  ordered_json reply = test_palvex(service.origin() + "/backend/api/v1/terminal/health/", "typed-token\n");
  EXPECT_EQ(reply["data"], "Palvex API is healthy.") << reply.dump();
  ASSERT_EQ(service.seen().size(), 1u);
  EXPECT_EQ(service.seen()[0].second, "Bearer typed-token");
  // A healthy service and one that merely answers get different texts: with no status in the reply
  // the message says "online" and not "healthy".
  service.reply("/backend/api/v1/terminal/health", R"({})");
  EXPECT_EQ(test_palvex(service.origin() + "/backend/api/v1/terminal", "t")["data"], "Palvex API is online.");
  // Nothing is stored by a test.
  EXPECT_EQ(secret("palvex_token"), std::nullopt);
}

TEST_F(SettingsCommandsTest, StoredTokensGoOnlyToTheStoredAddress) {
  HealthService service;
  HealthService elsewhere;
  service.reply("/backend/api/v1/terminal/health", R"({"status":"ok"})");
  elsewhere.reply("/backend/api/v1/terminal/health", R"({"status":"ok"})");
  desk_.set_setting("palvex_base_url", service.origin() + "/backend/api/v1/terminal");
  store_token("palvex_token", "stored-secret");

  // No token anywhere.
  HealthService empty;
  // This service is not at the stored address, so the stored token does not apply and the blank
  // typed one leaves nothing to send. The command has to stop before any request.
  EXPECT_EQ(test_palvex(empty.origin(), " ")["message"], "Enter the Palvex API token.");
  EXPECT_TRUE(empty.seen().empty());

  // The stored address, written differently: the stored token is used.
  ordered_json same = test_palvex(" " + service.origin() + "/backend/api/v1/terminal/health/ ", "");
  EXPECT_EQ(same["ok"], true) << same.dump();
  ASSERT_EQ(service.seen().size(), 1u);
  EXPECT_EQ(service.seen()[0].second, "Bearer stored-secret");

  // Another address: the stored token is not sent; the token is asked for.
  ordered_json other = test_palvex(elsewhere.origin() + "/backend/api/v1/terminal", "  ");
  EXPECT_EQ(other["message"], "Enter the Palvex API token.");
  // This service shares host and path with the stored address and differs only in its port, which
  // is enough to make it another address.
  EXPECT_TRUE(elsewhere.seen().empty());
}

// The health path is asked first and without a token; only if it does not report a failure does
// the token go out with one read of today's attendance.
TEST_F(SettingsCommandsTest, CloudTestChecksHealthThenOneAuthorisedRead) {
  HealthService cloud;
  cloud.reply("/api/v1/attendance/today", R"({"data":[]})");
  struct Case {
    std::optional<std::string> health;
    std::string expected;  // message or data
    size_t requests;
  };
  // Only the boolean false stops the check after one request. The text "false" and a reply without
  // the field both let it go on to the second.
  const Case cases[] = {
      {R"({"success":true})", "Attendance cloud is online.", 2},
      {R"({"status":"up"})", "Attendance cloud is online.", 2},
      {R"({"success":"false"})", "Attendance cloud is online.", 2},
      {R"({"success":false})", "The attendance cloud is not ready.", 1},
  };
  // The service keeps recording through all cases, so this marks where the current case begins: 0,
  // 2, 4 and 6, and 7 after the last one.
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.health);
    cloud.reply("/api/v1/health", *c.health);
    // A base with a trailing slash still reaches "/api/v1/health".
    ordered_json reply = test_cloud(cloud.origin() + "/", "cloud-token\r\n");
    // A success carries its text in "data" and a failure in "message", so "ok" decides which one
    // to compare.
    EXPECT_EQ(reply["ok"] == true ? reply["data"] : reply["message"], c.expected) << reply.dump();
    auto seen = cloud.seen();
    ASSERT_EQ(seen.size() - before, c.requests);
    EXPECT_EQ(seen[before].first, "/api/v1/health");
    EXPECT_EQ(seen[before].second, "");  // the health check carries no token
    if (c.requests == 2) {
      EXPECT_EQ(seen[before + 1].first, "/api/v1/attendance/today");
      EXPECT_EQ(seen[before + 1].second, "Bearer cloud-token");
    }
    before = seen.size();
  }
  EXPECT_EQ(test_cloud(cloud.origin(), "")["message"], "Enter the attendance cloud token.");
  // With no token typed or stored, not even the health request is sent.
  EXPECT_EQ(cloud.seen().size(), before);
}

}  // namespace
}  // namespace palvex::commands

/*
 * Tests the session commands (login, logout, password change) by sending JSON argument text
 * through the command dispatcher and checking the reply, the database rows and the in-memory
 * session map. Each test gets its own desk with one user whose password change is still pending,
 * and most calls go through it either as a raw dispatch outcome or as a parsed reply envelope. The
 * audit log is the shared witness: tests count its rows to see what a call did, and break the
 * table to prove that a failed audit undoes or blocks the action. One test walks the whole command
 * table, so it also guards commands from other areas.
 */
#include "commands/session_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "auth/sessions.h"
#include "auth/verify_password.h"
#include "fakes/command_desk.h"

namespace palvex::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Kind = DispatchOutcome::Kind;

// Works on ordered_json because plain json sorts its keys, which would hide a change in the order
// the reply was written in.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Building the text through json escapes characters such as the tab in a test username, so any
// input arrives as valid JSON.
std::string login_args(const std::string& username, const std::string& password) {
  return json{{"username", username}, {"password", password}}.dump();
}

// GoogleTest constructs a new fixture for each test, so a test may drop a table or add a trigger
// in its desk without affecting the next one.
class SessionCommandsTest : public ::testing::Test {
 protected:
  // The last argument leaves the password change pending: login then reports must_change_password
  // as true, and the gate test depends on it.
  void SetUp() override { admin_ = desk_.add_user("palvex", "first-password", "active", true); }

  // The condition is pasted into the SQL as it stands, so callers quote text values themselves.
  // Passing "1" is true for each row and so counts the whole table.
  int64_t audit_count(const std::string& where) {
    return desk_.count("SELECT COUNT(*) FROM audit_logs WHERE " + where);
  }

  fakes::CommandDesk desk_;
  int64_t admin_ = 0;
};

TEST_F(SessionCommandsTest, LoginReplyIsTheEnvelopeWithTheSessionInOrder) {
  ordered_json reply = desk_.envelope("login", login_args("palvex", "first-password"));
  // The key list is checked before the values because operator[] on a non-const object inserts a
  // null for a missing key. Without this check, an absent "message" would pass the is_null test
  // below.
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"ok", "data", "message", "detail"}));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_TRUE(reply["message"].is_null());
  EXPECT_TRUE(reply["detail"].is_null());
  const ordered_json& session = reply["data"];
  EXPECT_EQ(keys_of(session), (std::vector<std::string>{"token", "user_id", "username", "role", "must_change_password"}));
  // The pattern is a version 4 UUID in lower case: the third group starts with 4 and the fourth
  // with 8, 9, a or b. regex_match must cover the whole string, so extra characters around the
  // token fail too.
  EXPECT_TRUE(std::regex_match(session["token"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(session["user_id"], admin_);
  EXPECT_EQ(session["must_change_password"], true);
  // app_user_id is compared as a number while entity_id is compared as text, hence the quotes
  // around the same id.
  EXPECT_EQ(audit_count("action = 'login' AND app_user_id = " + std::to_string(admin_) + " AND entity_type = "
                        "'app_user' AND entity_id = '" + std::to_string(admin_) + "' AND metadata_json IS NULL"),
            1);
  // The token handed to the client is itself the key of the session map.
  EXPECT_EQ(desk_.state()->sessions.lock()->count(session["token"].get<std::string>()), 1u);
}

// Pins how a login is judged. The username is trimmed and matched without regard to case, the
// password is taken exactly, and a disabled account is reported before the password matters. An
// unknown user and a wrong password get the same reply text and differ only in the audit row.
TEST_F(SessionCommandsTest, LoginCases) {
  desk_.add_user("locked", "locked-password", "disabled");
  // The status must be exactly "active"; with a capital A the account counts as disabled, even
  // with the right password.
  desk_.add_user("suspended", "suspended-password", "Active");
  struct Case {
    std::string username;
    std::string password;
    std::string message;  // "" for success
    std::string audit;    // the audit row the attempt leaves, "" for none
  };
  const std::string stored_id = std::to_string(admin_);
  const Case cases[] = {
      {"  PaLvEx \t", "first-password", "", "action = 'login'"},
      {"palvex", "first-password ", "The username or password is incorrect.",
       "action = 'login_failed' AND entity_id = '" + stored_id + "' AND metadata_json = '{\"reason\":\"password\"}'"},
      {"", "first-password", "The username or password is incorrect.",
       "action = 'login_failed' AND app_user_id IS NULL AND entity_id IS NULL AND "
       "metadata_json = '{\"reason\":\"unknown_user\"}'"},
      {"nobody", "x", "The username or password is incorrect.", "action = 'login_failed' AND app_user_id IS NULL"},
      {"locked", "wrong", "This account is disabled.", ""},
      {"locked", "locked-password", "This account is disabled.", ""},
      {"suspended", "suspended-password", "This account is disabled.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("user '" + c.username + "' password '" + c.password + "'");
    // Emptying the log before each case makes the counts below refer to this one attempt.
    desk_.exec("DELETE FROM audit_logs");
    ordered_json reply = desk_.envelope("login", login_args(c.username, c.password));
    if (c.message.empty()) {
      ASSERT_EQ(reply["ok"], true) << reply.dump();
      EXPECT_EQ(reply["data"]["username"], "palvex");  // as stored, not as typed
    } else {
      // Comparing the dumped text pins the key order and the explicit nulls as well as the
      // message.
      EXPECT_EQ(reply.dump(), ordered_json({{"ok", false}, {"data", nullptr}, {"message", c.message},
                                            {"detail", nullptr}}).dump());
    }
    if (c.audit.empty()) {
      EXPECT_EQ(audit_count("1"), 0);
    } else {
      // The first count shows that the expected row exists, the second that the attempt left no
      // other row beside it.
      EXPECT_EQ(audit_count(c.audit), 1);
      EXPECT_EQ(audit_count("1"), 1);
    }
  }
}

// The extra session_token is a number on purpose: a key that login does not declare is not even
// checked for its type.
TEST_F(SessionCommandsTest, LoginIgnoresExtraKeysAndFailedAuditCreatesNoSession) {
  EXPECT_EQ(desk_.envelope("login", R"({"username":"palvex","password":"first-password","session_token":7})")["ok"],
            true);
  // The successful login above left a session behind. Without this clear, the final empty check
  // would fail whatever the second login did.
  desk_.state()->sessions.lock()->clear();
  // With the table gone the audit insert cannot succeed, so correct credentials must still end in
  // an error and no session.
  desk_.exec("DROP TABLE audit_logs");
  ordered_json reply = desk_.envelope("login", login_args("palvex", "first-password"));
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["message"], db::db_error("").message);
  EXPECT_TRUE(desk_.state()->sessions.lock()->empty());
}

// Separates two outcomes: Rejected means the command is known but its arguments do not fit, while
// NotHandled means the name is not in the table and comes with empty text.
TEST_F(SessionCommandsTest, MalformedCallsAreRejectedAndUnknownNamesNotHandled) {
  struct Case {
    std::string name;
    std::string args;
    Kind kind;
    std::string text;
  };
  // Names are matched exactly, so "LOGIN" and "login " are not handled although their arguments
  // are valid. A null value gets a different text from a missing key, and an array in place of the
  // object is reported against the first key, username.
  const Case cases[] = {
      {"logout", "{}", Kind::Rejected,
       "invalid args `session_token` for command `logout`: command logout missing required key session_token"},
      {"logout", R"({"session_token":null})", Kind::Rejected,
       "invalid args `session_token` for command `logout`: invalid type: null, expected a string"},
      {"login", R"({"password":"x"})", Kind::Rejected,
       "invalid args `username` for command `login`: command login missing required key username"},
      // The first key in table order is named.
      {"change_password", R"({"session_token":"t"})", Kind::Rejected,
       "invalid args `current_password` for command `change_password`: command change_password missing required key "
       "current_password"},
      {"login", "[]", Kind::Rejected,
       "invalid args `username` for command `login`: expected a JSON object of arguments, found sequence"},
      {"LOGIN", login_args("palvex", "first-password"), Kind::NotHandled, ""},
      {"login ", login_args("palvex", "first-password"), Kind::NotHandled, ""},
      {"get_members", R"({"session_token":"t","member_id":12})", Kind::NotHandled, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    DispatchOutcome outcome = desk_.call(c.name, c.args);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.text, c.text);
  }
  // Nothing of a rejected body ran.
  EXPECT_EQ(audit_count("1"), 0);
}

TEST_F(SessionCommandsTest, ACallWithoutManagedStateIsRejected) {
  // The credentials are valid and well formed, so the rejection comes from the null pointers in
  // the context and not from argument parsing. Only the command name is looked for in the text,
  // which leaves the wording free.
  DispatchOutcome outcome =
      dispatch_command({nullptr, {}, {}, nullptr}, "login",
                       CallPayload::from_json_text(login_args("palvex", "first-password")));
  EXPECT_EQ(outcome.kind, Kind::Rejected);
  EXPECT_NE(outcome.text.find("login"), std::string::npos);
}

// Minimal well-formed arguments of every signed-in command, so each body
// reaches its session check.
std::map<std::string, json> signed_in_calls(const std::string& token) {
  // The ids name rows that the fixture never creates and the hosts are loopback. That is enough
  // because the pending-password gate refuses these calls before such values count. Arguments must
  // still have the right keys and types, or the call is rejected before its session check.
  return {
      {"logout", {{"session_token", token}}},
      {"current_session", {{"session_token", token}}},
      {"session_touch", {{"session_token", token}}},
      {"change_password",
       {{"session_token", token}, {"current_password", "first-password"}, {"new_password", "second-password"}}},
      {"list_audit", {{"session_token", token}}},
      {"get_settings", {{"session_token", token}}},
      {"save_settings", {{"session_token", token}, {"settings", {{"palvex_base_url", ""}, {"palvex_sync_interval_secs", 60},
                                                                  {"cloud_api_url", ""}, {"installation_uuid", ""},
                                                                  {"installation_name", "Desk"},
                                                                  {"duplicate_window_secs", 2},
                                                                  {"attendance_mode", "toggle"},
                                                                  {"auto_lock_minutes", 15},
                                                                  {"minimize_to_tray", true},
                                                                  {"launch_at_startup", false},
                                                                  {"setup_completed", true},
                                                                  {"setup_skipped", false}}}}},
      {"test_palvex_connection", {{"session_token", token}, {"base_url", "http://127.0.0.1:9"}, {"token", "t"}}},
      {"test_cloud_connection", {{"session_token", token}, {"api_url", "http://127.0.0.1:9"}, {"token", "t"}}},
      {"get_sync_status", {{"session_token", token}}},
      {"sync_now", {{"session_token", token}}},
      {"retry_now", {{"session_token", token}}},
      {"list_sync_queue", {{"session_token", token}}},
      {"get_dashboard", {{"session_token", token}}},
      {"hourly_occupancy", {{"session_token", token}, {"query", json::object()}}},
      {"list_members", {{"session_token", token}, {"search", ""}, {"filter", ""}}},
      {"get_member", {{"session_token", token}, {"member_id", 1}}},
      {"member_day_history", {{"session_token", token}, {"query", {{"member_id", 1}}}}},
      {"refresh_member_from_palvex", {{"session_token", token}, {"member_id", 1}}},
      {"sync_member_to_device", {{"session_token", token}, {"member_id", 1}, {"device_id", 1}}},
      {"apply_member_access", {{"session_token", token}, {"member_id", 1}, {"device_id", 1}, {"enable", true}}},
      {"list_attendance", {{"session_token", token}, {"query", json::object()}}},
      {"delete_attendance", {{"session_token", token}, {"attendance_id", 1}}},
      {"list_device_events", {{"session_token", token}, {"query", json::object()}}},
      {"list_devices", {{"session_token", token}}},
      {"save_device", {{"session_token", token}, {"device", {{"name", "Door"}, {"ip_address", "127.0.0.1"},
                                                              {"protocol", "http"}, {"http_port", 80},
                                                              {"https_port", 443}, {"username", "admin"},
                                                              {"password", "pw"}}}}},
      {"delete_device", {{"session_token", token}, {"device_id", 1}}},
      {"test_device_connection", {{"session_token", token}, {"device", {{"protocol", "http"},
                                                                        {"ip_address", "127.0.0.1"},
                                                                        {"http_port", 9}, {"https_port", 443},
                                                                        {"username", "admin"}}}}},
      {"fetch_device_info", {{"session_token", token}, {"device_id", 1}}},
      {"update_device_address", {{"session_token", token}, {"device_id", 1}, {"ip_address", "127.0.0.1"},
                                 {"http_port", 9}, {"https_port", 443}, {"protocol", "http"}}},
      {"probe_device", {{"session_token", token}, {"device_id", 1}}},
      {"sync_device_members", {{"session_token", token}, {"device_id", 1}}},
      {"lookup_device_person", {{"session_token", token}, {"device_id", 1}, {"employee_no", "7"}}},
      {"pull_device_events", {{"session_token", token}, {"device_id", 1}}},
      {"control_device_door", {{"session_token", token}, {"device_id", 1}, {"action", "open"}}},
      {"sync_device_time", {{"session_token", token}, {"device_id", 1}}},
      {"create_wellness_api_key", {{"session_token", token}, {"name", "Partner"}}},
      {"list_wellness_api_keys", {{"session_token", token}}},
  };
}

TEST_F(SessionCommandsTest, PendingPasswordChangeGateCoversEveryCommand) {
  // These four must keep working while the change is pending: the user has to be able to change
  // the password, look at or keep alive the session, and leave.
  const std::set<std::string> allowed = {"change_password", "current_session", "session_touch", "logout"};
  std::vector<std::string> names = command_names();
  // The four commands without a session have no gate to pass.
  const std::set<std::string> sessionless = {"login", "open_local_network_settings", "save_csv_file",
                                             "save_text_file"};
  for (const std::string& name : names) {
    if (sessionless.count(name)) continue;
    SCOPED_TRACE(name);
    // A new token is needed for each command, since logout ends the session it is called with.
    std::string token = desk_.sign_in("palvex", "first-password");
    auto calls = signed_in_calls(token);
    // A newly added command fails here until it gets an entry in signed_in_calls or is listed as
    // sessionless. The assertion also stops calls[name] from inserting a null entry for an unknown
    // name.
    ASSERT_EQ(calls.count(name), 1u) << "no test call for " << name;
    ordered_json reply = desk_.envelope(name, calls[name].dump());
    if (allowed.count(name)) {
      EXPECT_EQ(reply["ok"], true) << reply.dump();
      // A successful change clears the flag and replaces the password. Both are put back,
      // otherwise the next sign_in with "first-password" would fail and later commands would no
      // longer meet the gate.
      if (name == "change_password") desk_.exec("UPDATE app_users SET must_change_password = 1, password_hash = '" +
                                                fakes::quick_password_hash("first-password") + "'");
    } else {
      EXPECT_EQ(reply["ok"], false);
      EXPECT_EQ(reply["message"], auth::kChangePasswordFirstText);
    }
  }
}

// Logout writes its audit row and removes the session together: the second call with the same
// token is told the session has ended, and a failing audit leaves the token usable.
TEST_F(SessionCommandsTest, LogoutAuditsAndEndsTheSessionOnce) {
  std::string token = desk_.sign_in("palvex", "first-password");
  json args = {{"session_token", token}};
  EXPECT_EQ(desk_.envelope("logout", args.dump()).dump(), R"({"ok":true,"data":true,"message":null,"detail":null})");
  EXPECT_EQ(audit_count("action = 'logout' AND entity_id = '" + std::to_string(admin_) + "'"), 1);
  EXPECT_EQ(desk_.envelope("logout", args.dump())["message"], auth::kSessionEndedText);

  // A failed audit keeps the session.
  token = desk_.sign_in("palvex", "first-password");
  // The table is dropped after signing in, because the login command needs it as well.
  desk_.exec("DROP TABLE audit_logs");
  EXPECT_EQ(desk_.envelope("logout", json{{"session_token", token}}.dump())["ok"], false);
  EXPECT_EQ(desk_.state()->sessions.lock()->count(token), 1u);
}

// Adds two sessions of the same account: token_ makes the change, and other_ shows what the change
// does to a session that did not make it.
class ChangePasswordTest : public SessionCommandsTest {
 protected:
  void SetUp() override {
    // The base SetUp must run first, as it creates the user that both sign-ins use.
    SessionCommandsTest::SetUp();
    token_ = desk_.sign_in("palvex", "first-password");
    other_ = desk_.sign_in("palvex", "first-password");
  }
  ordered_json change(const std::string& current, const std::string& next) {
    return desk_.envelope("change_password",
                          json{{"session_token", token_}, {"current_password", current}, {"new_password", next}}.dump());
  }
  // Reads the hash back from the database, so a test sees what was really stored and not what the
  // reply claims.
  bool stored_password_is(const std::string& password) {
    return auth::verify_password(desk_.query_text("SELECT password_hash FROM app_users WHERE id = " +
                                                  std::to_string(admin_)),
                                 password);
  }
  // A successful change deletes this file and a failed one leaves it, so tests create it first and
  // then look for it.
  std::filesystem::path one_time_file() const { return desk_.data_dir() / "initial-admin-password"; }

  std::string token_;
  std::string other_;
};

TEST_F(ChangePasswordTest, RulesComeInOrderBeforeAnyChange) {
  struct Case {
    std::string current;
    std::string next;
    std::string message;
  };
  // The first row breaks two rules at once, a short new password and a wrong current one, and gets
  // the length message; this is what fixes the order. The other rows break one rule each.
  const Case cases[] = {
      // Length first: even with a wrong current password.
      {"wrong", "seven77", "Use at least 8 characters for the new password."},
      {"first-password", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4",
       "Use at least 8 characters for the new password."},  // 7 characters in 14 bytes
      {"first-password", "first-password", "Choose a password that is different from the current one."},
      {"wrong-password", "second-password", "The current password is incorrect."},
      {"first-password ", "second-password", "The current password is incorrect."},  // not trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    ordered_json reply = change(c.current, c.next);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["message"], c.message);
  }
  EXPECT_TRUE(stored_password_is("first-password"));
  // Unlike a failed login, a refused change leaves no audit row of its own action.
  EXPECT_EQ(audit_count("action = 'password_change'"), 0);
}

TEST_F(ChangePasswordTest, EightMultibyteCharactersAreEnoughAndClearThePendingFlag) {
  // Six characters take 2 bytes and two take 3, so 18 bytes make 8 characters, exactly the
  // minimum. Together with the 14-byte password refused above, this shows that characters are
  // counted and not bytes.
  const std::string next = "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xE2\x82\xAC\xE2\x82\xAC\xC3\xA4\xC3\xB6";  // 8 characters
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // command runs.
  std::ofstream(one_time_file()) << "generated-once\n";
  ordered_json reply = change("first-password", next);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["must_change_password"], false);
  // The session is updated in place: the client keeps its token and need not sign in again.
  EXPECT_EQ(reply["data"]["token"], token_);
  EXPECT_TRUE(stored_password_is(next));
  EXPECT_EQ(desk_.query_text("SELECT must_change_password FROM app_users"), "0");
  EXPECT_EQ(audit_count("action = 'password_change' AND entity_id = '" + std::to_string(admin_) + "'"), 1);
  EXPECT_FALSE(std::filesystem::exists(one_time_file()));
  // This session is no longer refused; another session of the account keeps
  // the flag it signed in with.
  EXPECT_EQ(desk_.envelope("list_audit", json{{"session_token", token_}}.dump())["ok"], true);
  EXPECT_EQ(desk_.envelope("list_audit", json{{"session_token", other_}}.dump())["message"],
            auth::kChangePasswordFirstText);
  // The new password signs in; the old one does not.
  EXPECT_FALSE(desk_.sign_in("palvex", next).empty());
  // An empty token is how sign_in reports a refused login.
  EXPECT_TRUE(desk_.sign_in("palvex", "first-password").empty());
}

// The stored password, the pending flag, the one-time file and the session must all stay unchanged
// when the audit row cannot be written.
TEST_F(ChangePasswordTest, AFailedAuditLeavesThePasswordAsItWas) {
  std::ofstream(one_time_file()) << "generated-once\n";
  // The audit insert fails while the UPDATE of app_users would succeed.
  desk_.exec(
      "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_logs BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  // In SQLite, RAISE(ABORT) undoes the failing insert but keeps earlier statements of an open
  // transaction. If the command has already updated app_users, it must therefore roll that back
  // itself.
  ordered_json reply = change("first-password", "second-password");
  EXPECT_EQ(reply["ok"], false);
  // The trigger's own text reaches the detail field, which proves that the call failed at the
  // audit insert and not at an earlier rule.
  EXPECT_NE(reply["detail"].get<std::string>().find("audit refused"), std::string::npos);
  EXPECT_TRUE(stored_password_is("first-password"));
  EXPECT_EQ(desk_.query_text("SELECT must_change_password FROM app_users"), "1");
  EXPECT_TRUE(std::filesystem::exists(one_time_file()));
  // Checks the in-memory session as well as the row: the token still works, and its flag must not
  // be cleared before the database work has succeeded.
  EXPECT_EQ(desk_.envelope("current_session", json{{"session_token", token_}}.dump())["data"]["must_change_password"],
            true);
}

}  // namespace
}  // namespace palvex::commands

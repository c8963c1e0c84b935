// Whole flows through the command harness against the fake member service
// and the fake cloud: sign in, change the first password, save settings,
// sync now, then read the sync queue.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_member_service.h"
#include "fakes/fake_terminal.h"
#include "fakes/fake_terminal_events.h"
#include "fakes/fake_terminal_persons.h"
#include "secure_storage/key_store.h"
#include "secure_storage/sealed_secret.h"
#include "support/test_support.h"

namespace palvex {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Runs the desk as a separate process while the fakes listen inside the test. run() feeds a script
// of calls to the harness and returns the replies in the same order, so tests find each reply by
// its index. The data folder outlasts each process: a first run creates the database and key, then
// the helpers add rows directly, and a later run works on them. A script that needs a session
// starts with its own login, and "$token" stands for the session that login opened.
class HarnessFlowTest : public ::testing::Test {
 protected:
  // The harness is a child process and inherits these values, so they must be set before run().
  // They give a known first password, keep configuration inside the temporary folder and make the
  // runs independent of the user's session bus. Setting them before each test also undoes the
  // unsetenv in the test of the generated password.
  void SetUp() override {
    ::setenv("PALVEX_INITIAL_ADMIN_PASSWORD", "installer-secret-1", 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // Runs the harness over the data folder with these calls; one parsed
  // output line per call.
  std::vector<ordered_json> run(const std::vector<json>& calls) {
    // popen connects only one direction, and that is used for the output, so the calls go in
    // through a redirected file.
    const std::filesystem::path script = dir_.path() / "script.jsonl";
    {
      // The enclosing block closes the stream before the harness starts. Without that, part of the
      // script could still sit in the buffer and the harness would see too few calls.
      std::ofstream out(script);
      for (const json& call : calls) out << call.dump() << "\n";
    }
    // The error stream is discarded, so only reply lines reach the parser.
    const std::string command = std::string(PALVEX_TEST_BINARY_DIR) + "/tests/palvex-fake-command-harness --data-dir '" +
                                data_dir().string() + "' < '" + script.string() + "' 2>/dev/null";
    std::vector<ordered_json> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    // EXPECT_NE does not stop the function, and an ASSERT cannot be used in one that returns a
    // value, so the null pipe is handled by hand.
    if (!pipe) return lines;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    // Waits for the harness to end, so the process is gone before a test opens its database or
    // starts the next run. A nonzero exit fails the test and prints the output collected so far.
    EXPECT_EQ(::pclose(pipe), 0) << text;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // A last line without a newline still counts. start then moves past the end of the text,
      // which ends the loop.
      if (end == std::string::npos) end = text.size();
      // With exceptions turned off, a line that is not JSON becomes a discarded value. It keeps
      // its place in the list, so the indexes of the other replies stay right.
      lines.push_back(ordered_json::parse(text.substr(start, end - start), nullptr, false));
      start = end + 1;
    }
    return lines;
  }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }

  // Needs a harness run beforehand, since the insert relies on the desk's tables. A failed ASSERT
  // leaves only this helper, not the calling test.
  void add_terminal(const std::string& name) {
    auto conn = db::Connection::open(data_dir() / "palvex-system.db");
    ASSERT_TRUE(conn.ok());
    // Port 9 on loopback: nothing answers, so every push fails and stays open.
    ASSERT_TRUE(conn->execute("INSERT INTO devices(device_uuid, name, ip_address, http_port, username, is_active, "
                              "created_at, updated_at) VALUES ('d-1', ?1, '127.0.0.1', 9, 'admin', 1, 'x', 'x')",
                              name)
                    .ok());
  }

  // Runs a statement on the desk's database between harness runs.
  void execute(const std::string& sql) {
    // The connection closes when the helper returns, so it is not held open during the next run.
    auto conn = db::Connection::open(data_dir() / "palvex-system.db");
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec_script(sql).ok()) << sql;
  }
  // A terminal at the fake's port whose password is sealed with the desk's
  // own data key (read from its key file).
  void add_fake_terminal(const std::string& name, uint16_t port, const std::string& password) {
    // An earlier harness run must have written this key. getline drops a newline at the end of the
    // line, so the decoder gets the bare text.
    std::ifstream in(data_dir() / "secret.key");
    std::string key_text;
    std::getline(in, key_text);
    auto key = secure_storage::decode_data_key(key_text);
    ASSERT_TRUE(key);
    // Sealing with the desk's own key lets the harness open the password later and sign in to the
    // fake terminal.
    auto sealed = secure_storage::encrypt_secret(*key, password);
    ASSERT_TRUE(sealed.ok());
    auto conn = db::Connection::open(data_dir() / "palvex-system.db");
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute("INSERT INTO devices(device_uuid, name, ip_address, http_port, username, "
                              "encrypted_password, is_active, created_at, updated_at) "
                              "VALUES ('d-fake', ?1, '127.0.0.1', ?2, 'admin', ?3, 1, 'x', 'x')",
                              name, static_cast<int64_t>(port), *sealed)
                    .ok());
  }
  // Sign-in, the first password change, and the member service's address
  // and token saved.
  std::vector<json> signed_in_with_member_service(const std::string& base_url) {
    // The cloud gets the loopback port that nothing answers on and an empty token, so flows built
    // on these settings do not depend on a cloud.
    json settings = {{"palvex_base_url", base_url},       {"palvex_token", "member-token"},
                     {"palvex_sync_interval_secs", 60},   {"cloud_api_url", "http://127.0.0.1:9"},
                     {"cloud_token", ""},                 {"installation_uuid", "inst-1"},
                     {"installation_name", "Reception"},  {"duplicate_window_secs", 2},
                     {"attendance_mode", "toggle"},       {"auto_lock_minutes", 15},
                     {"minimize_to_tray", true},          {"launch_at_startup", false},
                     {"setup_completed", true},           {"setup_skipped", false}};
    // The order is fixed: after a first sign-in the desk refuses other work until the password is
    // changed, so the settings can only be saved third. Callers append their own calls, whose
    // replies therefore start at index 3.
    return {
        {{"cmd", "login"}, {"args", {{"username", "palvex"}, {"password", "installer-secret-1"}}}},
        {{"cmd", "change_password"},
         {"args",
          {{"session_token", "$token"}, {"current_password", "installer-secret-1"}, {"new_password", "desk-2026!"}}}},
        {{"cmd", "save_settings"}, {"args", {{"session_token", "$token"}, {"settings", settings}}}},
    };
  }

  testing::TempDir dir_;
};

TEST_F(HarnessFlowTest, AGeneratedFirstPasswordFileGoesOnceThePasswordIsChanged) {
  ::unsetenv("PALVEX_INITIAL_ADMIN_PASSWORD");
  // Only there to set up the desk. With no password in the environment, the first run generates
  // one and leaves it in the file read below; the reply itself does not matter.
  ASSERT_EQ(run({{{"cmd", "current_session"}, {"args", {{"session_token", ""}}}}}).size(), 1u);
  const std::filesystem::path file = data_dir() / "initial-admin-password";
  // Must be read before the next run, because changing the password removes the file.
  std::ifstream in(file);
  std::string password;
  std::getline(in, password);
  ASSERT_GE(password.size(), 16u);

  // The name is typed in capitals on purpose: sign-in ignores case. The wrong current password
  // comes before the right one, with session_touch in between to show that a refused change does
  // not end the session.
  std::vector<ordered_json> out = run({
      {{"cmd", "login"}, {"args", {{"username", "PALVEX"}, {"password", password}}}},
      {{"cmd", "change_password"},
       {"args", {{"session_token", "$token"}, {"current_password", "wrong"}, {"new_password", "desk-2026!"}}}},
      {{"cmd", "session_touch"}, {"args", {{"session_token", "$token"}}}},
      {{"cmd", "change_password"},
       {"args", {{"session_token", "$token"}, {"current_password", password}, {"new_password", "desk-2026!"}}}},
      {{"cmd", "logout"}, {"args", {{"session_token", "$token"}}}},
      {{"cmd", "login"}, {"args", {{"username", "palvex"}, {"password", "desk-2026!"}}}},
  });
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0]["data"]["must_change_password"], true) << out[0].dump();
  EXPECT_EQ(out[1]["message"], "The current password is incorrect.");
  EXPECT_EQ(out[2].dump(), R"({"ok":true,"data":true,"message":null,"detail":null})");
  EXPECT_EQ(out[3]["data"]["must_change_password"], false) << out[3].dump();
  EXPECT_EQ(out[4]["data"], true);
  // A fresh sign-in with the new password, so the lifted demand was stored and did not just apply
  // to the first session.
  EXPECT_EQ(out[5]["data"]["must_change_password"], false) << out[5].dump();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(HarnessFlowTest, SignInSaveSettingsSyncNowThenTheQueue) {
  palvex::testing::FakeMemberService members;
  fakes::FakeCloud cloud;
  // The second member has a blank name, to see what the queue shows in its place.
  members.script_full_list(palvex::testing::MemberServiceReply::json(palvex::testing::fake_member_list(
      {palvex::testing::fake_member(1032, "Ada Lovelace"), palvex::testing::fake_member(1033, "  ")})));

  // A first run creates the desk; the terminal goes into its database.
  ASSERT_EQ(run({{{"cmd", "get_sync_status"}, {"args", {{"session_token", ""}}}}}).size(), 1u);
  // Added before the sync, so that the fetched members have a terminal to be queued for.
  add_terminal("Front door");

  // The member token has a blank in front and a newline behind, as a pasted one might. The request
  // checked below must carry it without them.
  json settings = {{"palvex_base_url", members.base_url()},
                   {"palvex_token", " member-token\n"},
                   {"palvex_sync_interval_secs", 60},
                   {"cloud_api_url", cloud.base_url()},
                   {"cloud_token", "cloud-token"},
                   {"installation_uuid", "inst-1"},
                   {"installation_name", "Reception"},
                   {"duplicate_window_secs", 2},
                   {"attendance_mode", "toggle"},
                   {"auto_lock_minutes", 15},
                   {"minimize_to_tray", true},
                   {"launch_at_startup", false},
                   {"setup_completed", true},
                   {"setup_skipped", false}};
  // get_settings comes before the password change in order to be refused, and list_audit comes
  // before the logout so that the session still holds. The last call leaves out its token on
  // purpose.
  std::vector<ordered_json> out = run({
      {{"cmd", "login"}, {"args", {{"username", "palvex"}, {"password", "installer-secret-1"}}}},
      {{"cmd", "get_settings"}, {"args", {{"session_token", "$token"}}}},
      {{"cmd", "change_password"},
       {"args", {{"session_token", "$token"}, {"current_password", "installer-secret-1"}, {"new_password", "desk-2026!"}}}},
      {{"cmd", "save_settings"}, {"args", {{"session_token", "$token"}, {"settings", settings}}}},
      {{"cmd", "sync_now"}, {"args", {{"session_token", "$token"}}}},
      {{"cmd", "list_sync_queue"}, {"args", {{"session_token", "$token"}}}},
      {{"cmd", "list_audit"}, {"args", {{"session_token", "$token"}}}},
      {{"cmd", "logout"}, {"args", json::object()}},
  });
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0]["data"]["must_change_password"], true) << out[0].dump();
  EXPECT_EQ(out[1]["message"], "Change your password before you continue.");
  EXPECT_EQ(out[2]["data"]["must_change_password"], false) << out[2].dump();
  // The reply confirms the token with a flag, so the test learns that it was stored without
  // reading it back.
  EXPECT_EQ(out[3]["data"]["palvex_token_set"], true) << out[3].dump();
  EXPECT_EQ(out[4]["data"]["palvex_api"], "online") << out[4].dump();
  EXPECT_EQ(out[4]["data"]["internet"], "online") << out[4].dump();
  ASSERT_FALSE(members.requests().empty());
  // The last request is the one that matters: it shows the token that was saved, with its
  // surrounding blanks gone.
  EXPECT_EQ(members.requests().back().authorization, "Bearer member-token");

  const ordered_json& queue = out[5]["data"];
  ASSERT_TRUE(queue.is_array()) << out[5].dump();
  std::vector<std::string> summaries;
  for (const ordered_json& row : queue) summaries.push_back(row["summary"]);
  // Two members and one terminal give two rows, still open because nothing answers at the
  // terminal. The later member comes first, and the blank name is replaced by the member's number.
  EXPECT_EQ(summaries, (std::vector<std::string>{"Member #1033 \u2192 Front door", "Ada Lovelace \u2192 Front door"}));

  std::vector<std::string> actions;
  for (const ordered_json& row : out[6]["data"]) actions.push_back(row["action"]);
  // The newest entry comes first. The refused get_settings has left no entry.
  EXPECT_EQ(actions, (std::vector<std::string>{"manual_member_sync", "settings_change", "password_change", "login"}));
  // A call without its required key is not run at all, so the line holds "rejected" instead of the
  // ok/data reply.
  EXPECT_EQ(out[7]["rejected"],
            "invalid args `session_token` for command `logout`: command logout missing required key session_token");
}

TEST_F(HarnessFlowTest, RefreshAMemberFromTheServiceAndSeeItQueued) {
  palvex::testing::FakeMemberService members;
  // This reply wraps the member in "data" while the next one holds it bare. The number 1099
  // reported below shows that the bare form is read as well.
  members.script_member(1032, palvex::testing::MemberServiceReply::json(
                                  {{"data", palvex::testing::fake_member(1032, "Ada Byron")}}));
  // A reply about someone else must not overwrite or queue that member.
  members.script_member(1033, palvex::testing::MemberServiceReply::json(palvex::testing::fake_member(1099, "Intruder")));
  ASSERT_EQ(run({{{"cmd", "get_sync_status"}, {"args", {{"session_token", ""}}}}}).size(), 1u);
  add_terminal("Front door");
  // In a new table these rows get the local ids 1 and 2. The commands take the local id, while the
  // service is asked by palvex_user_id, so member_id 1 leads to members/1032.
  execute("INSERT INTO members(palvex_user_id, name, access_allowed, created_at, updated_at) VALUES "
          "(1032, 'Ada Lovelace', 1, 'x', 'x'), (1033, 'Bea', 1, 'x', 'x')");

  std::vector<json> calls = signed_in_with_member_service(members.base_url());
  calls.push_back({{"cmd", "refresh_member_from_palvex"}, {"args", {{"session_token", "$token"}, {"member_id", 1}}}});
  // Listed between the two refreshes, so the queue shows the effect of the first one alone.
  calls.push_back({{"cmd", "list_sync_queue"}, {"args", {{"session_token", "$token"}}}});
  calls.push_back({{"cmd", "refresh_member_from_palvex"}, {"args", {{"session_token", "$token"}, {"member_id", 2}}}});
  calls.push_back({{"cmd", "list_members"}, {"args", {{"session_token", "$token"}, {"search", ""}, {"filter", ""}}}});
  // No member has this id, so the call fails in the local database.
  calls.push_back({{"cmd", "refresh_member_from_palvex"}, {"args", {{"session_token", "$token"}, {"member_id", 9}}}});
  std::vector<ordered_json> out = run(calls);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[2]["ok"], true) << out[2].dump();
  const ordered_json& refreshed = out[3]["data"];
  EXPECT_EQ(refreshed["name"], "Ada Byron") << out[3].dump();
  EXPECT_EQ(refreshed["plan_name"], "Standard");
  EXPECT_EQ(refreshed["devices"][0]["device_name"], "Front door");
  // The refresh only queues the work. The terminal has not taken the member yet, so the status
  // must not claim it has.
  EXPECT_EQ(refreshed["devices"][0]["sync_status"], "not_synced");
  ASSERT_EQ(out[4]["data"].size(), 1u) << out[4].dump();
  EXPECT_EQ(out[4]["data"][0]["summary"], "Ada Byron \u2192 Front door");
  // The part after the colon is the service's number for the member, not the local id 1.
  EXPECT_EQ(out[4]["data"][0]["entity_id"], "1:1032");
  EXPECT_EQ(out[5]["message"], "Palvex did not return that member.") << out[5].dump();
  EXPECT_EQ(out[5]["detail"], "asked for member 1033, the reply holds member 1099");
  std::vector<std::string> names;
  for (const ordered_json& member : out[6]["data"]) names.push_back(member["name"]);
  // Bea keeps her name and no Intruder appears, so the reply about 1099 changed nothing. The name
  // from the first refresh was stored.
  EXPECT_EQ(names, (std::vector<std::string>{"Ada Byron", "Bea"}));
  EXPECT_EQ(out[7]["message"], "The local database could not complete that request.");
  // An ASSERT, because indexing into a shorter list below would be undefined.
  ASSERT_GE(members.requests().size(), 2u);
  EXPECT_EQ(members.requests()[0].path, "members/1032");
  EXPECT_EQ(members.requests()[0].authorization, "Bearer member-token");
}

TEST_F(HarnessFlowTest, PushAMemberToTheFakeTerminalAndRefuseAContradictingSwitch) {
  palvex::testing::FakeTerminal terminal;
  // Works on the terminal it is given, so it is declared after it and destroyed before it.
  palvex::testing::FakePersonStore persons(terminal);
  ASSERT_EQ(run({{{"cmd", "get_sync_status"}, {"args", {{"session_token", ""}}}}}).size(), 1u);
  // Unlike add_terminal, this stores a sealed password, because the push has to sign in at a
  // terminal that answers.
  add_fake_terminal("Front door", terminal.port(), terminal.auth().password);
  // The member is active with access allowed, so switching access off contradicts the service and
  // switching it on agrees with it.
  execute("INSERT INTO members(palvex_user_id, name, account_status, access_allowed, created_at, updated_at) "
          "VALUES (1032, 'Ada Lovelace', 'active', 1, 'x', 'x')");

  // These flows need no reply from the member service, so its address is one where nothing
  // answers.
  std::vector<json> calls = signed_in_with_member_service("http://127.0.0.1:9");
  calls.push_back({{"cmd", "apply_member_access"},
                   {"args", {{"session_token", "$token"}, {"member_id", 1}, {"device_id", 1}, {"enable", false}}}});
  calls.push_back({{"cmd", "sync_member_to_device"},
                   {"args", {{"session_token", "$token"}, {"member_id", 1}, {"device_id", 1}}}});
  calls.push_back({{"cmd", "apply_member_access"},
                   {"args", {{"session_token", "$token"}, {"member_id", 1}, {"device_id", 1}, {"enable", true}}}});
  calls.push_back({{"cmd", "list_audit"}, {"args", {{"session_token", "$token"}}}});
  std::vector<ordered_json> out;
  {
    // Nothing may reach the terminal for the refused switch: count what
    // arrives before the push.
    std::vector<json> refused(calls.begin(), calls.begin() + 4);
    // The first four calls are the three from the sign-in helper and the refused switch, whose
    // reply is therefore out[3].
    out = run(refused);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[3]["message"],
              "Palvex decides access for this member. Refresh the member if the membership changed.");
    // Not even a sign-in or a read arrived, so the refusal was decided on the desk alone.
    EXPECT_TRUE(terminal.requests().empty());
  }
  // Seven calls shrink to four: login, push, enable and audit. Their replies are out[0] to out[3].
  calls.erase(calls.begin() + 1, calls.begin() + 4);  // signed in already; keep the sign-in only
  // The earlier run has already changed the password, so the sign-in must use the new one.
  calls[0] = {{"cmd", "login"}, {"args", {{"username", "palvex"}, {"password", "desk-2026!"}}}};
  out = run(calls);
  ASSERT_EQ(out.size(), 4u);
  const ordered_json& pushed = out[1]["data"];
  ASSERT_TRUE(pushed.is_object()) << out[1].dump();
  EXPECT_EQ(pushed["devices"][0]["sync_status"], "synced");
  EXPECT_EQ(pushed["devices"][0]["access_enabled"], true);
  // The terminal knows the member by the service's number, not by the local id 1.
  ASSERT_TRUE(persons.record("1032")) << "the person record reached the terminal";
  EXPECT_EQ(out[2]["ok"], true) << out[2].dump();
  std::vector<std::string> actions;
  for (const ordered_json& row : out[3]["data"]) actions.push_back(row["action"]);
  // The first run has left older entries as well, so only the two newest are compared, and the
  // size is checked before indexing.
  ASSERT_GE(actions.size(), 2u);
  EXPECT_EQ(actions[0], "manual_access_enable");
  EXPECT_EQ(actions[1], "manual_member_sync");
}

// An installer's and the desk staff's work on terminals, through the
// harness against fake terminals: add, test, probe, door, clock, members,
// person lookup, missed events, a moved terminal, a mismatch, removal.
TEST_F(HarnessFlowTest, TerminalsFromAddingToRemoval) {
  using palvex::testing::FakeReply;
  using palvex::testing::FakeRequest;
  palvex::testing::FakeTerminal terminal;
  // A second fake on its own port, which takes the place of the first when the terminal is moved.
  // It has no person store and no event log attached.
  palvex::testing::FakeTerminal moved;
  palvex::testing::FakePersonStore persons(terminal);
  palvex::testing::FakeAcsEventLog events(terminal);
  const std::string door_path = "/ISAPI/AccessControl/RemoteControl/door/1";
  // Both fakes accept door commands, because the door is worked before the move and again after
  // it.
  for (auto* fake : {&terminal, &moved})
    fake->on("PUT", door_path, [](const FakeRequest&) { return FakeReply::status_code(1); });
  // Three scans of member 1032; the event pull later must report that it fetched 3.
  events.add_scans(1, 3, "1032");

  // args is a copy, so the caller's object stays as it was. For a call with {} it starts as null,
  // and assigning the key turns it into an object.
  auto with_token = [](json args) {
    args["session_token"] = "$token";
    return args;
  };
  auto device = [](const std::string& name, int64_t port) {
    return json{{"name", name}, {"ip_address", "127.0.0.1"}, {"protocol", "http"}, {"http_port", port},
                {"https_port", 443}, {"username", "admin"}, {"password", "Terminal-Pass1"}};
  };
  const json sign_in = {{"cmd", "login"}, {"args", {{"username", "palvex"}, {"password", "desk-2026!"}}}};

  // Creates the desk and gets past the first password change. It is a run of its own because the
  // members below need a database to go into.
  std::vector<ordered_json> out = run({
      {{"cmd", "login"}, {"args", {{"username", "palvex"}, {"password", "installer-secret-1"}}}},
      {{"cmd", "change_password"},
       {"args", with_token({{"current_password", "installer-secret-1"}, {"new_password", "desk-2026!"}})}},
  });
  ASSERT_EQ(out.size(), 2u);
  {
    // The block closes the connection before the harness opens the same database. The members are
    // inserted directly, since this flow saves no settings for the member service.
    auto conn = db::Connection::open(data_dir() / "palvex-system.db");
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec_script("INSERT INTO members(palvex_user_id, name, access_allowed, created_at, updated_at) "
                                  "VALUES (1032, 'Ada Lovelace', 1, 'x', 'x'), (1033, 'Alan Turing', 1, 'x', 'x')")
                    .ok());
  }

  // The order carries the test. The two saves give the ids 1 and 2 that later calls use, the
  // connection test fills in the serial number that the probe compares, and the member push puts
  // 1032 on the terminal before the lookup asks for it. The sign-in takes index 0, so the first
  // save is out[1].
  out = run({
      sign_in,
      {{"cmd", "save_device"}, {"args", with_token({{"device", device("Front door", terminal.port())}})}},
      {{"cmd", "save_device"},
       {"args", with_token({{"device", device("Back door", palvex::testing::unused_loopback_port())}})}},
      {{"cmd", "test_device_connection"},
       {"args", with_token({{"device", {{"protocol", "http"}, {"ip_address", "127.0.0.1"},
                                        {"http_port", terminal.port()}, {"https_port", 443},
                                        {"username", "admin"}, {"device_id", 1}}}})}},
      {{"cmd", "probe_device"}, {"args", with_token({{"device_id", 1}})}},
      {{"cmd", "control_device_door"}, {"args", with_token({{"device_id", 1}, {"action", "open"}})}},
      {{"cmd", "control_device_door"}, {"args", with_token({{"device_id", 1}, {"action", "close"}})}},
      {{"cmd", "sync_device_time"}, {"args", with_token({{"device_id", 1}})}},
      {{"cmd", "sync_device_members"}, {"args", with_token({{"device_id", 1}})}},
      {{"cmd", "lookup_device_person"}, {"args", with_token({{"device_id", 1}, {"employee_no", "1032"}})}},
      {{"cmd", "sync_device_members"}, {"args", with_token({{"device_id", 2}})}},
      {{"cmd", "pull_device_events"}, {"args", with_token({{"device_id", 1}})}},
  });
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(out[1]["data"]["id"], 1) << out[1].dump();
  EXPECT_EQ(out[1]["data"]["connection_status"], "unknown");
  EXPECT_EQ(out[2]["data"]["id"], 2) << out[2].dump();
  // The form carried a device_id and no password, so the stored one opened the terminal.
  EXPECT_EQ(out[3]["data"]["serial_number"], "DS-K1T341AMF20230101AAWRF00000001") << out[3].dump();
  EXPECT_EQ(out[4]["data"]["connection_status"], "online") << out[4].dump();
  EXPECT_EQ(out[5]["data"], "Door opened.") << out[5].dump();
  EXPECT_EQ(out[6]["data"], "Door closed.") << out[6].dump();
  EXPECT_EQ(out[7]["data"], "Device time updated to this computer's clock.") << out[7].dump();
  EXPECT_EQ(out[8]["data"], (ordered_json{{"synced", 2}, {"failed", 0}})) << out[8].dump();
  EXPECT_EQ(out[9]["data"]["found"], true) << out[9].dump();
  EXPECT_EQ(out[9]["data"]["name"].is_string(), true);
  // The terminal that is gone: one contact, then every member failed.
  EXPECT_EQ(out[10]["data"], (ordered_json{{"synced", 0}, {"failed", 2}})) << out[10].dump();
  EXPECT_EQ(out[11]["data"]["fetched"], 3) << out[11].dump();
  EXPECT_EQ(terminal.requests_to("PUT", "/ISAPI/System/time").empty(), false);
  {
    auto conn = db::Connection::open(data_dir() / "palvex-system.db");
    ASSERT_TRUE(conn.ok());
    // Both members were counted as failed, yet only one has a row for this terminal: after the
    // first contact failed, the other was not tried.
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM device_members WHERE device_id = 2").value_or(-1), 1);
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM device_members WHERE device_id = 1 AND sync_status = 'synced'")
                  .value_or(-1),
              2);
  }

  // The terminal at the saved address is not the saved one any more.
  terminal.on("GET", "/ISAPI/System/deviceInfo", [](const FakeRequest&) {
    // The model stays that of the saved terminal, so the serial number alone has to give the
    // difference away.
    return FakeReply::xml(
        "<DeviceInfo version=\"2.0\" xmlns=\"http://www.isapi.org/ver20/XMLSchema\"><model>DS-K1T341AMF</model>"
        "<serialNumber>OTHER-SERIAL</serialNumber></DeviceInfo>");
  });
  // The probe at the old address must fail first. The second fake still reports the built-in
  // serial number, which is the saved one, so it passes as the same unit at a new address and the
  // move succeeds.
  out = run({
      sign_in,
      {{"cmd", "probe_device"}, {"args", with_token({{"device_id", 1}})}},
      {{"cmd", "update_device_address"},
       {"args", with_token({{"device_id", 1}, {"ip_address", "127.0.0.1"}, {"http_port", moved.port()},
                            {"https_port", 443}, {"protocol", "http"}})}},
      {{"cmd", "control_device_door"}, {"args", with_token({{"device_id", 1}, {"action", "always_open"}})}},
      {{"cmd", "delete_device"}, {"args", with_token({{"device_id", 1}})}},
      {{"cmd", "list_devices"}, {"args", with_token({})}},
      {{"cmd", "list_audit"}, {"args", with_token({})}},
  });
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[1]["message"], "The device at this address does not match the saved serial number.");
  // The saved number comes from the previous run, so it outlived the process that read it.
  EXPECT_EQ(out[1]["detail"], "saved DS-K1T341AMF20230101AAWRF00000001, found OTHER-SERIAL");
  EXPECT_EQ(out[2]["data"]["ip_address"], "127.0.0.1") << out[2].dump();
  // always_open gives the same reply as a plain open, so only the body checked below tells the two
  // apart.
  EXPECT_EQ(out[3]["data"], "Door opened.") << out[3].dump();
  // Checked first, because back() on an empty list would be undefined.
  ASSERT_EQ(moved.requests_to("PUT", door_path).empty(), false);
  EXPECT_NE(moved.requests_to("PUT", door_path).back().body.find("<cmd>alwaysOpen</cmd>"), std::string::npos);
  EXPECT_EQ(out[4]["data"], "Device removed.") << out[4].dump();
  ASSERT_EQ(out[5]["data"].size(), 1u) << out[5].dump();
  // The removed terminal is gone from the list while the other keeps its row.
  EXPECT_EQ(out[5]["data"][0]["name"], "Back door");
  std::vector<std::string> actions;
  for (const ordered_json& row : out[6]["data"]) actions.push_back(row["action"]);
  // Newest first, across the three runs, each with its own login. The connection test, the probes,
  // the clock, the person lookup and the event pull leave no entry, and always_open is logged as
  // door_opened. The two manual_member_sync entries show that the push to the unreachable terminal
  // is audited as well.
  EXPECT_EQ(actions, (std::vector<std::string>{"device_removed", "door_opened", "device_ip_changed", "login",
                                               "manual_member_sync", "manual_member_sync", "door_closed",
                                               "door_opened", "device_added", "device_added", "login",
                                               "password_change", "login"}));
}

}  // namespace
}  // namespace palvex

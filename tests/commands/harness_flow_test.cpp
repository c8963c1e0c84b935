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
#include "support/test_support.h"

namespace palvex {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class HarnessFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PALVEX_INITIAL_ADMIN_PASSWORD", "installer-secret-1", 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // Runs the harness over the data folder with these calls; one parsed
  // output line per call.
  std::vector<ordered_json> run(const std::vector<json>& calls) {
    const std::filesystem::path script = dir_.path() / "script.jsonl";
    {
      std::ofstream out(script);
      for (const json& call : calls) out << call.dump() << "\n";
    }
    const std::string command = std::string(PALVEX_TEST_BINARY_DIR) + "/tests/palvex-fake-command-harness --data-dir '" +
                                data_dir().string() + "' < '" + script.string() + "' 2>/dev/null";
    std::vector<ordered_json> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (!pipe) return lines;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << text;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(ordered_json::parse(text.substr(start, end - start), nullptr, false));
      start = end + 1;
    }
    return lines;
  }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }

  void add_terminal(const std::string& name) {
    auto conn = db::Connection::open(data_dir() / "palvex-system.db");
    ASSERT_TRUE(conn.ok());
    // Port 9 on loopback: nothing answers, so every push fails and stays open.
    ASSERT_TRUE(conn->execute("INSERT INTO devices(device_uuid, name, ip_address, http_port, username, is_active, "
                              "created_at, updated_at) VALUES ('d-1', ?1, '127.0.0.1', 9, 'admin', 1, 'x', 'x')",
                              name)
                    .ok());
  }

  testing::TempDir dir_;
};

TEST_F(HarnessFlowTest, AGeneratedFirstPasswordFileGoesOnceThePasswordIsChanged) {
  ::unsetenv("PALVEX_INITIAL_ADMIN_PASSWORD");
  ASSERT_EQ(run({{{"cmd", "current_session"}, {"args", {{"session_token", ""}}}}}).size(), 1u);
  const std::filesystem::path file = data_dir() / "initial-admin-password";
  std::ifstream in(file);
  std::string password;
  std::getline(in, password);
  ASSERT_GE(password.size(), 16u);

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
  EXPECT_EQ(out[5]["data"]["must_change_password"], false) << out[5].dump();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(HarnessFlowTest, SignInSaveSettingsSyncNowThenTheQueue) {
  palvex::testing::FakeMemberService members;
  fakes::FakeCloud cloud;
  members.script_full_list(palvex::testing::MemberServiceReply::json(palvex::testing::fake_member_list(
      {palvex::testing::fake_member(1032, "Ada Lovelace"), palvex::testing::fake_member(1033, "  ")})));

  // A first run creates the desk; the terminal goes into its database.
  ASSERT_EQ(run({{{"cmd", "get_sync_status"}, {"args", {{"session_token", ""}}}}}).size(), 1u);
  add_terminal("Front door");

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
  EXPECT_EQ(out[3]["data"]["palvex_token_set"], true) << out[3].dump();
  EXPECT_EQ(out[4]["data"]["palvex_api"], "online") << out[4].dump();
  EXPECT_EQ(out[4]["data"]["internet"], "online") << out[4].dump();
  ASSERT_FALSE(members.requests().empty());
  EXPECT_EQ(members.requests().back().authorization, "Bearer member-token");

  const ordered_json& queue = out[5]["data"];
  ASSERT_TRUE(queue.is_array()) << out[5].dump();
  std::vector<std::string> summaries;
  for (const ordered_json& row : queue) summaries.push_back(row["summary"]);
  EXPECT_EQ(summaries, (std::vector<std::string>{"Member #1033 \u2192 Front door", "Ada Lovelace \u2192 Front door"}));

  std::vector<std::string> actions;
  for (const ordered_json& row : out[6]["data"]) actions.push_back(row["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"manual_member_sync", "settings_change", "password_change", "login"}));
  EXPECT_EQ(out[7]["rejected"],
            "invalid args `session_token` for command `logout`: command logout missing required key session_token");
}

}  // namespace
}  // namespace palvex

// A signed-in command desk with a fake terminal on loopback, and helpers to
// save terminals through the commands themselves.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "fakes/command_desk.h"
#include "fakes/fake_terminal.h"

namespace palvex::commands {

class DeviceCommandTest : public ::testing::Test {
 protected:
  DeviceCommandTest() {
    admin_ = desk_.add_user("palvex", "first-password");
    token_ = desk_.sign_in("palvex", "first-password");
  }

  // A call with the session token added to `args`.
  nlohmann::ordered_json call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    args["session_token"] = token_;
    return desk_.envelope(name, args.dump());
  }

  // The fields of a new terminal at the fake, with its credentials.
  nlohmann::json terminal_input(const std::string& name = "Front door") {
    return {{"name", name},          {"ip_address", terminal_.host()}, {"protocol", "http"},
            {"http_port", terminal_.port()}, {"https_port", 443},      {"username", terminal_.auth().username},
            {"password", terminal_.auth().password}};
  }

  // Saves a terminal and returns its id (0 when the save failed).
  int64_t save(const nlohmann::json& device) {
    nlohmann::ordered_json reply = call("save_device", {{"device", device}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["ok"] == true ? reply["data"]["id"].get<int64_t>() : 0;
  }

  int64_t audits(const std::string& action) {
    return desk_.count("SELECT COUNT(*) FROM audit_logs WHERE action = '" + action + "'");
  }

  std::string column(int64_t device_id, const std::string& name) {
    return desk_.query_text("SELECT " + name + " FROM devices WHERE id = " + std::to_string(device_id));
  }

  fakes::CommandDesk desk_;
  testing::FakeTerminal terminal_;
  int64_t admin_ = 0;
  std::string token_;
};

}  // namespace palvex::commands

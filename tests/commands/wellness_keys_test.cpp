// Partner API keys against the fake cloud: the reply fields and their
// stand-ins, the prefix that may be shown and audited, and the settings and
// offline failures.
#include "commands/wellness_keys.h"

#include <gtest/gtest.h>

#include "commands/device_fixture.h"
#include "fakes/fake_cloud.h"
#include "secure_storage/secrets_table.h"

namespace palvex::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Creating and listing share this path and differ only in the method, so replies are scripted per
// method while key_requests() returns both kinds in one list.
constexpr const char* kKeysPath = "/api/v1/wellness/keys";

// A token of more than 10 bytes gives its first 10, moved back to the start of a character if the
// cut would split one: "pvx_1" and four two-byte letters yield 9 bytes. A shorter token, or one of
// exactly 10 bytes, gives at most three characters and always fewer than it has, so "ab" gives
// "a".
TEST(TokenPrefix, NeverTheWholeTokenNorASplitCharacter) {
  struct Case {
    const char* token;
    const char* prefix;
  };
  const Case cases[] = {
      {"pvx_0123456789abcdef", "pvx_012345"},
      {"pvx_012345", "pvx"},          // exactly 10 bytes
      {"pvx_1234", "pvx"},            // 8 characters
      {"pvx_1\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "pvx_1\xc3\xa9\xc3\xa9"},  // byte 10 is inside a character
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9"},   // 8 bytes, 4 characters
      {"ab", "a"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(token_prefix(c.token), c.prefix);
  }
}

// Stores the address and token of a fake cloud before each test, so the key commands find a
// complete configuration; tests of missing settings remove the token again.
class WellnessKeysTest : public DeviceCommandTest {
 protected:
  void SetUp() override {
    desk_.set_setting("cloud_api_url", cloud_.base_url());
    auto conn = desk_.state()->db_conn.lock();
    ASSERT_TRUE(secure_storage::save_secret(*conn, desk_.state()->data_key, "cloud_token", "cloud-token").ok());
  }
  void reply_create(const json& body, int status = 200) { cloud_.set_path_reply("POST", kKeysPath, status, body.dump()); }
  void reply_list(const json& body) { cloud_.set_path_reply("GET", kKeysPath, 200, body.dump()); }
  std::vector<fakes::RecordedRequest> key_requests() { return cloud_.requests_to(kKeysPath); }

  fakes::FakeCloud cloud_;
};

// The name is trimmed before it is sent, and the full token appears in the reply to the caller.
// The audit row identifies the key by its prefix alone.
TEST_F(WellnessKeysTest, CreateReadsTheReplyAndAuditsOnlyThePrefix) {
  reply_create({{"id", 7}, {"name", "Gym app"}, {"prefix", "pvx_ab"}, {"token", "pvx_abcdef0123456789"},
                {"created_at", "2026-03-01T10:00:00Z"}});
  ordered_json reply = call("create_wellness_api_key", {{"name", "  Gym app "}});
  EXPECT_EQ(reply["data"], (ordered_json{{"id", 7},
                                         {"name", "Gym app"},
                                         {"prefix", "pvx_ab"},
                                         {"token", "pvx_abcdef0123456789"},
                                         {"created_at", "2026-03-01T10:00:00Z"}}));
  ASSERT_EQ(key_requests().size(), 1u);
  EXPECT_EQ(json::parse(key_requests()[0].body), (json{{"name", "Gym app"}}));
  EXPECT_EQ(key_requests()[0].header("Authorization"), "Bearer cloud-token");
  EXPECT_EQ(desk_.query_text("SELECT entity_id FROM audit_logs WHERE action = 'wellness_api_key_create' "
                             "AND entity_type = 'wellness_api_key'"),
            "pvx_ab");

  // Only a token: the stand-ins, and a blank name becomes the default one.
  reply_create({{"token", "pvx_0123456789abcdef"}});
  reply = call("create_wellness_api_key", {{"name", " "}});
  // With only a token in the cloud's reply, the prefix is cut from the token itself, the id
  // becomes 0 and the creation time an empty text.
  EXPECT_EQ(reply["data"], (ordered_json{{"id", 0},
                                         {"name", "Palvex Wellness"},
                                         {"prefix", "pvx_012345"},
                                         {"token", "pvx_0123456789abcdef"},
                                         {"created_at", ""}}));
  EXPECT_EQ(json::parse(key_requests()[1].body)["name"], "Palvex Wellness");
}

// A short token must not reach the audit log whole.
TEST_F(WellnessKeysTest, AShortTokenIsNeverItsOwnPrefix) {
  // The second body claims the whole token as its prefix, which must be replaced by "pvx" and not
  // passed on. In the third, an id of 2.5 and a numeric name are unusable, so the id becomes 0 and
  // the requested name is kept.
  for (const json& body : {json{{"token", "pvx_1234"}}, json{{"token", "pvx_1234"}, {"prefix", "pvx_1234"}},
                           json{{"token", "pvx_1234"}, {"id", 2.5}, {"name", 3}}}) {
    SCOPED_TRACE(body.dump());
    reply_create(body);
    ordered_json reply = call("create_wellness_api_key", {{"name", "Partner"}});
    EXPECT_EQ(reply["data"]["prefix"], "pvx");
    EXPECT_EQ(reply["data"]["id"], 0);
    EXPECT_EQ(reply["data"]["name"], "Partner");
  }
  // Searches for a part of the token in every audit row, so a leak in any form of the entity id
  // would be counted.
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM audit_logs WHERE entity_id LIKE '%1234%'"), 0);
}

// A reply without a token, or with one that is not text, is a failure even if it has an id and a
// prefix, and it leaves no audit row.
TEST_F(WellnessKeysTest, CreateFailures) {
  reply_create({{"id", 1}, {"prefix", "p"}});
  EXPECT_EQ(call("create_wellness_api_key", {{"name", "x"}})["message"], "The cloud did not return an API key.");
  reply_create({{"token", 12}});
  EXPECT_EQ(call("create_wellness_api_key", {{"name", "x"}})["message"], "The cloud did not return an API key.");
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'wellness_api_key_create'"), 0);

  // A failed audit row does not lose the key made in the cloud.
  reply_create({{"token", "pvx_0123456789abcdef"}});
  // Makes the audit write fail. It comes last because the count above still needs the table.
  desk_.exec("DROP TABLE audit_logs");
  EXPECT_EQ(call("create_wellness_api_key", {{"name", "x"}})["data"]["token"], "pvx_0123456789abcdef");
}

// An item needs a whole-number id, a name and a prefix, so 3.5 and the item without a prefix are
// dropped. Optional fields do not cost an item its place: id 5 has a numeric last_used_at, which
// becomes null, and its missing status becomes "active".
TEST_F(WellnessKeysTest, ListKeepsOnlyUsableItems) {
  reply_list({{"data",
               {{{"id", 1}, {"name", "A"}, {"prefix", "pvx_a"}, {"status", "revoked"},
                 {"last_used_at", "2026-03-01T10:00:00Z"}, {"created_at", "2026-02-01T10:00:00Z"}},
                {{"id", 3.5}, {"name", "B"}, {"prefix", "pvx_b"}},
                {{"id", 4}, {"name", "C"}},
                {{"id", 5}, {"name", "D"}, {"prefix", "pvx_d"}, {"last_used_at", 12}},
                "not an object"}}});
  ordered_json reply = call("list_wellness_api_keys");
  EXPECT_EQ(reply["data"], ordered_json::parse(R"([
      {"id":1,"name":"A","prefix":"pvx_a","status":"revoked","last_used_at":"2026-03-01T10:00:00Z",
       "created_at":"2026-02-01T10:00:00Z"},
      {"id":5,"name":"D","prefix":"pvx_d","status":"active","last_used_at":null,"created_at":""}])"));

  reply_list({{"success", true}});
  EXPECT_EQ(call("list_wellness_api_keys")["data"], ordered_json::array());
  // Here "data" is a single object and not an array, which gives an empty list and no error, just
  // like a reply without the field.
  reply_list({{"data", {{"id", 1}}}});
  EXPECT_EQ(call("list_wellness_api_keys")["data"], ordered_json::array());
}

// The checks run in a fixed order: stored settings first, then the cloud's health, then the key
// request. Each failure has its own message, so the user can tell a missing token from an
// unreachable cloud and from a refused token.
TEST_F(WellnessKeysTest, SettingsAndCloudFailuresComeBeforeAnyKeyRequest) {
  cloud_.set_fault(fakes::CloudEndpoint::Health, fakes::CloudFault::ServerError);
  EXPECT_EQ(call("list_wellness_api_keys")["message"], "The attendance cloud is offline.");
  EXPECT_EQ(call("create_wellness_api_key", {{"name", "x"}})["message"], "The attendance cloud is offline.");
  cloud_.set_fault(fakes::CloudEndpoint::Health, fakes::CloudFault::None);

  cloud_.set_path_reply("GET", kKeysPath, 401, R"({"error":"invalid token"})");
  ordered_json refused = call("list_wellness_api_keys");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["message"].get<std::string>().find("rejected"), std::string::npos) << refused.dump();

  desk_.exec("DELETE FROM secrets");
  // Counts requests to every path, not only the key path, so a health check sent without a stored
  // token would be noticed as well.
  const size_t before = cloud_.requests().size();
  EXPECT_EQ(call("list_wellness_api_keys")["message"], "Save the attendance cloud URL and token in Settings first.");
  EXPECT_EQ(call("create_wellness_api_key", {{"name", "x"}})["message"],
            "Save the attendance cloud URL and token in Settings first.");
  EXPECT_EQ(cloud_.requests().size(), before);
}

}  // namespace
}  // namespace palvex::commands

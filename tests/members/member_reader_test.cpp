// The strict reader of member-service replies: what it accepts, and every
// ambiguous or mistyped form it must refuse as a whole.
#include <gtest/gtest.h>

#include <string>

#include "sync/member_records.h"

namespace palvex::sync {
namespace {

// Parses strictly first and reads the envelope only from a parsed value. An error from either
// stage is returned unchanged, so a test sees one Result and need not know which stage refused the
// text.
Result<PalvexEnvelope> read_reply(const std::string& text) {
  auto value = parse_json_strict(text);
  if (!value.ok()) return value.error();
  return parse_member_envelope(*value);
}

// The record text is pasted in unchecked, so a case can pass an object, an array or a bare word:
// list_of("null") gives {"data":[null]}.
std::string list_of(const std::string& record) { return R"({"data":[)" + record + "]}"; }

TEST(MemberReader, ReadsEveryFieldOfARecord) {
  // The line breaks inside the raw string fall between JSON tokens, where they count as white
  // space. The nested value under unknown_key shows that an unrecognised key is skipped, whatever
  // its shape, and does not fail the record.
  auto envelope = read_reply(R"({"data":[{"palvex_user_id":1042,"sync_action":"","name":"Ana","account_status":"active",
    "profile_image":"https://img.example.test/a.png","access_allowed":true,"updated_at":"2026-03-01T08:00:00Z",
    "membership":{"membership_id":7,"membership_type":"monthly","membership_status":"active","plan_name":"Gold",
    "start_date":"2026-01-01","end_date":"2026-12-31","payment_type":"card","payment_status":"paid"},
    "unknown_key":{"ignored":[1,2]}}],"meta":{"server_time":"2026-03-01T09:00:00+01:00"}})");
  ASSERT_TRUE(envelope.ok()) << envelope.error().message;
  // Asserted because data[0] is read next, and indexing an empty vector is undefined behaviour.
  ASSERT_EQ(envelope->data.size(), 1u);
  const PalvexMember& m = envelope->data[0];
  EXPECT_EQ(m.palvex_user_id, 1042);
  EXPECT_EQ(m.name, "Ana");
  EXPECT_EQ(m.account_status, "active");
  EXPECT_EQ(m.profile_image, "https://img.example.test/a.png");
  // The field is optional, so this one comparison checks presence as well as value: an absent flag
  // is not equal to true.
  EXPECT_EQ(m.access_allowed, true);
  EXPECT_EQ(m.updated_at, "2026-03-01T08:00:00Z");
  ASSERT_TRUE(m.membership.has_value());
  EXPECT_EQ(m.membership->membership_id, 7);
  EXPECT_EQ(m.membership->plan_name, "Gold");
  EXPECT_EQ(m.membership->start_date, "2026-01-01");
  EXPECT_EQ(m.membership->end_date, "2026-12-31");
  EXPECT_EQ(m.membership->payment_status, "paid");
  ASSERT_TRUE(envelope->meta.has_value());
  // The offset stays as it was sent: the time is kept as text and is not converted to UTC.
  EXPECT_EQ(envelope->meta->server_time, "2026-03-01T09:00:00+01:00");
}

TEST(MemberReader, NullsAndAbsentFieldsTakeTheirDefaults) {
  // Status and access are given as null through their aliases, so null is covered on that path
  // too. sync_action is left out instead of being null, because a null there is refused, as the
  // sync_action_null case below shows.
  auto envelope = read_reply(list_of(R"({"palvex_user_id":5,"name":null,"status":null,"membership":null,
    "can_access":null,"updated_at":null})"));
  ASSERT_TRUE(envelope.ok()) << envelope.error().message;
  const PalvexMember& m = envelope->data[0];
  // sync_action is a plain string, so absence reads as empty text, while the other fields checked
  // here are optionals that stay unset.
  EXPECT_EQ(m.sync_action, "");
  EXPECT_FALSE(m.name.has_value());
  EXPECT_FALSE(m.account_status.has_value());
  EXPECT_FALSE(m.membership.has_value());
  EXPECT_FALSE(m.access_allowed.has_value());
  EXPECT_FALSE(envelope->meta.has_value());
}

TEST(MemberReader, ALoneAliasReadsLikeItsKey) {
  for (const char* alias : {"access_allowed", "can_access", "is_access_allowed"}) {
    // For can_access the record becomes {"palvex_user_id":1,"can_access":true,"status":"Active"}:
    // one spelling of the access key at a time, since two together are refused.
    auto envelope = read_reply(list_of(std::string(R"({"palvex_user_id":1,")") + alias + R"(":true,"status":"Active"})"));
    ASSERT_TRUE(envelope.ok()) << alias << ": " << envelope.error().message;
    EXPECT_EQ(envelope->data[0].access_allowed, true) << alias;
    // The capital letter survives: the reader does not fold the case of a status.
    EXPECT_EQ(envelope->data[0].account_status, "Active") << alias;
  }
}

TEST(MemberReader, EnvelopesWithoutMembersAreEmpty) {
  // A missing data key means no members, but a null one is an error (data_null below). For meta,
  // null and missing are both accepted.
  for (const char* text : {R"({"data":[]})", R"({"success":true})", R"({"meta":null})", R"({})"}) {
    auto envelope = read_reply(text);
    ASSERT_TRUE(envelope.ok()) << text << ": " << envelope.error().message;
    EXPECT_TRUE(envelope->data.empty()) << text;
  }
}

TEST(MemberReader, IdsAtTheEdgesOfTheSigned64BitRange) {
  // The limits themselves must pass. The id_above_int64 and id_below_int64 cases hold the
  // neighbours one step outside, so the two tests together pin the range exactly.
  auto high = read_reply(list_of(R"({"palvex_user_id":9223372036854775807})"));
  ASSERT_TRUE(high.ok()) << high.error().message;
  EXPECT_EQ(high->data[0].palvex_user_id, INT64_MAX);
  // The digits without their sign, 9223372036854775808, are one more than INT64_MAX, so this value
  // fits only when sign and digits are read together.
  auto low = read_reply(list_of(R"({"palvex_user_id":-9223372036854775808})"));
  ASSERT_TRUE(low.ok()) << low.error().message;
  EXPECT_EQ(low->data[0].palvex_user_id, INT64_MIN);
}

// One row of the table below. The text is a std::string because list_of builds it at run time,
// while the other two members point at string literals that outlive the tests.
struct RefusedCase {
  const char* name;
  std::string text;
  const char* named_in_error;  // a part of the reader's text that locates the fault
};

// The fixture adds nothing of its own; it ties the test body to the table, so each row runs and
// fails as a separate test.
class MemberReaderRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(MemberReaderRefuses, TheWholeReply) {
  const RefusedCase& c = GetParam();
  auto envelope = read_reply(c.text);
  // Asserted because error() is read from here on, which makes sense only after a refusal.
  ASSERT_FALSE(envelope.ok()) << c.name << " was accepted";
  // Looks for a fragment and not the full sentence, so the wording may change as long as the error
  // still names the key or place.
  EXPECT_NE(envelope.error().message.find(c.named_in_error), std::string::npos)
      << c.name << ": " << envelope.error().message;
  // Wrapping puts a fixed general sentence in the message and moves the reader's own text to the
  // detail, so the location of the fault is still there for diagnosis.
  AppError wrapped = member_response_error(envelope.error());
  EXPECT_EQ(wrapped.message, "The Palvex member response could not be read.");
  EXPECT_EQ(wrapped.detail, envelope.error().message);
}

// The lambda at the end turns each name into the test's suffix, so names must be unique and use
// only letters, digits and underscores. Some rows pin finer points: 12.0 is refused although its
// value is whole, a duplicate is refused even under a key that is otherwise ignored, and a wrong
// type sent as can_access is reported under access_allowed. The last row nests 100 arrays inside
// an ignored key, so the depth limit applies to skipped values as well.
INSTANTIATE_TEST_SUITE_P(
    Table, MemberReaderRefuses,
    ::testing::Values(
        // Aliases counted as one key.
        RefusedCase{"status_beside_account_status", list_of(R"({"palvex_user_id":1,"status":"a","account_status":"b"})"), "status"},
        RefusedCase{"can_access_beside_access_allowed", list_of(R"({"palvex_user_id":1,"access_allowed":true,"can_access":false})"), "can_access"},
        RefusedCase{"two_aliases_of_access", list_of(R"({"palvex_user_id":1,"can_access":true,"is_access_allowed":true})"), "is_access_allowed"},
        // Keys given twice: the plain parser would keep the last one.
        RefusedCase{"duplicate_id", list_of(R"({"palvex_user_id":1,"palvex_user_id":2})"), "duplicate key \"palvex_user_id\""},
        RefusedCase{"duplicate_access", list_of(R"({"palvex_user_id":1,"access_allowed":false,"access_allowed":true})"), "duplicate key"},
        RefusedCase{"duplicate_in_membership", list_of(R"({"palvex_user_id":1,"membership":{"plan_name":"a","plan_name":"b"}})"), "duplicate key \"plan_name\""},
        RefusedCase{"duplicate_ignored_key", list_of(R"({"palvex_user_id":1,"extra":1,"extra":2})"), "duplicate key"},
        RefusedCase{"duplicate_data", R"({"data":[],"data":[{"palvex_user_id":1}]})", "duplicate key \"data\""},
        // Positional records.
        RefusedCase{"positional_record", list_of(R"([1,"","Ana"])"), "expected an object"},
        RefusedCase{"positional_envelope", R"([[{"palvex_user_id":1}],null])", "expected an object"},
        RefusedCase{"positional_membership", list_of(R"({"palvex_user_id":1,"membership":[7,"monthly"]})"), "membership"},
        // Integers that do not fit, or are not integers.
        RefusedCase{"id_above_int64", list_of(R"({"palvex_user_id":9223372036854775808})"), "palvex_user_id"},
        RefusedCase{"id_below_int64", list_of(R"({"palvex_user_id":-9223372036854775809})"), "palvex_user_id"},
        RefusedCase{"id_huge", list_of(R"({"palvex_user_id":100000000000000000000000000000})"), "palvex_user_id"},
        RefusedCase{"id_as_text", list_of(R"({"palvex_user_id":"12"})"), "palvex_user_id"},
        RefusedCase{"id_fraction", list_of(R"({"palvex_user_id":1.5})"), "palvex_user_id"},
        RefusedCase{"id_whole_float", list_of(R"({"palvex_user_id":12.0})"), "palvex_user_id"},
        RefusedCase{"id_null", list_of(R"({"palvex_user_id":null})"), "palvex_user_id"},
        RefusedCase{"id_missing", list_of(R"({"name":"Ana"})"), "palvex_user_id"},
        RefusedCase{"membership_id_text", list_of(R"({"palvex_user_id":1,"membership":{"membership_id":"7"}})"), "membership_id"},
        // Wrong types elsewhere.
        RefusedCase{"sync_action_null", list_of(R"({"palvex_user_id":1,"sync_action":null})"), "sync_action"},
        RefusedCase{"name_number", list_of(R"({"palvex_user_id":1,"name":5})"), "name"},
        RefusedCase{"access_as_text", list_of(R"({"palvex_user_id":1,"access_allowed":"true"})"), "access_allowed"},
        RefusedCase{"access_as_number", list_of(R"({"palvex_user_id":1,"can_access":1})"), "access_allowed"},
        RefusedCase{"data_null", R"({"data":null})", "data"},
        RefusedCase{"data_object", R"({"data":{"palvex_user_id":1}})", "data"},
        RefusedCase{"meta_text", R"({"data":[],"meta":"now"})", "meta"},
        RefusedCase{"server_time_number", R"({"data":[],"meta":{"server_time":5}})", "server_time"},
        RefusedCase{"record_is_null", list_of("null"), "data[0]"},
        RefusedCase{"deep_nesting", list_of(R"({"palvex_user_id":1,"x":)" + std::string(100, '[') + std::string(100, ']') + "}"), "nesting"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST(MemberReader, ARefusalNamesTheRecordItIsIn) {
  // The first two records are good, so the index in the error must come from the third one,
  // counted from zero. The two good records are not returned either: the refusal covers the reply.
  auto envelope = read_reply(R"({"data":[{"palvex_user_id":1},{"palvex_user_id":2},{"palvex_user_id":"3"}]})");
  ASSERT_FALSE(envelope.ok());
  EXPECT_NE(envelope.error().message.find("data[2]"), std::string::npos) << envelope.error().message;
}

TEST(MemberReader, SingleMemberRecordsFollowTheSameRules) {
  // These records go through the plain parser, so this checks the record rules alone. Duplicate
  // keys cannot be tested this way, because that parser has already dropped one of them.
  ASSERT_TRUE(palvex_member_from_json(nlohmann::json::parse(R"({"palvex_user_id":3,"status":"active"})")).ok());
  EXPECT_FALSE(palvex_member_from_json(nlohmann::json::parse(R"([3])")).ok());
  // The two status spellings are different keys to the parser, so both reach the record reader,
  // which has to notice the clash itself.
  EXPECT_FALSE(palvex_member_from_json(nlohmann::json::parse(R"({"palvex_user_id":3,"status":"a","account_status":"b"})")).ok());
}

TEST(MemberReader, ASingleMemberReplyIsItsDataOrItself) {
  // The record is taken from data, and the success key beside it is ignored.
  auto wrapped = palvex_member_from_reply(R"({"data":{"palvex_user_id":4,"name":"Dee"},"success":true})");
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().message;
  EXPECT_EQ(wrapped->palvex_user_id, 4);
  auto bare = palvex_member_from_reply(R"({"palvex_user_id":5})");
  ASSERT_TRUE(bare.ok()) << bare.error().message;
  EXPECT_EQ(bare->palvex_user_id, 5);
  // Unlike palvex_member_from_json, this function takes the raw text, so a repeated key can still
  // be noticed.
  EXPECT_FALSE(palvex_member_from_reply(R"({"data":{"palvex_user_id":4,"palvex_user_id":5}})").ok());
  // A null data gives no record, and the object around it has no id that could make it one.
  EXPECT_FALSE(palvex_member_from_reply(R"({"data":null})").ok());
  EXPECT_FALSE(palvex_member_from_reply("").ok());
}

TEST(StrictJson, TextThatIsNotJsonIsUnreadable) {
  // A NUL ends the parser's input early: what follows it must not pass unseen.
  const std::string after_nul = std::string(R"({"data":[]})") + '\0' + "<anything>";
  // The samples are an error page, a reply cut off in the middle, an empty body and a complete
  // document followed by a NUL and more text. The last is built by appending a char to a
  // std::string, which keeps the NUL; a C string would end there.
  for (const std::string& text : {std::string("<html></html>"), std::string(R"({"data":[)"), std::string(), after_nul}) {
    auto value = parse_json_strict(text);
    ASSERT_FALSE(value.ok()) << text;
    // The message is the same for all four kinds of damage; what differs belongs in the detail.
    EXPECT_EQ(value.error().message, "The service response could not be read.") << text;
    EXPECT_FALSE(value.error().detail.empty()) << text;
  }
}

TEST(StrictJson, EqualKeysInDifferentObjectsAreFine) {
  // The key id occurs four times but once per object. Keys must therefore be tracked per object
  // and forgotten when it closes, or the second element of c would be refused.
  auto value = parse_json_strict(R"({"a":{"id":1},"b":{"id":2},"c":[{"id":3},{"id":4}]})");
  ASSERT_TRUE(value.ok()) << value.error().message;
  EXPECT_EQ((*value)["c"][1]["id"], 4);
}

}  // namespace
}  // namespace palvex::sync

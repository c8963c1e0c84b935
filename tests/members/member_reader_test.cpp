// The strict reader of member-service replies: what it accepts, and every
// ambiguous or mistyped form it must refuse as a whole.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

// The positional form: a record as a JSON array of its values in field
// order (id, sync_action, name, account_status, profile_image, membership,
// access_allowed, updated_at; a membership likewise in its own order). Every
// case is read whole and as a stream cut into small pieces, and both must
// give the same members or the same refusal text.
Result<PalvexEnvelope> read_streamed(const std::string& text, size_t piece) {
  size_t at = 0;
  const std::function<Result<std::string>()> next_chunk = [&]() -> Result<std::string> {
    std::string part = text.substr(std::min(at, text.size()), piece);
    at += part.size();
    return part;
  };
  PalvexEnvelope envelope;
  auto meta = read_member_stream(next_chunk, [&envelope](PalvexMember&& member) -> Status {
    envelope.data.push_back(std::move(member));
    return ok_status();
  });
  if (!meta.ok()) return meta.error();
  envelope.meta = std::move(*meta);
  return envelope;
}

// One member as a short text that shows every value it was read with.
std::string shown(const PalvexMember& m) {
  auto text = [](const std::optional<std::string>& value) { return value ? "'" + *value + "'" : std::string("-"); };
  std::string out = std::to_string(m.palvex_user_id) + " action=" + m.sync_action + " name=" + text(m.name) +
                    " status=" + text(m.account_status) + " image=" + text(m.profile_image) +
                    " access=" + (m.access_allowed ? (*m.access_allowed ? "true" : "false") : "-") +
                    " updated=" + text(m.updated_at);
  if (m.membership) {
    const PalvexMembership& s = *m.membership;
    out += " membership=" + (s.membership_id ? std::to_string(*s.membership_id) : std::string("-")) + "/" +
           text(s.membership_type) + "/" + text(s.membership_status) + "/" + text(s.plan_name) + "/" +
           text(s.start_date) + "/" + text(s.end_date) + "/" + text(s.payment_type) + "/" + text(s.payment_status);
  }
  return out;
}

struct PositionalCase {
  const char* name;
  std::string text;
  std::vector<std::string> members;  // as shown(); empty with a refusal
  std::string refusal;               // the reader's exact text; empty when read
  std::optional<std::string> server_time = std::nullopt;
};

void PrintTo(const PositionalCase& c, std::ostream* os) { *os << c.name; }

class PositionalRecords : public ::testing::TestWithParam<PositionalCase> {};

TEST_P(PositionalRecords, ReadWholeAndStreamedAlike) {
  const PositionalCase& c = GetParam();
  for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
    auto envelope = piece == 0 ? read_reply(c.text) : read_streamed(c.text, piece);
    const std::string how = piece == 0 ? "whole" : "streamed in pieces of " + std::to_string(piece);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(envelope.ok()) << how << ": accepted";
      EXPECT_EQ(envelope.error().message, c.refusal) << how;
      continue;
    }
    ASSERT_TRUE(envelope.ok()) << how << ": " << envelope.error().message;
    std::vector<std::string> members;
    for (const PalvexMember& m : envelope->data) members.push_back(shown(m));
    EXPECT_EQ(members, c.members) << how;
    EXPECT_EQ(envelope->meta ? envelope->meta->server_time : std::nullopt, c.server_time) << how;
  }
}

const std::string kAllValues =
    R"([1042,"","Ana","active","https://img.example.test/a.png",)"
    R"([7,"monthly","active","Gold","2026-01-01","2026-12-31","card","paid"],true,"2026-03-01T08:00:00Z"])";
const std::string kAllValuesShown =
    "1042 action= name='Ana' status='active' image='https://img.example.test/a.png' access=true "
    "updated='2026-03-01T08:00:00Z' membership=7/'monthly'/'active'/'Gold'/'2026-01-01'/'2026-12-31'/'card'/'paid'";

INSTANTIATE_TEST_SUITE_P(
    Table, PositionalRecords,
    ::testing::Values(
        PositionalCase{"all_values", list_of(kAllValues), {kAllValuesShown}, ""},
        PositionalCase{"all_values_as_object_say_the_same",
                       list_of(R"({"palvex_user_id":1042,"sync_action":"","name":"Ana","status":"active",
                         "profile_image":"https://img.example.test/a.png","can_access":true,
                         "updated_at":"2026-03-01T08:00:00Z","membership":{"membership_id":7,
                         "membership_type":"monthly","membership_status":"active","plan_name":"Gold",
                         "start_date":"2026-01-01","end_date":"2026-12-31","payment_type":"card",
                         "payment_status":"paid"}})"),
                       {kAllValuesShown}, ""},
        PositionalCase{"trailing_values_missing", list_of(R"([5,"delete","Ben"])"),
                       {"5 action=delete name='Ben' status=- image=- access=- updated=-"}, ""},
        PositionalCase{"only_the_id", list_of("[6]"), {"6 action= name=- status=- image=- access=- updated=-"}, ""},
        PositionalCase{"membership_with_trailing_values_missing", list_of(R"([8,"",null,null,null,[9,"weekly"]])"),
                       {"8 action= name=- status=- image=- access=- updated=- membership=9/'weekly'/-/-/-/-/-/-"}, ""},
        PositionalCase{"nulls_for_optional_values", list_of(R"([9,"",null,null,null,null,null,null])"),
                       {"9 action= name=- status=- image=- access=- updated=-"}, ""},
        PositionalCase{"an_empty_name_stays_empty", list_of(R"([10,"","",null,null,null,false])"),
                       {"10 action= name='' status=- image=- access=false updated=-"}, ""},
        PositionalCase{"arrays_and_objects_mixed",
                       list_of(R"([1,"","Ana"],{"palvex_user_id":2,"name":"Ben","membership":[3]},)"
                               R"([4,"","Cy",null,null,{"plan_name":"Gold"},true])"),
                       {"1 action= name='Ana' status=- image=- access=- updated=-",
                        "2 action= name='Ben' status=- image=- access=- updated=- membership=3/-/-/-/-/-/-/-",
                        "4 action= name='Cy' status=- image=- access=true updated=- membership=-/-/-/'Gold'/-/-/-/-"},
                       ""},
        PositionalCase{"positional_envelope_and_meta", R"([[[1,"","Ana"]],["2026-03-01T09:00:00Z"]])",
                       {"1 action= name='Ana' status=- image=- access=- updated=-"}, "", "2026-03-01T09:00:00Z"},
        PositionalCase{"positional_envelope_with_an_object_meta", R"([[{"palvex_user_id":1}],{"server_time":"t"}])",
                       {"1 action= name=- status=- image=- access=- updated=-"}, "", "t"},
        PositionalCase{"an_empty_positional_envelope", "[]", {}, ""},
        // Surplus values: one more than the record has fields.
        PositionalCase{"one_value_too_many", list_of(R"([1,"","Ana",null,null,null,true,"2026-03-01T08:00:00Z",0])"),
                       {}, "data[0]: expected at most 8 values, got 9"},
        PositionalCase{"one_membership_value_too_many", list_of(R"([1,"","Ana",null,null,[1,"","","","","","","",""]])"),
                       {}, "data[0].membership: expected at most 8 values, got 9"},
        PositionalCase{"one_envelope_value_too_many", R"([[],null,null])", {}, "reply: expected at most 2 values, got 3"},
        PositionalCase{"one_meta_value_too_many", R"([[],["t",null]])", {}, "meta: expected at most 1 value, got 2"},
        // Wrong types at a position, and nulls where none is allowed.
        PositionalCase{"id_as_text", list_of(R"(["1"])"), {}, "data[0].palvex_user_id: expected an integer within the signed 64-bit range"},
        PositionalCase{"id_null", list_of("[null]"), {}, "data[0].palvex_user_id: expected an integer within the signed 64-bit range"},
        PositionalCase{"no_values", list_of("[]"), {}, "data[0]: missing \"palvex_user_id\""},
        PositionalCase{"sync_action_null", list_of("[1,null]"), {}, "data[0].sync_action: expected a text"},
        PositionalCase{"name_number", list_of("[1,\"\",5]"), {}, "data[0].name: expected a text"},
        PositionalCase{"access_as_text", list_of(R"([1,"",null,null,null,null,"true"])"), {},
                       "data[0].access_allowed: expected true, false or null"},
        PositionalCase{"membership_text", list_of(R"([1,"",null,null,null,"Gold"])"), {},
                       "data[0].membership: expected an object or an array, got string"},
        PositionalCase{"membership_id_text", list_of(R"([1,"",null,null,null,["7"]])"), {},
                       "data[0].membership.membership_id: expected an integer within the signed 64-bit range"},
        PositionalCase{"record_is_text", list_of(R"("Ana")"), {}, "data[0]: expected an object or an array, got string"},
        PositionalCase{"a_late_bad_record_among_mixed_ones",
                       list_of(R"({"palvex_user_id":1},[2],[3,"",7])"), {}, "data[2].name: expected a text"},
        PositionalCase{"data_null_in_a_positional_envelope", "[null]", {}, "data: expected an array, got null"},
        PositionalCase{"data_object_in_a_positional_envelope", R"([{"palvex_user_id":1}])", {},
                       "data: expected an array, got object"},
        PositionalCase{"server_time_number", R"([[],[5]])", {}, "meta.server_time: expected a text"},
        PositionalCase{"reply_is_text", R"("members")", {}, "reply: expected an object or an array, got string"},
        // The depth cap and the key rules hold inside positional records too.
        PositionalCase{"deep_nesting_inside_a_record",
                       list_of(R"([1,"","Ana"],[2,)" + std::string(70, '[') + std::string(70, ']') + "]"),
                       {}, "nesting deeper than 64 levels"},
        PositionalCase{"duplicate_key_inside_a_positional_record",
                       list_of(R"([1,"",null,null,null,{"plan_name":"a","plan_name":"b"}])"), {},
                       "duplicate key \"plan_name\""}),
    [](const ::testing::TestParamInfo<PositionalCase>& info) { return std::string(info.param.name); });

TEST(MemberReader, ARefusalNamesTheRecordItIsIn) {
  // The first two records are good, so the index in the error must come from the third one,
  // counted from zero. The two good records are not returned either: the refusal covers the reply.
  auto envelope = read_reply(R"({"data":[{"palvex_user_id":1},{"palvex_user_id":2},{"palvex_user_id":"3"}]})");
  ASSERT_FALSE(envelope.ok());
  EXPECT_NE(envelope.error().message.find("data[2]"), std::string::npos) << envelope.error().message;
}

TEST(MemberReader, SingleMemberRecordsFollowTheSameRules) {
  ASSERT_TRUE(palvex_member_from_json(nlohmann::json::parse(R"({"palvex_user_id":3,"status":"active"})")).ok());
  auto positional = palvex_member_from_json(nlohmann::json::parse(R"([3,"","Cy"])"));
  ASSERT_TRUE(positional.ok()) << positional.error().message;
  EXPECT_EQ(positional->name, "Cy");
  EXPECT_FALSE(palvex_member_from_json(nlohmann::json::parse(R"([3,"","Cy",null,null,null,null,null,null])")).ok());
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

// The visit and raw-event lists, their filters and totals, and the removal
// of a visit.
#include <gtest/gtest.h>

#include "commands/visit_lists.h"
#include "visits/visit_desk.h"

namespace palvex::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::VisitDesk;
using testing::VisitFields;

TEST(ReportPage, ClampsLimitAndOffset) {
  // A limit below 1 becomes the default of 100, one above 100000 is cut to 100000, and a negative
  // offset becomes 0.
  const std::tuple<int64_t, int64_t, int64_t, int64_t> cases[] = {
      {0, 0, 100, 0}, {-5, -3, 100, 0}, {1, 7, 1, 7}, {100000, 0, 100000, 0}, {250000, 0, 100000, 0}};
  for (const auto& [limit, offset, want_limit, want_offset] : cases) {
    EXPECT_EQ(report_page(limit, offset).limit, want_limit) << limit;
    EXPECT_EQ(report_page(limit, offset).offset, want_offset) << offset;
  }
  // The outer spaces and the LIKE wildcards % and _ are taken out, leaving only the text to search
  // for.
  EXPECT_EQ(member_filter_text("  %a_n%  "), "an");
}

class VisitListTest : public ::testing::Test {
 protected:
  // Returns the visit's row id, which the removal test needs. A member of nullopt stores a visit
  // of nobody known.
  int64_t visit(std::optional<int64_t> member, const std::string& type, const std::string& time,
                const std::string& result = "allowed", std::optional<int64_t> device = std::nullopt,
                std::optional<std::string> raw = std::nullopt) {
    VisitFields fields;
    fields.palvex_user_id = member;
    fields.event_type = type;
    fields.time = time;
    fields.access_result = result;
    fields.device_id = device;
    fields.raw_reference = std::move(raw);
    return desk.add_visit(fields);
  }
  ordered_json attendance(json query) { return desk.data("list_attendance", {{"query", std::move(query)}}); }
  // Keeps the order of the rows, so comparing the result also checks the sorting. A null member
  // becomes -1, since reading null as a number would throw.
  std::vector<int64_t> members_of(const ordered_json& list) {
    std::vector<int64_t> out;
    for (const auto& row : list["rows"]) out.push_back(row["palvex_user_id"].is_null() ? -1 : row["palvex_user_id"].get<int64_t>());
    return out;
  }
  VisitDesk desk;
};

TEST_F(VisitListTest, MemberFilterMatchesNamesWithoutCaseAndNumbersExactly) {
  desk.add_member(1, "Ann");
  desk.add_member(2, "JOANNA");
  desk.add_member(3, "Bob \\ Backslash");
  desk.add_member(123, "Carl");
  visit(1, "check_in", "2026-03-14T09:00:00+02:00");
  visit(2, "check_in", "2026-03-14T09:01:00+02:00");
  visit(3, "check_in", "2026-03-14T09:02:00+02:00");
  visit(123, "check_in", "2026-03-14T09:03:00+02:00");
  visit(42, "check_in", "2026-03-14T09:04:00+02:00");  // not cached
  struct Case {
    std::string member;
    std::vector<int64_t> members;  // newest received first
  };
  // "ann" is found inside JOANNA as well. " %_% " has nothing left after cleaning and so filters
  // nothing, while "12" does not find 123 because numbers must match in full. 42 is found by its
  // number without a row in members. The backslash and the quoted text are searched for as they
  // stand.
  const Case cases[] = {
      {"ann", {2, 1}},
      {" %_% ", {42, 123, 3, 2, 1}},
      {"42", {42}},
      {"12", {}},
      {"123", {123}},
      {"\\", {3}},
      {"b_b", {}},  // '_' is removed, not a wildcard: "bb" is in no name
      {"a%n", {2, 1}},
      {"' OR 1=1 --", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(members_of(attendance({{"member", c.member}})), c.members) << c.member;
}

TEST_F(VisitListTest, FiltersTotalsAndPaging) {
  const int64_t door = desk.add_device("Door");
  const int64_t gone = desk.add_device("Gone");
  // The day follows i % 3, so the 10th gets 84 visits and the 11th and 12th get 83 each. Even
  // values of i check in and odd ones check out, 125 of each, shared among members 0 to 4.
  for (int i = 0; i < 250; ++i) {
    char time[40];
    std::snprintf(time, sizeof time, "2026-03-%02dT10:%02d:%02d+02:00", 10 + i % 3, i / 60, i % 60);
    visit(i % 5, i % 2 ? "check_out" : "check_in", time, "allowed", door);
  }
  // Two refused visits that differ in type: the first is of type denied, the second is a check-in
  // whose result is denied. Together they show which field each total and filter goes by.
  visit(9, "denied", "2026-03-11T11:00:00+02:00", "denied", gone);
  visit(9, "check_in", "2026-03-11T11:01:00+02:00", "denied", gone);
  // Foreign keys are switched on first so that deleting the terminal acts on its visits too: they
  // stay in the list, with no device.
  desk.desk().exec("PRAGMA foreign_keys = ON; DELETE FROM devices WHERE name = 'Gone'");

  auto page = attendance({{"limit", 100}});
  EXPECT_EQ(page["rows"].size(), 100u);
  // The totals cover all matching visits, not just the page of 100. Check-ins are 125 plus the
  // refused one, denied goes by the result and so is 2, and members 0 to 4 and 9 make 6.
  EXPECT_EQ(page["total"], 252);
  EXPECT_EQ(page["check_ins"], 126);
  EXPECT_EQ(page["check_outs"], 125);
  EXPECT_EQ(page["denied"], 2);
  EXPECT_EQ(page["unique_members"], 6);
  EXPECT_EQ(attendance({{"offset", 200}})["rows"].size(), 52u);

  auto day = attendance({{"date_from", "2026-03-11"}, {"date_to", "2026-03-11"}});
  // The 83 visits of the 11th plus the two refused ones.
  EXPECT_EQ(day["total"], 85);
  EXPECT_EQ(attendance({{"date_from", "2026-03-11"}})["total"], 85 + 83);
  EXPECT_EQ(attendance({{"date_to", "2026-03-10"}})["total"], 84);
  // The half-typed from date takes nothing away: the total is the same 84 as with date_to alone.
  EXPECT_EQ(attendance({{"date_from", "2026-03-1"}, {"date_to", "2026-03-10"}})["total"], 84);
  EXPECT_EQ(attendance({{"device_id", door}})["total"], 250);
  EXPECT_EQ(attendance({{"event_type", "denied"}})["total"], 1);
  EXPECT_EQ(attendance({{"access_result", "denied"}, {"event_type", "check_in"}})["total"], 1);
  EXPECT_EQ(attendance({{"verification_type", "card"}})["total"], 0);

  auto removed_terminal = attendance({{"member", "9"}});
  ASSERT_EQ(removed_terminal["rows"].size(), 2u);
  EXPECT_TRUE(removed_terminal["rows"][0]["device_id"].is_null());
  EXPECT_TRUE(removed_terminal["rows"][0]["device_name"].is_null());
  auto newest = attendance({{"limit", 1}})["rows"][0];
  // The reply keeps its keys in the order they were written, so this pins the order of the columns
  // as well as their names.
  std::vector<std::string> keys;
  for (auto it = newest.begin(); it != newest.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "event_uuid", "palvex_user_id", "member_name", "device_id",
                                            "device_name", "event_type", "verification_type", "access_result",
                                            "denial_reason", "device_event_time", "received_at",
                                            "cloud_sync_status"}));
}

// Received order is not event order: a visit pulled late from a terminal
// that was offline, a terminal whose clock runs ahead, visits received in
// the same second (then the newer id first). Every page of every filter
// keeps the received order, and an export page holds the same rows as the
// small pages together.
TEST_F(VisitListTest, PagesKeepTheReceivedOrderWhateverTheFilters) {
  const int64_t door = desk.add_device("Door");
  struct Visit {
    int64_t member;
    const char* type;
    const char* time;
    const char* received;
    bool at_door;
  };
  const Visit visits[] = {
      {1, "check_in", "2026-03-10T09:00:00+02:00", "2026-03-10T09:00:01+02:00", true},
      {2, "check_in", "2026-03-12T08:00:00+02:00", "2026-03-12T08:00:01+02:00", false},
      {1, "check_out", "2026-03-10T10:00:00+02:00", "2026-03-12T08:30:00+02:00", true},  // pulled late
      {3, "denied", "2026-03-14T07:00:00+02:00", "2026-03-12T09:00:00+02:00", true},     // clock ahead
      {2, "check_out", "2026-03-12T09:00:00+02:00", "2026-03-12T09:00:00+02:00", false},  // same second
      {4, "check_in", "2026-03-11T12:00:00+02:00", "2026-03-12T09:00:00+02:00", true},    // as the two above
      {4, "check_out", "2026-03-13T12:00:00+02:00", "2026-03-13T12:00:01+02:00", false},
  };
  std::vector<int64_t> ids;
  for (const Visit& v : visits) {
    VisitFields fields;
    fields.palvex_user_id = v.member;
    fields.event_type = v.type;
    fields.time = v.time;
    fields.received_at = v.received;
    fields.access_result = std::string(v.type) == "denied" ? "denied" : "allowed";
    if (v.at_door) fields.device_id = door;
    ids.push_back(desk.add_visit(fields));
  }
  auto ids_of = [](const ordered_json& list) {
    std::vector<int64_t> out;
    for (const auto& row : list["rows"]) out.push_back(row["id"].get<int64_t>());
    return out;
  };
  auto id = [&](int visit) { return ids[visit - 1]; };
  struct Case {
    json query;
    std::vector<int64_t> rows;  // newest received first
  };
  const Case cases[] = {
      {json::object(), {id(7), id(6), id(5), id(4), id(3), id(2), id(1)}},
      {{{"limit", 100000}}, {id(7), id(6), id(5), id(4), id(3), id(2), id(1)}},
      {{{"limit", 3}, {"offset", 2}}, {id(5), id(4), id(3)}},
      {{{"date_from", "2026-03-10"}, {"date_to", "2026-03-10"}}, {id(3), id(1)}},
      {{{"date_from", "2026-03-11"}, {"date_to", "2026-03-13"}}, {id(7), id(6), id(5), id(2)}},
      {{{"date_from", "2026-03-12"}, {"limit", 2}, {"offset", 1}}, {id(5), id(4)}},
      {{{"device_id", door}}, {id(6), id(4), id(3), id(1)}},
      {{{"device_id", door}, {"date_to", "2026-03-11"}}, {id(6), id(3), id(1)}},
      {{{"event_type", "check_out"}}, {id(7), id(5), id(3)}},
      {{{"access_result", "denied"}}, {id(4)}},
      {{{"member", "4"}}, {id(7), id(6)}},
      {{{"device_id", door}, {"offset", 4}}, {}},
      {{{"date_from", "2026-03-15"}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_of(attendance(c.query)), c.rows) << c.query.dump();

  std::vector<int64_t> paged;
  for (int offset = 0; offset < 7; offset += 2) {
    for (int64_t row : ids_of(attendance({{"limit", 2}, {"offset", offset}}))) paged.push_back(row);
  }
  EXPECT_EQ(paged, ids_of(attendance({{"limit", 100000}})));
}

// The page is read in the list's order from its index, never sorted as a
// whole: a sort made an export's cost grow with the range of days.
TEST_F(VisitListTest, PagesAreReadInIndexOrderWithoutASort) {
  ReportQuery range;
  range.date_from = "2026-02-01";
  range.date_to = "2026-03-14";
  range.limit = 100000;
  ReportQuery every_filter = range;
  every_filter.member = "ann";
  every_filter.device_id = 3;
  every_filter.event_type = "check_in";
  every_filter.verification_type = "face";
  every_filter.access_result = "allowed";
  ReportQuery member_number;
  member_number.member = "42";
  for (const ReportQuery& query : {ReportQuery{}, range, every_filter, member_number}) {
    auto conn = desk.desk().state()->db_conn.lock();
    auto plan = conn->prepare("EXPLAIN QUERY PLAN " + attendance_page_sql(query));
    ASSERT_TRUE(plan.ok()) << plan.error().detail;
    std::string steps;
    while (plan->step().value_or(false)) steps += plan->column_text(3) + "\n";
    EXPECT_NE(steps.find("idx_attendance_newest"), std::string::npos) << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
  }
}

TEST_F(VisitListTest, NamesComeFromTheCacheElseTheRawEventAndABadPayloadFailsNothing) {
  desk.add_member(1, "Ann");
  desk.add_member(2, "");
  desk.add_raw_event("r-1", R"({"name":"Top Name"})");
  desk.add_raw_event("r-2", R"({"AccessControllerEvent":{"name":"Inner Name"}})");
  desk.add_raw_event("r-3", "{\"name\": \"cut off");
  desk.add_raw_event("r-4", R"({"name": 17})");
  desk.add_raw_event("r-5", R"({"name":"Not Used"})");
  // Member 1 has a name in the cache, so the one in r-5 is passed over. Member 2's cached name is
  // empty, which counts as having none, and the raw event supplies it.
  visit(1, "check_in", "2026-03-14T09:00:00+02:00", "allowed", std::nullopt, "r-5");
  visit(2, "check_in", "2026-03-14T09:01:00+02:00", "allowed", std::nullopt, "r-1");
  visit(std::nullopt, "denied", "2026-03-14T09:02:00+02:00", "denied", std::nullopt, "r-2");
  visit(std::nullopt, "denied", "2026-03-14T09:03:00+02:00", "denied", std::nullopt, "r-3");
  visit(std::nullopt, "denied", "2026-03-14T09:04:00+02:00", "denied", std::nullopt, "r-4");
  visit(std::nullopt, "denied", "2026-03-14T09:05:00+02:00", "denied");
  auto list = attendance(json::object());
  std::vector<ordered_json> names;
  for (const auto& row : list["rows"]) names.push_back(row["member_name"]);
  // Newest first: no raw event, a name that is a number, and a payload cut short all give null
  // without failing the list. Then come the nested name, the top-level one and the cached one.
  EXPECT_EQ(names, (std::vector<ordered_json>{nullptr, nullptr, nullptr, "Inner Name", "Top Name", "Ann"}));
  // Visits without a member number are left out, so only 1 and 2 count.
  EXPECT_EQ(list["unique_members"], 2);
}

TEST_F(VisitListTest, RawEventsByProcessedStateWithShortSummaries) {
  const int64_t door = desk.add_device("Door");
  const std::string long_payload = "{\"name\":\"" + std::string(200, 'x') + "\u00e9\"}";
  desk.add_raw_event("a", long_payload, "2026-03-14T09:00:00+02:00", true, door);
  desk.add_raw_event("b", std::nullopt, "2026-03-14T09:01:00+02:00", false);
  // In UTF-8 this é takes two bytes. 179 letters plus one é are 180 characters but 181 bytes, so
  // cutting at 180 bytes would split it; the expected summary keeps it whole.
  desk.add_raw_event("c", std::string(179, 'y') + "\u00e9\u00e9", "2026-03-13T09:01:00+02:00", false);
  auto list = [&](json query) { return desk.data("list_device_events", {{"query", std::move(query)}}); };
  auto all = list(json::object());
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["processed"], 1);
  EXPECT_EQ(all["unprocessed"], 2);
  // Row 0 is "b", the newest event, which has no payload and so an empty summary.
  EXPECT_EQ(all["rows"][0]["summary"], "");
  EXPECT_EQ(all["rows"][1]["summary"], long_payload.substr(0, 180));
  EXPECT_EQ(all["rows"][1]["device_name"], "Door");
  EXPECT_EQ(all["rows"][1]["processed"], true);
  EXPECT_EQ(all["rows"][2]["summary"], std::string(179, 'y') + "\u00e9");
  // The state is read without regard to spaces or case.
  EXPECT_EQ(list({{"processed", " YES "}})["total"], 1);
  EXPECT_EQ(list({{"processed", "no"}, {"date_from", "2026-03-14"}})["total"], 1);
  // An unknown state matches nothing; it is not treated as a missing filter, which would list all
  // three.
  auto none = list({{"processed", "maybe"}});
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["processed"], 0);
  EXPECT_TRUE(none["rows"].empty());
  EXPECT_EQ(list({{"device_id", door}})["total"], 1);
}

TEST_F(VisitListTest, RemovalTakesItsQueueItemAndAudits) {
  desk.add_raw_event("r-1", "{}");
  const int64_t id = visit(1, "check_in", "2026-03-14T09:00:00+02:00", "allowed", std::nullopt, "r-1");
  // The quote and the backslash need escaping in JSON, which puts the audit metadata below to the
  // test.
  desk.desk().exec("UPDATE attendance_events SET event_uuid = 'a\"b\\c' WHERE id = " + std::to_string(id));
  // q1 carries the visit's uuid and q2 another one, so only q1 belongs to the visit. The queue
  // refers to visits by uuid, not by row id.
  desk.desk().exec("INSERT INTO sync_queue(uuid, queue_type, entity_type, entity_id, status, created_at, updated_at) "
                   "VALUES ('q1', 'cloud_attendance', 'attendance', 'a\"b\\c', 'done', 'x', 'x'), "
                   "('q2', 'cloud_attendance', 'attendance', 'other', 'pending', 'x', 'x')");
  auto reply = desk.call("delete_attendance", {{"attendance_id", id}});
  EXPECT_EQ(reply.dump(), R"({"ok":true,"data":"Visit removed.","message":null,"detail":null})");
  EXPECT_EQ(desk.desk().count("SELECT COUNT(*) FROM attendance_events"), 0);
  // The raw event the visit came from stays, while q1 goes although it was already done.
  EXPECT_EQ(desk.desk().count("SELECT COUNT(*) FROM device_events"), 1);
  EXPECT_EQ(desk.desk().query_text("SELECT group_concat(uuid) FROM sync_queue"), "q2");
  const std::string metadata =
      desk.desk().query_text("SELECT metadata_json FROM audit_logs WHERE action = 'attendance_removed' AND "
                             "entity_type = 'attendance' AND entity_id = '" + std::to_string(id) + "'");
  EXPECT_EQ(metadata, R"({"event_uuid":"a\"b\\c"})");
  // Reading the metadata back gives the original uuid, so the escaping lost nothing.
  EXPECT_EQ(json::parse(metadata)["event_uuid"], "a\"b\\c");
  // The row is gone by now, so a second removal is answered with a message.
  EXPECT_EQ(desk.call("delete_attendance", {{"attendance_id", id}})["message"], "That visit could not be found.");
  // The limit is sent as text to show that "100" is not turned into a number; the whole call is
  // refused, and the message names the field.
  auto rejected = desk.desk().call("list_attendance",
                                   json{{"session_token", desk.token()}, {"query", {{"limit", "100"}}}}.dump());
  EXPECT_EQ(rejected.text,
            "invalid args `query` for command `list_attendance`: ReportQuery: invalid type: string, expected i64 for "
            "field `limit`");
}

}  // namespace
}  // namespace palvex::commands

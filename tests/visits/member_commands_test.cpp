// The member list and detail, their summaries, and cached photos served by
// address.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "commands/member_commands.h"
#include "commands/member_photo.h"
#include "sync/profile_images.h"
#include "visits/visit_desk.h"

namespace palvex::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::VisitDesk;

// A missing count means unknown, which is kept apart from zero; zero and negative counts both mean
// not enrolled.
TEST(MemberSummaries, EnrolmentAndTerminalSyncTexts) {
  using Values = std::vector<std::optional<int64_t>>;
  EXPECT_EQ(enrolment_text(std::nullopt), "unknown");
  EXPECT_EQ(enrolment_text(0), "not_enrolled");
  EXPECT_EQ(enrolment_text(-1), "not_enrolled");
  EXPECT_EQ(enrolment_text(2), "enrolled");
  // One enrolled terminal is enough, even next to an unknown one. Without any, a single unknown
  // outweighs the zeros, because the person might be enrolled there. No terminals at all is
  // unknown too.
  const std::pair<Values, std::string> faces[] = {{{}, "unknown"},
                                                  {{0, std::nullopt}, "unknown"},
                                                  {{0, 0}, "not_enrolled"},
                                                  {{0, 1}, "enrolled"},
                                                  {{std::nullopt, 3}, "enrolled"}};
  for (const auto& [values, text] : faces) EXPECT_EQ(enrolment_summary(values), text) << text;
  using Statuses = std::vector<std::string>;
  // "partial" needs at least one synced terminal and one that is not. With none synced, an error
  // outweighs a pending state. The comparison is case sensitive, so "Synced" does not count.
  const std::pair<Statuses, std::string> syncs[] = {{{}, "not_synced"},
                                                    {{"synced", "synced"}, "synced"},
                                                    {{"synced", "error"}, "partial"},
                                                    {{"error", "pending"}, "error"},
                                                    {{"pending"}, "not_synced"},
                                                    {{"Synced"}, "not_synced"}};
  for (const auto& [statuses, text] : syncs) EXPECT_EQ(member_sync_summary(statuses), text) << text;
}

class MemberListTest : public ::testing::Test {
 protected:
  // Returns the names in the order listed, so comparing them also checks the sorting.
  std::vector<std::string> names(const std::string& search, const std::string& filter) {
    std::vector<std::string> out;
    for (const auto& member : desk.data("list_members", {{"search", search}, {"filter", filter}}))
      out.push_back(member["name"]);
    return out;
  }
  VisitDesk desk;
};

TEST_F(MemberListTest, SearchAndFilters) {
  desk.add_member(123, "Joanna", "active", true);
  desk.add_member(5, "bob 12", "", false);
  desk.add_member(6, "\u00c4NNA", "paused", true);
  desk.add_member(7, std::nullopt, "active", true);
  desk.add_member(8, "Removed Ann", "active", true, /*deleted=*/true);
  const int64_t door = desk.add_device("Door");
  const int64_t side = desk.add_device("Side");
  // The last two values are the face and fingerprint counts. Door has a face and Side has none, so
  // the face summary must come from both terminals.
  desk.add_device_member(door, 123, "synced", 1, 0);
  desk.add_device_member(side, 123, "synced", 0, 0);
  // The fingerprint count is left out here, which must be reported as unknown and not as missing
  // enrolment.
  desk.add_device_member(door, 5, "error", 0);
  struct Case {
    std::string search, filter;
    std::vector<std::string> names;
  };
  // A name matches on any part, a member number only as a whole: "12" finds "bob 12" but not
  // Joanna, whose number is 123. Deleted members appear only under "removed". A filter that is not
  // recognised, such as "Active" with a capital, filters nothing. The nameless member sorts first,
  // and the umlaut sorts after the ASCII letters.
  const Case cases[] = {
      {"", "", {"", "bob 12", "Joanna", "\u00c4NNA"}},
      {"  ANNA ", "all", {"Joanna"}},  // ASCII folding only: the umlaut stays
      {"123", "", {"Joanna"}},
      {"12", "", {"bob 12"}},
      {"", "removed", {"Removed Ann"}},
      {"bob", "removed", {}},
      {"", "active", {"", "Joanna"}},
      {"", "inactive", {"bob 12", "\u00c4NNA"}},
      {"", "access_allowed", {"", "Joanna", "\u00c4NNA"}},
      {"", "access_denied", {"bob 12"}},
      {"", "synced", {"Joanna"}},
      {"", "not_synced", {"", "bob 12", "\u00c4NNA"}},
      {"", "Active", {"", "bob 12", "Joanna", "\u00c4NNA"}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(c.search, c.filter), c.names) << c.search << "/" << c.filter;

  auto joanna = desk.data("list_members", {{"search", "joanna"}, {"filter", ""}})[0];
  EXPECT_EQ(joanna["hikvision_sync"], "synced");
  EXPECT_EQ(joanna["face"], "enrolled");
  EXPECT_EQ(joanna["fingerprint"], "not_enrolled");
  auto bob = desk.data("list_members", {{"search", "bob"}, {"filter", ""}})[0];
  // This member's summary is "error", yet the "not_synced" filter above lists him, so that filter
  // takes in everyone who is not fully synced.
  EXPECT_EQ(bob["hikvision_sync"], "error");
  EXPECT_EQ(bob["fingerprint"], "unknown");
  // The member has no name, so the search can find the record only by its number.
  auto nameless = desk.data("list_members", {{"search", "7"}, {"filter", ""}})[0];
  EXPECT_EQ(nameless["hikvision_sync"], "not_synced");
  EXPECT_EQ(nameless["face"], "unknown");
}

// Names equal but for the case of ASCII letters, and missing names, keep
// the order of their ids, whatever their member numbers.
TEST_F(MemberListTest, EqualNamesAreListedByIdAndMissingNamesFirst) {
  std::vector<int64_t> ids;
  // The numbers fall while the ids rise, so a list sorted by member number would come out in the
  // opposite order and fail.
  const std::pair<int64_t, std::optional<std::string>> members[] = {
      {50, "Anna"}, {40, "anna"}, {30, std::nullopt}, {20, ""}, {10, std::nullopt}, {5, "ANNA"}, {1, "Bo"}};
  for (const auto& [number, name] : members) ids.push_back(desk.add_member(number, name));
  std::vector<int64_t> listed;
  for (const auto& member : desk.data("list_members", {{"search", ""}, {"filter", ""}})) listed.push_back(member["id"]);
  // Missing names come first, then the empty one, although its id lies between theirs. The three
  // spellings of Anna follow in the order they were added, then Bo.
  EXPECT_EQ(listed, (std::vector<int64_t>{ids[2], ids[4], ids[3], ids[0], ids[1], ids[5], ids[6]}));
  listed.clear();
  for (const auto& member : desk.data("list_members", {{"search", "ANN"}, {"filter", ""}})) listed.push_back(member["id"]);
  EXPECT_EQ(listed, (std::vector<int64_t>{ids[0], ids[1], ids[5]}));
}

// The list's text is written by hand: every key in its place, each value of
// its type, and names that need escaping (or are not UTF-8) written as the
// reply writer writes them.
TEST_F(MemberListTest, TheListTextHasEveryKeyInOrderAndEscapesNames) {
  // The space after \x01 ends the hex escape, which would otherwise take in any hex digits that
  // follow. The name mixes characters that must be escaped with an accented letter that must not
  // be.
  desk.add_member(9, std::string("Say \"hi\" \\ tab\t\x01 \u00e9"), "active", true);
  // The byte 0xff is never valid in UTF-8. In the reply it becomes the replacement character
  // U+FFFD, written below as its three bytes.
  const int64_t odd = desk.add_member(10, std::string("Bad \xff byte"), "", false);
  // Fills the columns that the first member leaves null, so the expected text shows each of them
  // once with a value and once as null.
  desk.desk().exec("UPDATE members SET membership_status = 'active', plan_name = 'Gold', valid_until = '2027-01-01', "
            "profile_image = 'https://img.example/10.jpg' WHERE id = " + std::to_string(odd));
  desk.add_device_member(desk.add_device("Door"), 9, "synced", 1, 0);
  json args = {{"session_token", desk.token()}, {"search", ""}, {"filter", ""}};
  // Compares the raw reply, because parsing it first would hide differences in escaping and
  // spacing.
  const std::string text = desk.desk().call("list_members", args.dump()).text;
  EXPECT_EQ(text,
            "{\"ok\":true,\"data\":["
            "{\"id\":2,\"palvex_user_id\":10,\"name\":\"Bad \xef\xbf\xbd byte\","
            "\"profile_image\":\"https://img.example/10.jpg\",\"account_status\":\"\","
            "\"membership_status\":\"active\",\"plan_name\":\"Gold\",\"valid_until\":\"2027-01-01\","
            "\"access_allowed\":false,\"hikvision_sync\":\"not_synced\",\"face\":\"unknown\","
            "\"fingerprint\":\"unknown\",\"deleted\":false},"
            "{\"id\":1,\"palvex_user_id\":9,\"name\":\"Say \\\"hi\\\" \\\\ tab\\t\\u0001 \u00e9\","
            "\"profile_image\":null,\"account_status\":\"active\",\"membership_status\":null,\"plan_name\":null,"
            "\"valid_until\":null,\"access_allowed\":true,\"hikvision_sync\":\"synced\",\"face\":\"enrolled\","
            "\"fingerprint\":\"not_enrolled\",\"deleted\":false}"
            "],\"message\":null,\"detail\":null}");
}

TEST_F(MemberListTest, AListCarriesThePhotoAddressNeverItsBytes) {
  const int64_t cached = desk.add_member(1, "Cached");
  const int64_t linked = desk.add_member(2, "Linked");
  desk.add_member(3, "Empty");
  const std::string photo(5000, '\x7f');
  // The stored text is a data URL followed by "|src:" and the address the photo came from. The
  // detail check below cuts it at that mark.
  const std::string stored = sync::cached_profile_image_text("https://img.example/p1.png", photo);
  {
    // The block releases the database before the requests below, since a photo request gives up
    // when it cannot get the connection in time.
    auto conn = desk.desk().state()->db_conn.lock();
    ASSERT_TRUE(conn->execute("UPDATE members SET profile_image = 'https://img.example/p1.png', "
                              "profile_image_cached = ?1 WHERE id = ?2",
                              stored, cached)
                    .ok());
    ASSERT_TRUE(conn->execute("UPDATE members SET profile_image = 'https://img.example/p2.jpg' WHERE id = ?1", linked)
                    .ok());
    ASSERT_TRUE(conn->execute("UPDATE members SET profile_image = '' WHERE palvex_user_id = 3").ok());
  }
  auto reply = desk.call("list_members", {{"search", ""}, {"filter", ""}});
  // Searches the whole reply, so photo data in any field would be noticed.
  EXPECT_EQ(reply.dump().find("base64"), std::string::npos);
  auto members = reply["data"];
  // The list is sorted by name: Cached, Empty, Linked. A cached photo is given as a local address
  // with the member's id, an empty address becomes null, and a photo that is not cached keeps its
  // web address.
  EXPECT_EQ(members[0]["profile_image"], "palvex://localhost/member-photo/" + std::to_string(cached));
  EXPECT_TRUE(members[1]["profile_image"].is_null());
  EXPECT_EQ(members[2]["profile_image"], "https://img.example/p2.jpg");
  // The detail keeps the data URL.
  auto detail = desk.data("get_member", {{"member_id", cached}});
  EXPECT_EQ(detail["profile_image"], stored.substr(0, stored.find("|src:")));

  // The address answers with the stored bytes and type.
  auto served_at = [&](const std::string& path) {
    // The result has two layers: an error means the database could not be asked, while an empty
    // value means there is no photo at that path. The helper expects no error and returns the
    // inner value.
    auto found = member_photo_for_path(*desk.desk().state(), path, std::chrono::milliseconds(100));
    EXPECT_TRUE(found.ok()) << path;
    return found.value_or(std::nullopt);
  };
  std::optional<MemberPhoto> served = served_at("/member-photo/" + std::to_string(cached));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->bytes, photo);
  EXPECT_EQ(served->content_type, "image/png");
  // None of these is an error, they just have no photo: a member without a cached one, no id, a
  // leading zero, a negative id, a further path segment, another path, and a number too large for
  // 64 bits.
  for (const std::string& path : {"/member-photo/" + std::to_string(linked), std::string("/member-photo/"),
                                 std::string("/member-photo/0") + std::to_string(cached), std::string("/member-photo/-1"),
                                 std::string("/member-photo/1/x"), std::string("/index.html"),
                                 std::string("/member-photo/99999999999999999999")}) {
    EXPECT_FALSE(served_at(path)) << path;
  }
  // The cached text has the same form as before but declares text/html, and such content is not
  // handed out as a photo.
  desk.desk().exec("UPDATE members SET profile_image_cached = 'data:text/html;base64,PGI+|src:x' WHERE id = " +
                   std::to_string(linked));
  EXPECT_FALSE(served_at("/member-photo/" + std::to_string(linked)));

  // The window's thread asks: it gives up on a database held elsewhere.
  std::promise<void> held;
  // Holds the connection for 300 ms while the request below waits at most 20 ms, so the request
  // must run out of time.
  std::thread holder([&] {
    auto conn = desk.desk().state()->db_conn.lock();
    // Signalled only once the lock is taken; otherwise the main thread could ask first and get the
    // photo.
    held.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  held.get_future().wait();
  auto busy = member_photo_for_path(*desk.desk().state(), "/member-photo/" + std::to_string(cached),
                                    std::chrono::milliseconds(20));
  // Joined before the check, since destroying a thread that was not joined ends the program, and
  // this one uses the fixture's desk.
  holder.join();
  // A busy database is reported as an error, so it cannot be mistaken for a member without a
  // photo.
  EXPECT_FALSE(busy.ok());
}

// The detail is also available for a deleted member, and a missing name is given as an empty
// string. The inactive terminal is left out.
TEST_F(MemberListTest, DetailListsEveryActiveTerminal) {
  const int64_t id = desk.add_member(42, std::nullopt, "active", false, /*deleted=*/true);
  // Added before "A door" on purpose: the terminals are listed by name, so device 2 comes before
  // device 1.
  const int64_t b = desk.add_device("B door");
  desk.add_device("A door");
  desk.add_device("Old", /*active=*/false);
  desk.add_device_member(b, 42, "error", std::nullopt, 2);
  auto detail = desk.data("get_member", {{"member_id", id}});
  EXPECT_EQ(detail["name"], "");
  EXPECT_EQ(detail["deleted"], true);
  ASSERT_EQ(detail["devices"].size(), 2u);
  // This terminal has no record for the member, so the states are defaults. The employee number is
  // still filled in, from the member number 42.
  EXPECT_EQ(detail["devices"][0].dump(),
            R"({"device_id":2,"device_name":"A door","hikvision_employee_no":"42","sync_status":"not_synced",)"
            R"("face":"unknown","fingerprint":"unknown","access_enabled":false,"last_synced_at":null,"last_error":null})");
  EXPECT_EQ(detail["devices"][1]["sync_status"], "error");
  EXPECT_EQ(detail["devices"][1]["fingerprint"], "enrolled");
  // Only one member exists, so the next id is unknown. That is an ordinary reply with a message,
  // unlike the fractional id below, which is rejected as an argument.
  EXPECT_EQ(desk.call("get_member", {{"member_id", id + 1}})["message"], "That member is not in the local cache.");
  auto rejected = desk.desk().call("get_member", json{{"session_token", desk.token()}, {"member_id", 12.5}}.dump());
  EXPECT_EQ(rejected.kind, DispatchOutcome::Kind::Rejected);
}

}  // namespace
}  // namespace palvex::commands

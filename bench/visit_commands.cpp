// The member, visit-history, occupancy, dashboard and visit-list commands at
// the size of a large club: 20,000 members (photos cached for 2,000 of
// them), 4 terminals, 1,000,000 recorded visits over 180 days with their raw
// events, and one member with two years of daily visits. Each command runs
// through dispatch_command with a signed-in session; beside it, a floor: the
// bare SQLite read of the rows the command has to look at.
//
//   bench_visit_commands [rounds]
//   PALVEX_BENCH_KEEP_DB=PATH bench_visit_commands   (writes the club to PATH and stops)
//   PALVEX_BENCH_VISIT_SCALE=4 bench_visit_commands  (4,000,000 visits over the same days)
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "club.h"
#include "commands/occupancy_commands.h"
#include "commands/visit_lists.h"
#include "db/store.h"
#include "fakes/command_desk.h"
#include "support/test_support.h"
#include "util/time.h"

namespace {

using namespace palvex;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Builds a synthetic club in a CommandDesk's database, then times commands against it and compares
// them with plain SQL reads of similar rows. The generator derives every row from a counter by
// arithmetic, so row counts and dates relative to today repeat from run to run; only the photo
// bytes are random. Commands go through desk.call with a session token, while the floors lock the
// connection and step a statement directly. Query plans are printed last. The time zone must be
// set before anything asks for the date.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using bench::kDays;
using bench::kDenials;
using bench::kMembers;
using bench::kPairs;
using bench::kPhotos;

struct Timing {
  double best = 0;
  double median = 0;
};

// Needs at least one round, since front() on an empty list is undefined; main makes sure of it.
// With 9 rounds the median is the fifth value, and with an even number the upper of the two middle
// ones. The first round is kept, so cold caches can show in the median when rounds are few.
Timing time_rounds(int rounds, const std::function<void()>& body) {
  std::vector<double> runs;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    body();
    runs.push_back(ms(Clock::now() - start));
  }
  std::sort(runs.begin(), runs.end());
  return {runs.front(), runs[runs.size() / 2]};
}

// Steps a bare statement to its end, reading its columns.
void bare_read(db::Connection& conn, const std::string& sql, const std::vector<std::string>& texts) {
  // Fetching each column as text makes SQLite really decode the row, as stepping alone would not.
  auto stmt = conn.prepare(sql);
  if (!stmt.ok()) {
    std::fprintf(stderr, "floor query failed: %s\n", stmt.error().detail.c_str());
    return;
  }
  // SQLite numbers parameters from 1, while the vector starts at 0.
  for (size_t i = 0; i < texts.size(); ++i) (void)stmt->bind(static_cast<int>(i + 1), texts[i]);
  size_t bytes = 0;
  while (stmt->step().value_or(false)) {
    for (int c = 0; c < stmt->column_count(); ++c) bytes += stmt->column_text(c).size();
  }
  // Gives the byte sum a use, so the compiler cannot discard it as unneeded.
  if (bytes == 1) std::printf(" ");
}

// EXPLAIN QUERY PLAN describes the plan without running the query; its fourth column holds the
// readable text. Nothing is bound, so callers write their values into the SQL.
void print_plan(db::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + sql);
  if (!stmt.ok()) return;
  while (stmt->step().value_or(false)) std::printf("      %s\n", stmt->column_text(3).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "UTC0", 1);
  tzset();
  palvex::testing::aim_default_services_at_loopback();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  if (const char* scale = std::getenv("PALVEX_BENCH_VISIT_SCALE")) {
    const int factor = std::clamp(std::atoi(scale), 1, 8);
    kPairs *= factor;
    kDenials *= factor;
  }
  // A second argument keeps only the runs whose label contains it.
  const std::string only = argc > 2 ? argv[2] : "";

  fakes::CommandDesk desk;
  desk.add_user("palvex", "bench-password");
  const std::string token = desk.sign_in("palvex", "bench-password");
  const std::string today = util::local_today();
  const int64_t today_number = *util::day_number(today);
  const int64_t midnight = today_number * 86400;
  auto day = [&](int back) { return *util::date_key_of_day(today_number - back); };

  auto start = Clock::now();
  {
    auto conn = desk.state()->db_conn.lock();
    if (!bench::generate_club(*conn, midnight)) return 1;
    // The desk's own writes keep the log short; one huge set-up transaction
    // would leave every later read searching it.
    if (!conn->exec_script("PRAGMA wal_checkpoint(TRUNCATE)").ok()) return 1;
    // The page benchmark (bench/page_views.py) runs the desk on this club.
    if (const char* keep = std::getenv("PALVEX_BENCH_KEEP_DB")) {
      auto stmt = conn->prepare("VACUUM INTO ?1");
      if (!stmt.ok() || !stmt->bind(1, std::string(keep)).ok() || !stmt->run().ok()) return 1;
      std::printf("database kept in %s\n", keep);
      return 0;
    }
  }
  std::printf("set-up: %d members (%d photos), 4 terminals, %d visits over %d days with raw events, in %.1f s\n",
              kMembers, kPhotos, 2 * kPairs + kDenials + 1460, kDays, ms(Clock::now() - start) / 1000);
  std::printf("database file: %.0f MB; cores: %u; rounds: %d (best and median, ms)\n\n",
              static_cast<double>(std::filesystem::file_size(desk.state()->db_path)) / 1e6,
              std::thread::hardware_concurrency(), rounds);

  std::printf("%-56s %9s %9s %12s\n", "run", "best", "median", "reply bytes");
  std::fflush(stdout);
  auto command = [&](const char* label, const std::string& name, json args) {
    if (!only.empty() && std::string(label).find(only) == std::string::npos) return;
    args["session_token"] = token;
    const std::string text = args.dump();
    size_t size = 0;
    bool ok = true;
    Timing t = time_rounds(rounds, [&] {
      auto outcome = desk.call(name, text);
      size = outcome.text.size();
      ok = ok && outcome.text.starts_with("{\"ok\":true");
    });
    std::printf("%-56s %9.2f %9.2f %12zu%s\n", label, t.best, t.median, size, ok ? "" : "  (FAILED)");
  };
  auto floor = [&](const char* label, const std::string& sql, const std::vector<std::string>& texts) {
    if (!only.empty()) return;
    auto conn = desk.state()->db_conn.lock();
    Timing t = time_rounds(rounds, [&] { bare_read(*conn, sql, texts); });
    std::printf("%-56s %9.2f %9.2f\n", label, t.best, t.median);
  };

  command("get_dashboard", "get_dashboard", json::object());
  if (only.empty()) {
    Timing t = time_rounds(rounds, [&] {
      auto conn = desk.state()->db_conn.lock();
      (void)commands::dashboard_at(*conn, *desk.state(), util::unix_now());
    });
    std::printf("%-56s %9.2f %9.2f\n", "  database lock held by it", t.best, t.median);
  }
  floor("  floor: read the visits of the last 9 days",
        "SELECT palvex_user_id, event_type, device_event_time, session_ends_at FROM attendance_events "
        "WHERE device_event_time >= ?1",
        {day(8)});

  command("hourly_occupancy, 92 days", "hourly_occupancy",
          {{"query", {{"date_from", day(91)}, {"date_to", today}}}});
  floor("  floor: read the visits from the day before",
        "SELECT palvex_user_id, event_type, device_event_time, session_ends_at FROM attendance_events "
        "WHERE device_event_time >= ?1",
        {day(92)});

  command("list_attendance, today, page of 100 + totals", "list_attendance",
          {{"query", {{"date_from", today}, {"date_to", today}, {"limit", 100}}}});
  floor("  floor: count today's visits", "SELECT COUNT(*) FROM attendance_events WHERE device_event_time >= ?1",
        {today});
  command("list_attendance, export of 100,000 (last 20 days)", "list_attendance",
          {{"query", {{"date_from", day(19)}, {"date_to", today}, {"limit", 100000}}}});
  floor("  floor: read the same visits' columns",
        "SELECT id, event_uuid, palvex_user_id, device_id, event_type, verification_type, access_result, "
        "denial_reason, device_event_time, received_at, cloud_sync_status FROM attendance_events "
        "WHERE device_event_time >= ?1 ORDER BY received_at DESC LIMIT 100000",
        {day(19)});
  command("list_attendance, no filter, page of 100 + totals", "list_attendance", {{"query", json::object()}});
  command("list_attendance, member \"anna\", today", "list_attendance",
          {{"query", {{"date_from", today}, {"date_to", today}, {"member", "anna"}}}});
  command("list_device_events, today, page of 100 + totals", "list_device_events",
          {{"query", {{"date_from", today}, {"date_to", today}}}});

  command("list_members, search \"anna\"", "list_members", {{"search", "anna"}, {"filter", ""}});
  command("list_members, search \"member 12\"", "list_members", {{"search", "member 12"}, {"filter", ""}});
  // The members view's widest measured keystroke asks for this one.
  command("list_members, search \"member 1\"", "list_members", {{"search", "member 1"}, {"filter", ""}});
  command("list_members, no search (every member)", "list_members", {{"search", ""}, {"filter", ""}});
  floor("  floor: read every member's listed columns",
        "SELECT id, palvex_user_id, name, profile_image, profile_image_cached IS NOT NULL, account_status, "
        "membership_status, plan_name, valid_until, access_allowed, deleted FROM members ORDER BY name COLLATE NOCASE",
        {});
  floor("  floor: the same columns from the listing index",
        "SELECT id, palvex_user_id, name, profile_image, account_status, access_allowed, deleted, membership_status, "
        "plan_name, valid_until FROM members ORDER BY name COLLATE NOCASE",
        {});
  command("get_member (with a cached photo)", "get_member", {{"member_id", 1}});

  command("member_day_history, two years daily", "member_day_history",
          {{"query", {{"member_id", 1}, {"date_from", day(kDays + 730)}}}});
  floor("  floor: read the member's visits",
        "SELECT device_event_time, event_type, session_ends_at FROM attendance_events WHERE palvex_user_id = 1", {});

  std::printf("\nquery plans:\n");
  commands::ReportQuery export_query;
  export_query.date_from = day(19);
  export_query.date_to = today;
  export_query.limit = 100000;
  commands::ReportQuery today_query;
  today_query.date_from = today;
  today_query.date_to = today;
  auto conn = desk.state()->db_conn.lock();
  const std::pair<const char*, std::string> plans[] = {
      {"visits (build_visit_intervals)",
       "SELECT palvex_user_id, device_event_time, event_type = 'check_in', session_ends_at FROM attendance_events "
       "WHERE access_result = 'allowed' AND event_type IN ('check_in', 'check_out') "
       "AND device_event_time >= '" + day(8) + "' ORDER BY device_event_time, id"},
      {"recent visits", "SELECT id FROM attendance_events a ORDER BY a.received_at DESC, a.id DESC LIMIT 8"},
      {"visit page (today, 100 rows)", commands::attendance_page_sql(today_query)},
      {"export page (list_attendance's rows, last 20 days)", commands::attendance_page_sql(export_query)},
      {"member list",
       "SELECT id, palvex_user_id, name, profile_image, account_status, access_allowed, deleted, membership_status, "
       "plan_name, valid_until FROM members ORDER BY name COLLATE NOCASE"},
      {"member names", "SELECT palvex_user_id, name FROM members WHERE name IS NOT NULL AND name <> ''"},
      {"members with a photo", "SELECT id FROM members WHERE profile_image_cached IS NOT NULL"},
      {"day history",
       "SELECT device_event_time FROM attendance_events WHERE palvex_user_id = 1 AND access_result = 'allowed' "
       "AND event_type IN ('check_in', 'check_out') AND device_event_time >= '2000-01-01' ORDER BY device_event_time, id"},
  };
  for (const auto& [label, sql] : plans) {
    std::printf("  %s\n", label);
    print_plan(*conn, sql);
  }
  return 0;
}

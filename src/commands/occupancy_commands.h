// The reports view's hourly occupancy and the desk's start view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "commands/args.h"
#include "commands/visits.h"
#include "sync/sync_status.h"
#include "util/result.h"

namespace palvex::commands {

// The argument object `query`; an absent key reads as "".
struct HourlyQuery {
  std::string date_from;
  std::string date_to;
};
Result<HourlyQuery> read_hourly_query(const FieldReader& fields);

struct HourlyOccupancy {
  HourlyReport report;
  std::string date_from;
  std::string date_to;
  int64_t days = 0;
};

// Empty dates mean today; the two are put in order. Checks the session
// without counting as activity.
Result<HourlyOccupancy> hourly_occupancy(AppState& state, std::string_view session_token, const HourlyQuery& query);
nlohmann::ordered_json hourly_occupancy_json(const HourlyOccupancy& occupancy);

struct DashboardOccupant {
  int64_t palvex_user_id = 0;
  std::string name;
  std::string checked_in_at;
  std::optional<std::string> session_until;
  // Local "%Y-%m-%d" of the check-in: open visits stay on site for days, and
  // the page names the day of one that is not today's.
  std::string checked_in_day;
};

struct HeatmapCell {
  std::string day;
  int hour = 0;
  int64_t count = 0;
};

struct RecentVisit {
  std::string time;
  std::string name;
  std::string event_type;
  std::string verification_type;
  std::optional<std::string> denial_reason;
  std::optional<int64_t> palvex_user_id;
};

struct Dashboard {
  int64_t members = 0;
  int64_t active_members = 0;
  int64_t check_ins_today = 0;
  int64_t check_outs_today = 0;
  int64_t denied_today = 0;
  HourlyReport today;
  bool session_mode = false;
  int64_t session_duration_mins = 90;
  std::vector<DashboardOccupant> occupants;
  std::vector<HeatmapCell> heatmap;
  std::vector<RecentVisit> recent;
  sync::SyncStatus sync;
};

// Everything from one hold of the database lock; the sync status is copied
// inside it. Checks the session without counting as activity.
Result<Dashboard> get_dashboard(AppState& state, std::string_view session_token);
// As above for an instant `now` (Unix seconds), for tests.
Result<Dashboard> dashboard_at(db::Connection& conn, AppState& state, int64_t now);
nlohmann::ordered_json dashboard_json(const Dashboard& dashboard);

}  // namespace palvex::commands

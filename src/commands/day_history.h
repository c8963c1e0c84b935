// A member's visits one line per day: first check-in, last check-out, time
// on site, counts and whether a visit is still open, with paging.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "commands/args.h"
#include "util/result.h"

namespace palvex::commands {

// The argument object `query`; absent texts read as "", absent integers 0.
struct MemberDayQuery {
  int64_t member_id = 0;  // required
  std::string date_from;
  std::string date_to;
  std::string status;  // "open", "complete" or anything (all days)
  int64_t limit = 0;
  int64_t offset = 0;
};
Result<MemberDayQuery> read_member_day_query(const FieldReader& fields);

struct MemberDayRow {
  std::string day;
  std::string in_time;
  std::optional<std::string> out_time;
  int64_t duration_minutes = 0;
  int64_t check_ins = 0;
  int64_t check_outs = 0;
  bool open_session = false;
};

struct MemberDayHistory {
  std::vector<MemberDayRow> rows;  // one page, newest day first
  int64_t total = 0;
  int64_t total_minutes = 0;
  int64_t retention_days = 0;
  bool session_mode = false;
  std::optional<std::string> kept_from;
  std::string date_from;
  std::string date_to;
};

// One stored event of a day, in time order.
struct DayEvent {
  std::string device_event_time;
  bool check_in = false;  // else a check-out
  std::optional<std::string> session_ends_at;
};

// The row of one day's events; none when the day has no check-in. Events
// whose time does not parse are left out. `today` decides whether an open
// visit outside session mode runs up to `now`.
std::optional<MemberDayRow> member_day_row(std::string_view day, const std::vector<DayEvent>& events,
                                           bool session_mode, int64_t session_minutes, bool today, int64_t now);

// Checks the session without counting as activity.
Result<MemberDayHistory> member_day_history(AppState& state, std::string_view session_token,
                                            const MemberDayQuery& query);

nlohmann::ordered_json member_day_history_json(const MemberDayHistory& history);

}  // namespace palvex::commands

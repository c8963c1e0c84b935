/*
 * Turns a member's stored attendance events into one row per day. member_day_history settles the
 * date range, loads the allowed check-ins and check-outs in time order and groups them by day.
 * member_day_row then pairs each day's events into visits, after which the rows are filtered by
 * status, summed and cut to one page. Each day is worked out alone, so a check-out after midnight
 * does not close the visit of the day before.
 */
#include "commands/day_history.h"

#include <algorithm>
#include <utility>

#include "auth/sessions.h"
#include "commands/api_response.h"
#include "commands/clock_text.h"
#include "db/conditions.h"
#include "db/store.h"
#include "hikvision/attendance_settings.h"
#include "util/text.h"
#include "util/time.h"
#include "util/utf8.h"

namespace palvex::commands {
namespace {

using nlohmann::ordered_json;

constexpr int64_t kDefaultPage = 25;
constexpr int64_t kMaxPage = 500;
constexpr int64_t kMaxRetentionDays = 3650;

std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }

}  // namespace

Result<MemberDayQuery> read_member_day_query(const FieldReader& fields) {
  MemberDayQuery query;
  PV_ASSIGN_OR_RETURN(query.member_id, fields.integer("member_id"));
  PV_ASSIGN_OR_RETURN(query.date_from, fields.text_or("date_from", ""));
  PV_ASSIGN_OR_RETURN(query.date_to, fields.text_or("date_to", ""));
  PV_ASSIGN_OR_RETURN(query.status, fields.text_or("status", ""));
  PV_ASSIGN_OR_RETURN(query.limit, fields.integer_or("limit", 0));
  PV_ASSIGN_OR_RETURN(query.offset, fields.integer_or("offset", 0));
  return query;
}

std::optional<MemberDayRow> member_day_row(std::string_view day, const std::vector<DayEvent>& events,
                                           bool session_mode, int64_t session_minutes, bool today, int64_t now) {
  MemberDayRow row;
  row.day = std::string(day);
  int64_t seconds = 0;
  // A span whose end lies before its start counts as zero, so it cannot take time away from other
  // visits.
  auto add = [&](int64_t from, int64_t to) { seconds += std::max<int64_t>(0, to - from); };
  struct Open {
    int64_t start;
    int64_t planned_end;
  };
  std::optional<Open> open;
  for (const DayEvent& event : events) {
    // A time that cannot be read says nothing about the visit.
    const std::optional<int64_t> at = util::timestamp_seconds(event.device_event_time);
    if (!at) continue;
    // A check-out closes the open visit at its own time, even past the planned end. Without an
    // open visit it adds no time but is still counted and shown as out_time.
    if (!event.check_in) {
      row.out_time = event_clock_text(event.device_event_time);
      ++row.check_outs;
      if (open) add(open->start, *at);
      open.reset();
      continue;
    }
    // A check-in during an open visit ends that visit first. In session mode it ends at the
    // planned end or at this check-in, whichever is earlier: with 60 minutes from 09:00, a
    // check-in at 11:00 ends it at 10:00 and one at 09:30 ends it at 09:30. Session mode counts
    // this implied end as a check-out; toggle mode does not.
    if (open) {
      const int64_t end = session_mode ? std::min(open->planned_end, *at) : *at;
      add(open->start, end);
      row.out_time = instant_clock_text(end);
      if (session_mode) ++row.check_outs;
    }
    if (row.check_ins == 0) row.in_time = event_clock_text(event.device_event_time);
    ++row.check_ins;
    std::optional<int64_t> planned;
    if (event.session_ends_at) planned = util::timestamp_seconds(*event.session_ends_at);
    // A missing or unreadable stored end falls back to the start plus the session length given by
    // the caller.
    open = Open{*at, planned ? *planned : *at + session_minutes * 60};
  }
  if (row.check_ins == 0) return std::nullopt;
  if (open) {
    // On a past day the visit is marked open but adds no time, since nothing tells when it ended.
    // While a visit is open, out_time may still show the end of an earlier one from the same day.
    if (!session_mode) {
      row.open_session = true;
      if (today) add(open->start, now);
    } else if (now < open->planned_end) {
      add(open->start, now);
      row.open_session = true;
    } else {
      row.out_time = instant_clock_text(open->planned_end);
      ++row.check_outs;
      add(open->start, open->planned_end);
    }
  }
  // Seconds are added up before the division, so two visits of 90 seconds give 3 minutes rather
  // than 2.
  row.duration_minutes = seconds / 60;
  return row;
}

Result<MemberDayHistory> member_day_history(AppState& state, std::string_view session_token,
                                            const MemberDayQuery& query) {
  PV_RETURN_IF_ERROR(auth::require_session(state, session_token, {}));
  auto conn = state.db_conn.lock();
  // Events are stored under palvex_user_id, so the local member id is translated first. Only a
  // missing row gets the message about the cache; other database errors pass through unchanged.
  Result<int64_t> member = db::query_integer(*conn, "SELECT palvex_user_id FROM members WHERE id = ?1", query.member_id);
  if (!member.ok()) {
    if (db::is_no_rows(member.error())) return new_app_error("That member is not in the local cache.");
    return member.error();
  }

  MemberDayHistory history;
  const std::string today = util::local_today();
  history.retention_days =
      std::clamp<int64_t>(db::read_int_setting(*conn, "attendance_retention_days", 0), 0, kMaxRetentionDays);
  history.kept_from = util::retention_cutoff_date(history.retention_days);
  PV_ASSIGN_OR_RETURN(std::string mode, db::read_setting(*conn, "attendance_mode"));
  history.session_mode = mode == "entrance_only";
  const int64_t session_minutes = hikvision::read_session_duration_mins(*conn);

  history.date_to = trimmed(query.date_to);
  // Dates are compared as text, which matches calendar order for the form YYYY-MM-DD. The end is
  // capped at today and the start raised to the retention limit before a reversed pair is swapped.
  // With both dates empty and no limit, the range runs from 1970-01-01 to today.
  if (history.date_to.empty() || history.date_to > today) history.date_to = today;
  history.date_from = trimmed(query.date_from);
  if (history.date_from.empty()) history.date_from = history.kept_from.value_or("1970-01-01");
  if (history.kept_from && history.date_from < *history.kept_from) history.date_from = *history.kept_from;
  if (history.date_from > history.date_to) std::swap(history.date_from, history.date_to);

  db::Conditions conditions;
  conditions.add_day_from("device_event_time", history.date_from);
  conditions.add_day_to("device_event_time", history.date_to);
  PV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn->prepare("SELECT device_event_time, event_type, session_ends_at FROM attendance_events "
                                    "WHERE palvex_user_id = ? AND access_result = 'allowed' "
                                    "AND event_type IN ('check_in', 'check_out')" +
                                    conditions.and_more() + " ORDER BY device_event_time, id"));
  PV_RETURN_IF_ERROR(stmt.bind(1, *member));
  // The member id fills the first placeholder, so the values of the appended date conditions start
  // at the second.
  PV_RETURN_IF_ERROR(conditions.bind(stmt, 2));

  // Days in time order, each with its events in order.
  std::vector<std::pair<std::string, std::vector<DayEvent>>> days;
  for (;;) {
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    DayEvent event{stmt.column_text(0), stmt.column_text(1) == "check_in", stmt.column_optional_text(2)};
    // day is a view into the event's own text, so it must be used before the event is moved into
    // the list. Comparing with the last group alone is enough because the query sorts by time.
    const std::string_view day = util::first_characters(event.device_event_time, 10);
    if (days.empty() || days.back().first != day) days.emplace_back(std::string(day), std::vector<DayEvent>{});
    days.back().second.push_back(std::move(event));
  }

  // Read once, so all rows are judged against the same instant.
  const int64_t now = util::unix_now();
  const std::string status = trimmed(query.status);
  std::vector<MemberDayRow> rows;
  // The groups lie oldest first, and walking them backwards puts the newest day on top.
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    std::optional<MemberDayRow> row =
        member_day_row(it->first, it->second, history.session_mode, session_minutes, it->first == today, now);
    if (!row) continue;
    if (status == "complete" && row->open_session) continue;
    if (status == "open" && !row->open_session) continue;
    // Summed after the status filter and before paging, so total_minutes and total cover all
    // matching days, not just the page returned.
    history.total_minutes += row->duration_minutes;
    rows.push_back(std::move(*row));
  }
  history.total = static_cast<int64_t>(rows.size());
  const int64_t limit = query.limit <= 0 ? kDefaultPage : std::min(query.limit, kMaxPage);
  const int64_t offset = std::max<int64_t>(query.offset, 0);
  // With 30 rows and no limit given, offset 0 returns 25 rows and offset 25 the other 5. An offset
  // past the end returns none but keeps the totals. Testing i - offset avoids the sum offset +
  // limit, which could overflow for a huge offset.
  for (int64_t i = offset; i < history.total && i - offset < limit; ++i) history.rows.push_back(std::move(rows[i]));
  return history;
}

ordered_json member_day_history_json(const MemberDayHistory& history) {
  ordered_json rows = ordered_json::array();
  for (const MemberDayRow& row : history.rows) {
    ordered_json item;
    item["day"] = row.day;
    item["in_time"] = row.in_time;
    item["out_time"] = nullable_text(row.out_time);
    item["duration_minutes"] = row.duration_minutes;
    item["duration_label"] = duration_label(row.duration_minutes);
    item["check_ins"] = row.check_ins;
    item["check_outs"] = row.check_outs;
    item["open_session"] = row.open_session;
    rows.push_back(std::move(item));
  }
  ordered_json out;
  out["rows"] = std::move(rows);
  out["total"] = history.total;
  out["total_minutes"] = history.total_minutes;
  out["retention_days"] = history.retention_days;
  // session_mode is true only when the stored setting is entrance_only; any other value is
  // reported as toggle.
  out["occupancy_mode"] = history.session_mode ? "session" : "toggle";
  out["kept_from"] = nullable_text(history.kept_from);
  out["date_from"] = history.date_from;
  out["date_to"] = history.date_to;
  return out;
}

}  // namespace palvex::commands

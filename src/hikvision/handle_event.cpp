/*
 * Turns pushed access events into attendance records. An event is parsed, filtered, matched to an
 * active terminal and, through its employee number, to a member, then passed on for storing; a
 * newly recorded, granted scan of a known member also yields a prompt. With an event inbox, pushed
 * objects are only queued here and the recorder later calls record_pushed_event_locked; without
 * one, handle_access_event records them at once. That shared step leaves locking, committing and
 * starting the prompt to its caller.
 */
#include "hikvision/handle_event.h"

#include <optional>

#include "db/event_inbox.h"
#include "db/store.h"
#include "hikvision/attendance_rules.h"
#include "hikvision/attendance_settings.h"
#include "hikvision/record_event.h"
#include "hikvision/screen_name.h"
#include "logging/logging.h"
#include "util/text.h"
#include "util/time.h"

namespace palvex::hikvision {

namespace {

constexpr std::string_view kDeviceNotFound = "That device could not be found.";

// What the handler reads about the terminal and the member before recording.
struct ScanContext {
  db::DeviceRecord device;
  // Can be set while `member` is none, when the number is readable but no member was loaded for
  // it.
  std::optional<int64_t> palvex_user_id;
  std::optional<db::MemberRecord> member;
  std::string label;
};

// The active terminal that delivered the event: by id when the sender's
// terminal is known, else by the peer address. None when there is no such
// terminal.
Result<std::optional<int64_t>> active_terminal(db::Connection& conn, const EventSender& sender) {
  // A set device id takes precedence over the address, whatever the channel. If several active
  // rows share an address, the lowest id is taken.
  const bool by_address = !sender.device_id;
  PV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare(by_address ? "SELECT id FROM devices WHERE is_active = 1 AND ip_address = ?1"
                                                " ORDER BY id LIMIT 1"
                                              : "SELECT id FROM devices WHERE is_active = 1 AND id = ?1"));
  PV_RETURN_IF_ERROR(by_address ? stmt.bind(1, sender.peer_address) : stmt.bind(1, *sender.device_id));
  PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
  if (!has_row) return std::optional<int64_t>();
  return std::optional<int64_t>(stmt.column_int64(0));
}

// The log label: the direction a granted scan will get, or the start of the
// denial text.
Result<std::string> scan_label(db::Connection& conn, const AccessVerdict& verdict, const ScanContext& context) {
  if (!verdict.granted) {
    return denial_reason_or_default(denial_reason_for_member(context.member, verdict.denial_reason)).substr(0, 16);
  }
  // Stays none when the employee number gives no user id; the direction is then chosen from the
  // mode and the terminal's own direction.
  std::optional<std::string> last_direction;
  if (context.palvex_user_id) {
    PV_ASSIGN_OR_RETURN(last_direction, db::last_direction_today(conn, *context.palvex_user_id, util::local_today()));
  }
  const std::string mode = read_attendance_mode(conn);
  return std::string(choose_event_type(mode, context.device.direction, last_direction) == "check_out" ? "Check-out"
                                                                                                      : "Check-in");
}

std::string sender_text(const EventSender& sender) {
  if (sender.channel == EventChannel::Listener) return sender.peer_address;
  return "alert stream of device " + std::to_string(sender.device_id.value_or(0));
}

// These texts are stored with the inbox rows, and the recorder's sender_of compares against
// "alert_stream". A changed spelling there would turn stream events into listener events.
std::string_view channel_name(EventChannel channel) {
  return channel == EventChannel::Listener ? "listener" : "alert_stream";
}

}  // namespace

// Leaves the device id unset, so the terminal is found by its peer address.
EventSender EventSender::listener(std::string peer_address) {
  return EventSender{EventChannel::Listener, std::move(peer_address), std::nullopt};
}

EventSender EventSender::listener_terminal(std::string peer_address, int64_t device_id) {
  return EventSender{EventChannel::Listener, std::move(peer_address), device_id};
}

EventSender EventSender::alert_stream(int64_t device_id) {
  return EventSender{EventChannel::AlertStream, "", device_id};
}

// Both the direct path and the recorder apply this filter, so the same events pass either way.
// Blank means empty after trimming: a number of spaces with a name still passes, but two blank
// fields do not.
bool is_recordable_push(const AccessEvent& event) {
  if (!classify_access_event(event.major, event.minor, event.verify_mode).is_access_event) return false;
  return !util::trim_unicode(event.employee_no).empty() || !util::trim_unicode(event.name).empty();
}

// Needs the database lock held and a transaction open on `conn`. The prompt is returned rather
// than started because the record does not last until the caller commits.
Result<PushedOutcome> record_pushed_event_locked(db::Connection& conn, const EventSender& sender, AccessEvent event,
                                                 const std::string& received_at) {
  const AccessVerdict verdict = classify_access_event(event.major, event.minor, event.verify_mode);
  const int64_t serial = event.serial_no.value_or(0);
  ScanContext context;
  PV_ASSIGN_OR_RETURN(std::optional<int64_t> device_id, active_terminal(conn, sender));
  // An empty outcome rather than an error: the recorder then counts the row as done, where an
  // error would hold it and the later rows in the inbox.
  if (!device_id) {
    logging::debug(logging::kTargetSync, "access event of no active terminal was not recorded",
                   {{"sender", sender_text(sender)}, {"serial", serial}});
    return PushedOutcome{};
  }
  PV_ASSIGN_OR_RETURN(std::optional<db::DeviceRecord> device, db::load_device_record(conn, *device_id));
  if (!device) return new_app_error(kDeviceNotFound);
  context.device = std::move(*device);
  context.palvex_user_id = employee_number_value(event.employee_no);
  if (context.palvex_user_id) {
    PV_ASSIGN_OR_RETURN(context.member, db::load_member_record(conn, *context.palvex_user_id));
  }
  // Worked out before the event is stored, since afterwards the last direction of today could be
  // that of this very scan. The label is used only in the log line below.
  PV_ASSIGN_OR_RETURN(context.label, scan_label(conn, verdict, context));

  std::optional<std::string> member_name;
  if (context.member) {
    std::string stripped = strip_prompt_prefix(context.member->name.value_or(""));
    // A name that is empty once the prefix is stripped counts as no name, so display_name is not
    // handed an empty member name.
    if (!stripped.empty()) member_name = std::move(stripped);
  }
  const std::string name = display_name(member_name, event.name);
  event.name = name;
  // received_at is the time of arrival, not of recording, so a wait in the inbox does not shift
  // the scan. It also stays the same on a retry, which matters because a reference without a
  // serial contains the event time.
  if (util::trim_unicode(event.event_time).empty()) event.event_time = received_at;

  Result<RecordOutcome> outcome =
      record_access_event_locked(conn, context.device.id, context.device.direction, std::move(event),
                                 EventOrigin::Pushed);
  if (!outcome.ok()) {
    logging::warn(logging::kTargetSync, "attendance event was not stored",
                  {{"serial", serial}, {"message", outcome.error().message}, {"detail", outcome.error().detail}});
    return outcome.error();
  }
  PushedOutcome result;
  // An outcome other than Recorded is still a success but gives no prompt, so an event moved twice
  // does not prompt twice.
  result.created = *outcome == RecordOutcome::Recorded;
  if (result.created && verdict.granted && context.member) {
    result.prompt = NextScanPrompt{context.device.id, context.member->palvex_user_id, name, serial};
  }
  logging::info(logging::kTargetSync, "attendance prompt processed",
                {{"serial", serial}, {"label", context.label}, {"allowed", verdict.granted}, {"created", result.created}});
  return result;
}

Status handle_access_event(const SharedState& state, const EventSender& sender, std::string_view event_object) {
  std::optional<AccessEvent> event = parse_access_event(event_object);
  // Filtered before the lock is taken. An object that does not parse or is not recordable is
  // dropped and reported as success.
  if (!event || !is_recordable_push(*event)) return ok_status();
  const std::string received_at = util::now_rfc3339();
  PushedOutcome outcome;
  {
    // The inner scope releases the connection before the worker starts, and a failed commit
    // returns before any prompt.
    auto conn = state->db_conn.lock();
    PV_ASSIGN_OR_RETURN(db::Transaction tx, db::Transaction::begin(*conn));
    PV_ASSIGN_OR_RETURN(outcome, record_pushed_event_locked(*conn, sender, std::move(*event), received_at));
    PV_RETURN_IF_ERROR(tx.commit());
  }
  if (outcome.prompt) start_screen_name_worker(state, std::move(*outcome.prompt));
  return ok_status();
}

Status take_in_pushed_events(const SharedState& state, EventChannel channel, int64_t device_id,
                             std::vector<std::string> event_objects) {
  if (!state->event_inbox) {
    const EventSender sender = channel == EventChannel::Listener ? EventSender::listener_terminal("", device_id)
                                                                 : EventSender::alert_stream(device_id);
    // Each object has its own transaction: if the second of three fails, the first stays recorded
    // and the third is not tried.
    for (const std::string& object : event_objects) PV_RETURN_IF_ERROR(handle_access_event(state, sender, object));
    return ok_status();
  }
  // One arrival time serves the whole batch.
  const std::string received_at = util::now_rfc3339();
  std::vector<db::InboxEvent> events;
  events.reserve(event_objects.size());
  for (std::string& object : event_objects) {
    // Objects are queued as unparsed text; parsing and filtering wait for the recorder.
    events.push_back(db::InboxEvent{device_id, std::string(channel_name(channel)), std::move(object), received_at});
  }
  return state->event_inbox->submit(std::move(events));
}

}  // namespace palvex::hikvision

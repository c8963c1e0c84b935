/*
 * Decides from plain values which way a granted scan counts, how a refusal is worded and which
 * name is shown. The functions keep no state and do not query the database; apart from their
 * arguments they use only today's local date, to judge an expiry. A cached member record is
 * unpacked into the arguments of the denial rules, and the shown name falls back on the event name
 * once its prompt word is cut.
 */
#include "hikvision/attendance_rules.h"

#include <array>

#include "util/decimal.h"
#include "util/text.h"
#include "util/time.h"

namespace palvex::hikvision {

std::string choose_event_type(std::string_view mode, std::string_view direction,
                              const std::optional<std::string>& last_direction) {
  if (mode == "exit_only") return "check_out";
  if (mode == "device_direction" && direction == "entrance") return "check_in";
  if (mode == "device_direction" && direction == "exit") return "check_out";
  if (mode == "entrance_only") return "check_in";
  // Also reached by "device_direction" when the direction is neither "entrance" nor "exit".
  // Without an earlier scan the empty optional compares unequal, so the day's first scan is a
  // check_in.
  return last_direction == "check_in" ? "check_out" : "check_in";
}

std::optional<std::string> member_denial_reason(bool unrestricted, const std::optional<std::string>& account_status,
                                                const std::optional<std::string>& membership_status,
                                                const std::optional<std::string>& valid_until,
                                                const std::optional<std::string>& terminal_reason) {
  if (unrestricted) return terminal_reason;
  const std::string account = util::ascii_lowercase(account_status.value_or(""));
  const std::string membership = util::ascii_lowercase(membership_status.value_or(""));
  if (account == "suspended" || account == "inactive") return "Inactive account";
  if (membership == "expired") return "Expired membership";
  // Compares the first ten characters as text, which orders dates correctly while both sides are
  // written year first: "2024-03-09" comes before "2024-03-10". The last valid day itself is not
  // expired, and a shorter value is skipped.
  if (valid_until && valid_until->size() >= 10 && valid_until->compare(0, 10, util::local_today()) < 0) {
    return "Expired membership";
  }
  if (membership == "suspended") return "Suspended membership";
  // The statuses show no cause although access is refused, so a general text is given; a missing
  // status is treated like "active".
  if (membership.empty() || membership == "active") return "Access not allowed";
  return "Inactive membership";
}

std::optional<std::string> denial_reason_for_member(const std::optional<db::MemberRecord>& member,
                                                    const std::optional<std::string>& terminal_reason) {
  // Passing true returns the terminal's reason before the empty statuses are looked at.
  if (!member) return member_denial_reason(true, std::nullopt, std::nullopt, std::nullopt, terminal_reason);
  return member_denial_reason(member->access_allowed, member->account_status, member->membership_status,
                              member->valid_until, terminal_reason);
}

std::string denial_reason_or_default(const std::optional<std::string>& reason) { return reason.value_or("Denied"); }

std::string strip_prompt_prefix(std::string_view name) {
  // Longer forms first would change nothing: "Check-in·" is tried before
  // "Check-in· ", and the trim after the cut removes the blank either way.
  static constexpr std::array<std::string_view, 6> kPrefixes = {
      "Check-in ", "Check-out ", "Check-in\u00b7", "Check-out\u00b7", "Check-in\u00b7 ", "Check-out\u00b7 "};
  std::string_view text = util::trim_unicode(name);
  for (std::string_view prefix : kPrefixes) {
    if (text.starts_with(prefix)) {
      // One prefix at most is cut: "Check-in Check-out Ann" becomes "Check-out Ann".
      text = util::trim_unicode(text.substr(prefix.size()));
      break;
    }
  }
  return std::string(text);
}

std::string display_name(const std::optional<std::string>& member_name, std::string_view event_name) {
  if (member_name) return *member_name;
  std::string stripped = strip_prompt_prefix(event_name);
  return stripped.empty() ? std::string("Member") : stripped;
}

std::optional<int64_t> employee_number_value(std::string_view employee_no) {
  return util::parse_signed_decimal(employee_no);
}

}  // namespace palvex::hikvision

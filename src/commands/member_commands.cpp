#include "commands/member_commands.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <unordered_map>

#include "auth/sessions.h"
#include "commands/api_response.h"
#include "commands/audit.h"
#include "commands/member_photo.h"
#include "db/store.h"
#include "secure_storage/secrets_table.h"
#include "sync/member_download.h"
#include "sync/member_records.h"
#include "sync/profile_images.h"
#include "sync/service_request.h"
#include "util/json_text.h"
#include "util/text.h"

namespace palvex::commands {
namespace {

using nlohmann::ordered_json;

// An empty value becomes JSON null, so the key stays in the output and "no value" can be told from
// 0.
ordered_json nullable_integer(const std::optional<int64_t>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The running forms of the two summaries over a member's terminal rows, so
// that a list of thousands keeps no rows, only counts.
struct EnrolmentTally {
  bool rows = false;
  bool enrolled = false;
  bool unknown = false;
  void add(const std::optional<int64_t>& value) {
    rows = true;
    enrolled = enrolled || (value && *value > 0);
    unknown = unknown || !value;
  }
  std::string_view text() const {
    if (enrolled) return "enrolled";
    return rows && !unknown ? "not_enrolled" : "unknown";
  }
};

struct SyncTally {
  size_t rows = 0;
  size_t synced = 0;
  bool error = false;
  void add(std::string_view status) {
    ++rows;
    synced += status == "synced" ? 1 : 0;
    error = error || status == "error";
  }
  std::string_view text() const {
    if (rows == 0) return "not_synced";
    if (synced == rows) return "synced";
    if (synced > 0) return "partial";
    return error ? "error" : "not_synced";
  }
};

// One member's tallies, fed row by row in list_members. A member without terminal rows keeps them
// empty, which reads as "not_synced" and "unknown".
struct TerminalRows {
  SyncTally sync;
  EnrolmentTally faces;
  EnrolmentTally fingerprints;
};

bool keeps_by_keyword(std::string_view filter, std::string_view account_status, bool access_allowed) {
  if (filter == "active") return account_status == "active";
  if (filter == "inactive") return account_status != "active";
  if (filter == "access_allowed") return access_allowed;
  if (filter == "access_denied") return !access_allowed;
  return true;
}

// About the text of one member up to its terminal summary.
constexpr size_t kListedHeadBytes = 288;

// One kept member of the list: where its text up to the terminal summary
// lies in the written heads, and what the rest of its text needs.
struct ListedMember {
  int64_t id = 0;
  int64_t palvex_user_id = 0;
  size_t begin = 0;
  size_t end = 0;
  bool deleted = false;
  bool ties_previous = false;  // its name equals the previous kept member's under NOCASE
};

// A nullable text column as stored: its JSON string, or null.
void append_stored_text(std::string& out, const std::optional<std::string_view>& text) {
  if (text) {
    util::append_json_string(out, *text);
  } else {
    out += "null";
  }
}

// Whether `name` with ASCII letters lower-cased holds `search` (already
// lower-cased), without making the lower-cased copy.
bool name_contains(std::string_view name, std::string_view search) {
  if (search.size() > name.size()) return false;
  // Tries each start at which the search still fits; an empty search matches at once. Only the
  // name is folded, so a capital left in `search` would never match. "lub" is found in "Club" at
  // 1.
  for (size_t at = 0; at + search.size() <= name.size(); ++at) {
    size_t i = 0;
    while (i < search.size() && util::ascii_lower(name[at + i]) == search[i]) ++i;
    if (i == search.size()) return true;
  }
  return false;
}

// The search as a member number: its decimal text exactly, so "012" or
// "+12" is none.
std::optional<int64_t> search_number(const std::string& search) {
  // The longest int64_t text, the minimum with its sign, has 20 characters, so a longer search
  // cannot be a number.
  if (search.empty() || search.size() > 20) return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(search.data(), search.data() + search.size(), value);
  // from_chars stops at the first character it cannot use, so the end is compared too: "12a"
  // parses as 12 but stops after two characters. Writing the value back catches leading zeros.
  if (error != std::errc() || end != search.data() + search.size() || std::to_string(value) != search) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string enrolment_text(const std::optional<int64_t>& value) {
  if (!value) return "unknown";
  return *value > 0 ? "enrolled" : "not_enrolled";
}

std::string enrolment_summary(const std::vector<std::optional<int64_t>>& values) {
  EnrolmentTally tally;
  for (const auto& value : values) tally.add(value);
  return std::string(tally.text());
}

std::string member_sync_summary(const std::vector<std::string>& statuses) {
  SyncTally tally;
  for (const std::string& status : statuses) tally.add(status);
  return std::string(tally.text());
}

Status list_members(AppState& state, std::string_view session_token, std::string_view search_text,
                    std::string_view filter, std::string& out) {
  PV_RETURN_IF_ERROR(auth::require_session(state, session_token, {}));
  const std::string search = util::ascii_lowercase(util::trim_unicode(search_text));
  const std::optional<int64_t> number = search_number(search);
  auto conn = state.db_conn.lock();
  // Both reads are served by indexes alone: a member row holds its cached
  // photo, and reading the rows would read every photo's pages.
  std::vector<int64_t> with_photo;  // in id order, from the index
  {
    PV_ASSIGN_OR_RETURN(db::Statement stmt, conn->prepare("SELECT id FROM members "
                                                          "WHERE profile_image_cached IS NOT NULL ORDER BY id"));
    for (;;) {
      PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
      if (!has_row) break;
      with_photo.push_back(stmt.column_int64(0));
    }
  }
  // Ordered by name only, so the listing index gives the rows in order;
  // ties go by id, put in order below (asking SQL for it sorted every row).
  PV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn->prepare("SELECT id, palvex_user_id, name, profile_image, account_status, access_allowed, "
                                    "deleted, membership_status, plan_name, valid_until "
                                    "FROM members ORDER BY name COLLATE NOCASE"));
  // Each kept member's text up to its terminal summary is written as it is
  // read; the summaries follow once the terminal rows are counted.
  // Room for every member up front: growing megabytes step by step copied
  // them again and again. Pages of room a narrow search leaves unused are
  // never touched.
  PV_ASSIGN_OR_RETURN(int64_t members, db::query_scalar_integer(*conn, "SELECT COUNT(*) FROM members"));
  std::string heads;
  heads.reserve(static_cast<size_t>(members) * kListedHeadBytes);
  std::vector<ListedMember> kept;
  kept.reserve(static_cast<size_t>(members));
  std::string previous_name;
  bool previous_unnamed = false;
  size_t members_read = 0;
  // Each column is read with one call where it can be: NULL texts come back
  // as no text, and a NULL flag reads 0, which is not 1.
  for (;;) {
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    ++members_read;
    ListedMember member;
    member.deleted = stmt.column_int64(6) == 1;
    if (member.deleted != (filter == "removed")) continue;
    member.palvex_user_id = stmt.column_int64(1);
    const std::optional<std::string_view> stored_name = stmt.column_optional_view(2);
    const std::string_view name = stored_name.value_or(std::string_view());
    if (!search.empty() && number != member.palvex_user_id && !name_contains(name, search)) continue;
    const std::string_view account_status = stmt.column_view(4);
    const bool access_allowed = stmt.column_int64(5) == 1;
    if (!keeps_by_keyword(filter, account_status, access_allowed)) continue;
    member.id = stmt.column_int64(0);
    // Names equal under NOCASE (ASCII case folded, same length) are ties;
    // NULL sorts before every text, "" included.
    const bool unnamed = !stored_name;
    member.ties_previous = !kept.empty() && unnamed == previous_unnamed && util::ascii_iequals(name, previous_name);
    previous_name.assign(name);
    previous_unnamed = unnamed;

    member.begin = heads.size();
    heads += "{\"id\":";
    util::append_json_integer(heads, member.id);
    heads += ",\"palvex_user_id\":";
    util::append_json_integer(heads, member.palvex_user_id);
    heads += ",\"name\":";
    util::append_json_string(heads, name);
    heads += ",\"profile_image\":";
    if (std::binary_search(with_photo.begin(), with_photo.end(), member.id)) {
      util::append_json_string(heads, member_photo_address(member.id));
    } else if (const std::optional<std::string_view> image = stmt.column_optional_view(3); image && !image->empty()) {
      util::append_json_string(heads, *image);
    } else {
      heads += "null";
    }
    heads += ",\"account_status\":";
    util::append_json_string(heads, account_status);
    heads += ",\"membership_status\":";
    append_stored_text(heads, stmt.column_optional_view(7));
    heads += ",\"plan_name\":";
    append_stored_text(heads, stmt.column_optional_view(8));
    heads += ",\"valid_until\":";
    append_stored_text(heads, stmt.column_optional_view(9));
    heads += access_allowed ? ",\"access_allowed\":true" : ",\"access_allowed\":false";
    member.end = heads.size();
    kept.push_back(member);
  }
  for (size_t first = 0; first < kept.size();) {
    size_t past = first + 1;
    while (past < kept.size() && kept[past].ties_previous) ++past;
    if (past - first > 1) {
      std::sort(kept.begin() + first, kept.begin() + past,
                [](const ListedMember& a, const ListedMember& b) { return a.id < b.id; });
    }
    first = past;
  }

  // The terminal rows of the kept members: looked up member by member when
  // the search kept few, else read in one pass over the table.
  std::unordered_map<int64_t, TerminalRows> rows;
  rows.reserve(kept.size());
  for (const ListedMember& member : kept) rows.emplace(member.palvex_user_id, TerminalRows{});
  auto add_row = [&](const db::Statement& row) {
    auto it = rows.find(row.column_int64(0));
    if (it == rows.end()) return;
    it->second.sync.add(row.column_view(1));
    it->second.faces.add(row.column_optional_int64(2));
    it->second.fingerprints.add(row.column_optional_int64(3));
  };
  const bool few = kept.size() * 4 < members_read;
  PV_ASSIGN_OR_RETURN(db::Statement terminal_rows,
                      conn->prepare(few ? "SELECT palvex_user_id, sync_status, face_enrolled, fingerprint_enrolled "
                                          "FROM device_members WHERE palvex_user_id = ?1"
                                        : "SELECT palvex_user_id, sync_status, face_enrolled, fingerprint_enrolled "
                                          "FROM device_members"));
  auto read_rows = [&]() -> Status {
    for (;;) {
      PV_ASSIGN_OR_RETURN(bool has_row, terminal_rows.step());
      if (!has_row) return ok_status();
      add_row(terminal_rows);
    }
  };
  if (!few) PV_RETURN_IF_ERROR(read_rows());
  for (size_t i = 0; few && i < kept.size(); ++i) {
    terminal_rows.reset();
    PV_RETURN_IF_ERROR(terminal_rows.bind(1, kept[i].palvex_user_id));
    PV_RETURN_IF_ERROR(read_rows());
  }

  const bool synced_only = filter == "synced";
  const bool unsynced_only = filter == "not_synced";
  out.reserve(out.size() + heads.size() + kept.size() * 96 + 2);
  out += '[';
  bool first = true;
  for (const ListedMember& member : kept) {
    const TerminalRows& own = rows[member.palvex_user_id];
    const std::string_view sync = own.sync.text();
    if ((synced_only && sync != "synced") || (unsynced_only && sync == "synced")) continue;
    if (!first) out += ',';
    first = false;
    out.append(heads, member.begin, member.end - member.begin);
    // The three summaries are fixed words that need no escaping.
    out += ",\"hikvision_sync\":\"";
    out += sync;
    out += "\",\"face\":\"";
    out += own.faces.text();
    out += "\",\"fingerprint\":\"";
    out += own.fingerprints.text();
    out += member.deleted ? "\",\"deleted\":true}" : "\",\"deleted\":false}";
  }
  out += ']';
  return ok_status();
}

Result<int64_t> member_number(db::Connection& conn, int64_t member_id) {
  return db::query_integer(conn, "SELECT palvex_user_id FROM members WHERE id = ?1", member_id);
}

Result<MemberDetail> load_member_detail(db::Connection& conn, int64_t member_id) {
  MemberDetail detail;
  {
    PV_ASSIGN_OR_RETURN(db::Statement stmt,
                        conn.prepare("SELECT id, palvex_user_id, name, profile_image, profile_image_cached, "
                                     "account_status, membership_id, membership_type, membership_status, plan_name, "
                                     "payment_type, payment_status, valid_from, valid_until, access_allowed, "
                                     "palvex_updated_at, deleted FROM members WHERE id = ?1"));
    PV_RETURN_IF_ERROR(stmt.bind(1, member_id));
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) return new_app_error("That member is not in the local cache.");
    // The column numbers follow the SELECT list above; a column added in its middle shifts every
    // later read.
    detail.id = stmt.column_int64(0);
    detail.palvex_user_id = stmt.column_int64(1);
    detail.name = stmt.column_text(2);
    // The cached copy (column 4) goes in first and the source address (column 3) second, the
    // reverse of their order in the SELECT.
    detail.profile_image = db::profile_image_for_display(stmt.column_optional_text(4), stmt.column_optional_text(3));
    detail.account_status = stmt.column_text(5);
    detail.membership_id = stmt.column_optional_int64(6);
    detail.membership_type = stmt.column_optional_text(7);
    detail.membership_status = stmt.column_optional_text(8);
    detail.plan_name = stmt.column_optional_text(9);
    detail.payment_type = stmt.column_optional_text(10);
    detail.payment_status = stmt.column_optional_text(11);
    detail.valid_from = stmt.column_optional_text(12);
    detail.valid_until = stmt.column_optional_text(13);
    detail.access_allowed = !stmt.is_null(14) && stmt.column_int64(14) == 1;
    detail.palvex_updated_at = stmt.column_optional_text(15);
    detail.deleted = !stmt.is_null(16) && stmt.column_int64(16) == 1;
  }
  // The member test sits in the ON clause, so an active terminal with no row for this member still
  // comes back, with NULL in the dm columns. In the WHERE clause it would drop those terminals
  // from the detail.
  PV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare("SELECT d.id, d.name, dm.hikvision_employee_no, dm.sync_status, dm.face_enrolled, "
                                   "dm.fingerprint_enrolled, dm.access_enabled, dm.last_synced_at, dm.last_error "
                                   "FROM devices d LEFT JOIN device_members dm "
                                   "ON dm.device_id = d.id AND dm.palvex_user_id = ?1 "
                                   "WHERE d.is_active = 1 ORDER BY d.name"));
  PV_RETURN_IF_ERROR(stmt.bind(1, detail.palvex_user_id));
  for (;;) {
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    MemberDeviceState device;
    device.device_id = stmt.column_int64(0);
    device.device_name = stmt.column_text(1);
    // Defaults for a terminal that has no row yet: member 1042 shows employee number "1042",
    // "not_synced", both enrolments "unknown" and access off.
    device.hikvision_employee_no =
        stmt.column_optional_text(2).value_or(std::to_string(detail.palvex_user_id));
    device.sync_status = stmt.column_optional_text(3).value_or("not_synced");
    device.face = enrolment_text(stmt.column_optional_int64(4));
    device.fingerprint = enrolment_text(stmt.column_optional_int64(5));
    device.access_enabled = !stmt.is_null(6) && stmt.column_int64(6) == 1;
    device.last_synced_at = stmt.column_optional_text(7);
    device.last_error = stmt.column_optional_text(8);
    detail.devices.push_back(std::move(device));
  }
  return detail;
}

Result<MemberDetail> get_member(AppState& state, std::string_view session_token, int64_t member_id) {
  PV_RETURN_IF_ERROR(auth::require_session(state, session_token, {}));
  auto conn = state.db_conn.lock();
  return load_member_detail(*conn, member_id);
}

// Takes the lock three times: to read the number and the service settings, to store and queue, and
// to audit and read the detail. The request and the photo caching run with it released, so a slow
// service does not hold up other users of the database.
Result<MemberDetail> refresh_member_from_palvex(const SharedState& state, std::string_view session_token,
                                                int64_t member_id) {
  PV_ASSIGN_OR_RETURN(auth::Session session, auth::require_session(*state, session_token, {.touch = true}));
  int64_t number = 0;
  std::string base_url;
  std::optional<std::string> token;
  {
    auto conn = state->db_conn.lock();
    // An unknown member id ends the call here, before anything is sent.
    PV_ASSIGN_OR_RETURN(number, member_number(*conn, member_id));
    PV_ASSIGN_OR_RETURN(std::string stored_url, db::read_setting(*conn, "palvex_base_url"));
    base_url = sync::normalize_palvex_base_url(stored_url);
    PV_ASSIGN_OR_RETURN(token, secure_storage::read_secret(*conn, state->data_key, "palvex_token"));
  }
  if (!token || token->empty()) return new_app_error("Add the Palvex API token in Settings first.");

  PV_ASSIGN_OR_RETURN(std::string body, sync::service_request_text(
                                            "GET", sync::join_url(base_url, "members/" + std::to_string(number)),
                                            token, std::nullopt));
  Result<sync::PalvexMember> member = sync::palvex_member_from_reply(body);
  if (!member.ok()) {
    // The parser's message and detail are joined as "message: detail" and become the detail of one
    // fixed text, the same text that a reply for another member gets below.
    std::string reason = member.error().message;
    if (!member.error().detail.empty()) reason += ": " + member.error().detail;
    return new_app_error("Palvex did not return that member.", reason);
  }
  // Storing a reply for someone else would overwrite and queue another member.
  if (member->palvex_user_id != number) {
    return new_app_error("Palvex did not return that member.",
                         "asked for member " + std::to_string(number) + ", the reply holds member " +
                             std::to_string(member->palvex_user_id));
  }
  {
    auto conn = state->db_conn.lock();
    // Both steps share one hold of the lock, so no other holder finds the new data stored while
    // this call has yet to queue it.
    PV_RETURN_IF_ERROR(sync::upsert_member(*conn, *member));
    PV_RETURN_IF_ERROR(sync::queue_member_for_devices(*conn, member->palvex_user_id));
  }
  // Placed after the upsert and before the detail is read, so that the detail below reflects the
  // photo columns as this step leaves them.
  sync::cache_profile_images(state, {number});
  auto conn = state->db_conn.lock();
  // sync_member_to_device writes this same action, so the action alone does not tell a refresh
  // from a push.
  PV_RETURN_IF_ERROR(write_audit(*conn, session.user_id, audit_action::kManualMemberSync, "member",
                                 std::to_string(number), std::nullopt));
  return load_member_detail(*conn, member_id);
}

// ordered_json keeps insertion order, so the order of the assignments is the order of the keys in
// the output. Empty optional fields are written as null and not left out.
ordered_json member_detail_json(const MemberDetail& detail) {
  ordered_json devices = ordered_json::array();
  for (const MemberDeviceState& device : detail.devices) {
    ordered_json item;
    item["device_id"] = device.device_id;
    item["device_name"] = device.device_name;
    item["hikvision_employee_no"] = device.hikvision_employee_no;
    item["sync_status"] = device.sync_status;
    item["face"] = device.face;
    item["fingerprint"] = device.fingerprint;
    item["access_enabled"] = device.access_enabled;
    item["last_synced_at"] = nullable_text(device.last_synced_at);
    item["last_error"] = nullable_text(device.last_error);
    devices.push_back(std::move(item));
  }
  ordered_json out;
  out["id"] = detail.id;
  out["palvex_user_id"] = detail.palvex_user_id;
  out["name"] = detail.name;
  out["profile_image"] = nullable_text(detail.profile_image);
  out["account_status"] = detail.account_status;
  out["membership_id"] = nullable_integer(detail.membership_id);
  out["membership_type"] = nullable_text(detail.membership_type);
  out["membership_status"] = nullable_text(detail.membership_status);
  out["plan_name"] = nullable_text(detail.plan_name);
  out["payment_type"] = nullable_text(detail.payment_type);
  out["payment_status"] = nullable_text(detail.payment_status);
  out["valid_from"] = nullable_text(detail.valid_from);
  out["valid_until"] = nullable_text(detail.valid_until);
  out["access_allowed"] = detail.access_allowed;
  out["palvex_updated_at"] = nullable_text(detail.palvex_updated_at);
  out["deleted"] = detail.deleted;
  out["devices"] = std::move(devices);
  return out;
}

}  // namespace palvex::commands

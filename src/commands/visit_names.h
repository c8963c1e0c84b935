// How a visit is named in lists: the cached member's name, else the name
// the terminal sent with the raw event.
#pragma once

namespace palvex::commands {

// A select-list expression over attendance_events `a` left-joined with
// members `m`: the cached name when not empty, else the non-empty "name"
// text of the raw event's payload (at its top or in its
// AccessControllerEvent object), else NULL. A stored payload that is not
// JSON gives NULL instead of failing the statement: CASE evaluates
// json_valid before any other JSON function, and the raw event is only
// looked up when the cached name is missing.
inline constexpr const char* kVisitMemberNameSql =
    "CASE WHEN m.name <> '' THEN m.name ELSE ("
    "SELECT CASE WHEN json_valid(r.payload_json) THEN CASE "
    "WHEN json_type(r.payload_json, '$.name') = 'text' AND json_extract(r.payload_json, '$.name') <> '' "
    "THEN json_extract(r.payload_json, '$.name') "
    "WHEN json_type(r.payload_json, '$.AccessControllerEvent.name') = 'text' "
    "AND json_extract(r.payload_json, '$.AccessControllerEvent.name') <> '' "
    "THEN json_extract(r.payload_json, '$.AccessControllerEvent.name') END END "
    "FROM device_events r WHERE r.source_reference = a.raw_event_reference) END";

}  // namespace palvex::commands

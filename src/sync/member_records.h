// The member service's reply records and their strict reader. A reply that
// is ambiguous (a key twice, an alias beside its key, surplus positional
// values, a value of the wrong type) is refused as a whole rather than
// guessed at, so the cache never holds half-understood members.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace palvex::sync {

struct PalvexMembership {
  std::optional<int64_t> membership_id;
  std::optional<std::string> membership_type;
  std::optional<std::string> membership_status;
  std::optional<std::string> plan_name;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<std::string> payment_type;
  std::optional<std::string> payment_status;
};

struct PalvexMember {
  int64_t palvex_user_id = 0;
  std::string sync_action;  // "delete" (exactly) marks the member deleted
  std::optional<std::string> name;
  std::optional<std::string> account_status;
  std::optional<std::string> profile_image;
  std::optional<PalvexMembership> membership;
  std::optional<bool> access_allowed;
  std::optional<std::string> updated_at;
};

struct PalvexMeta {
  std::optional<std::string> server_time;
};

struct PalvexEnvelope {
  std::vector<PalvexMember> data;
  std::optional<PalvexMeta> meta;
};

// Parses reply text into a JSON value, refusing a key that occurs twice in
// one object at any depth (the plain parser would keep the last one), and
// nesting deeper than a member reply needs. Text that is not JSON fails as
// the service request would, "The service response could not be read."
// with the parser's text as detail; a refusal has the reader's text as
// message (wrap it with member_response_error).
Result<nlohmann::json> parse_json_strict(std::string_view text);

// Reads a member-list reply as it arrives, one member at a time, so that
// the reply is never held whole: `next_chunk` gives the next part of the body
// (an empty text at its end), `on_member` receives each member in reply
// order. The rules are those of parse_json_strict and parse_member_envelope:
// a key twice at any depth, too deep a nesting or any unreadable record
// refuses the whole reply (the reader's text as message), text that is not
// JSON is "The service response could not be read.", and a failure of
// `next_chunk` is returned as it is. An empty body is unreadable too. Gives
// the reply's metadata.
Result<std::optional<PalvexMeta>> read_member_stream(const std::function<Result<std::string>()>& next_chunk,
                                                     const std::function<Status(PalvexMember&&)>& on_member);

// Reads a member-list reply (object or positional array). The error's
// message is the reader's own text naming the offending field or type.
Result<PalvexEnvelope> parse_member_envelope(const nlohmann::json& value);

// Reads one member record, as the single-member refresh receives it.
Result<PalvexMember> palvex_member_from_json(const nlohmann::json& value);

// Reads the reply to a single-member request from its text: the value of
// "data" when the reply is an object holding it, else the whole reply, read
// strictly like the member list (a key given twice is refused here too).
Result<PalvexMember> palvex_member_from_reply(std::string_view body);

// "The Palvex member response could not be read." with the reader's text as
// detail.
AppError member_response_error(const AppError& reader_error);

}  // namespace palvex::sync

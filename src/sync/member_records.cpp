/*
 * Turns member service replies into typed records and refuses a reply that cannot be read
 * unambiguously. Two routes share one record reader: one parses a complete text into a JSON tree,
 * the other pulls the body chunk by chunk and hands out each record while the parser is still
 * running. Both watch the parser's events for repeated keys, which a finished tree would no longer
 * show. Failures travel as AppError values, with a path to the offending field where one is at
 * fault; the one exception type thrown here stops the streaming parse and is caught in the same
 * function.
 */
#include "sync/member_records.h"

#include <initializer_list>
#include <istream>
#include <streambuf>
#include <limits>
#include <set>
#include <utility>

#include "util/bounded_json.h"
#include "util/json_field.h"

namespace palvex::sync {
namespace {

using nlohmann::json;

// Deeper nesting than any member reply needs is refused before it can cost
// stack or memory; the cap every outside document shares.
using util::kMaxJsonDepth;
constexpr std::string_view kUnreadableReply = "The service response could not be read.";

// Prefixes the message with its place, as in "data[3].name: expected a text"; with an empty
// `where` the message stands alone.
AppError reader_error(const std::string& where, std::string_view what) {
  return new_app_error(where.empty() ? std::string(what) : where + ": " + std::string(what));
}

std::string field_path(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "." + std::string(key);
}

// The value of `key` or of one of its aliases; absent when none occurs. Two
// of them in one object are as ambiguous as a key given twice.
Result<const json*> find_field(const json& object, const std::string& where,
                               std::initializer_list<const char*> names) {
  // The result points into `object`, so it is usable only while that JSON value lives unchanged.
  const json* found = nullptr;
  const char* found_name = nullptr;
  for (const char* name : names) {
    auto it = object.find(name);
    if (it == object.end()) continue;
    // Presence alone counts: {"account_status":"active","status":null} is refused although one of
    // the two is null.
    if (found) {
      return reader_error(where, std::string("both \"") + found_name + "\" and \"" + name + "\" are given");
    }
    found = &*it;
    found_name = name;
  }
  return found;
}

Result<std::optional<int64_t>> read_int64(const json* value, const std::string& path, bool null_allowed) {
  // An absent value is empty whatever `null_allowed` says, so a caller that requires the field
  // must test for it first. The flag only decides whether an explicit null also counts as empty.
  if (!value || (value->is_null() && null_allowed)) return std::optional<int64_t>();
  if (std::optional<int64_t> number = util::json_int64(*value)) return number;
  return reader_error(path, "expected an integer within the signed 64-bit range");
}

Result<std::optional<std::string>> read_text(const json* value, const std::string& path, bool null_allowed) {
  if (!value || (value->is_null() && null_allowed)) return std::optional<std::string>();
  if (!value->is_string()) return reader_error(path, "expected a text");
  return std::optional<std::string>(value->get<std::string>());
}

// Null and absent both mean "not stated", which stays distinct from false. Look-alikes such as 1
// or "true" are refused.
Result<std::optional<bool>> read_flag(const json* value, const std::string& path) {
  if (!value || value->is_null()) return std::optional<bool>();
  if (!value->is_boolean()) return reader_error(path, "expected true, false or null");
  return std::optional<bool>(value->get<bool>());
}

// Records are objects read by key; a positional (array) record is refused,
// since a reordered field list would silently shift every value.
Status require_object(const json& value, const std::string& path) {
  if (value.is_object()) return ok_status();
  return reader_error(path, std::string("expected an object, got ") + value.type_name());
}

// Evaluates `expr` once, then either moves its value into `target` or returns its error from the
// enclosing function, so a reader stops at its first bad field.
#define PV_READ(target, expr)            \
  do {                                   \
    auto pv_read_ = (expr);              \
    if (!pv_read_.ok()) return std::move(pv_read_).error(); \
    target = std::move(*pv_read_);       \
  } while (0)

Result<PalvexMembership> membership_from_json(const json& value, const std::string& where) {
  PV_RETURN_IF_ERROR(require_object(value, where));
  PalvexMembership membership;
  // Ties each JSON key to the struct field it fills, so that the loop below treats all the texts
  // alike: absent or null leaves the field empty, any other type is an error.
  const std::pair<const char*, std::optional<std::string> PalvexMembership::*> texts[] = {
      {"membership_type", &PalvexMembership::membership_type},
      {"membership_status", &PalvexMembership::membership_status},
      {"plan_name", &PalvexMembership::plan_name},
      {"start_date", &PalvexMembership::start_date},
      {"end_date", &PalvexMembership::end_date},
      {"payment_type", &PalvexMembership::payment_type},
      {"payment_status", &PalvexMembership::payment_status},
  };
  const json* field = nullptr;
  PV_READ(field, find_field(value, where, {"membership_id"}));
  PV_READ(membership.membership_id, read_int64(field, field_path(where, "membership_id"), true));
  for (const auto& [key, member] : texts) {
    PV_READ(field, find_field(value, where, {key}));
    PV_READ(membership.*member, read_text(field, field_path(where, key), true));
  }
  return membership;
}

Result<PalvexMember> member_from_json(const json& value, const std::string& where) {
  PV_RETURN_IF_ERROR(require_object(value, where));
  PalvexMember member;
  const json* field = nullptr;

  PV_READ(field, find_field(value, where, {"palvex_user_id"}));
  // This test has to come before the read, which would report an absent id as empty rather than as
  // an error. With absence ruled out and null not allowed, `id` is sure to hold a value when it is
  // dereferenced below.
  if (!field) return reader_error(where, "missing \"palvex_user_id\"");
  std::optional<int64_t> id;
  PV_READ(id, read_int64(field, field_path(where, "palvex_user_id"), false));
  member.palvex_user_id = *id;

  PV_READ(field, find_field(value, where, {"sync_action"}));
  std::optional<std::string> action;
  // Unlike the texts below, an explicit null is an error here; only a missing action becomes the
  // empty text.
  PV_READ(action, read_text(field, field_path(where, "sync_action"), false));
  member.sync_action = action.value_or("");

  PV_READ(field, find_field(value, where, {"name"}));
  PV_READ(member.name, read_text(field, field_path(where, "name"), true));
  PV_READ(field, find_field(value, where, {"account_status", "status"}));
  // The path names the first spelling even if the reply used the alias: {"status":5} in the third
  // record is reported as "data[2].account_status: expected a text".
  PV_READ(member.account_status, read_text(field, field_path(where, "account_status"), true));
  PV_READ(field, find_field(value, where, {"profile_image"}));
  PV_READ(member.profile_image, read_text(field, field_path(where, "profile_image"), true));
  PV_READ(field, find_field(value, where, {"access_allowed", "can_access", "is_access_allowed"}));
  PV_READ(member.access_allowed, read_flag(field, field_path(where, "access_allowed")));
  PV_READ(field, find_field(value, where, {"updated_at"}));
  PV_READ(member.updated_at, read_text(field, field_path(where, "updated_at"), true));

  PV_READ(field, find_field(value, where, {"membership"}));
  // A null membership equals none at all, but one that is present and unreadable refuses the whole
  // member.
  if (field && !field->is_null()) {
    PV_READ(member.membership, membership_from_json(*field, field_path(where, "membership")));
  }
  return member;
}

}  // namespace

Result<json> parse_json_strict(std::string_view text) {
  // The parser would stop at a NUL and take the text before it as the whole.
  if (text.find('\0') != std::string_view::npos) return new_app_error(kUnreadableReply, "a NUL byte in the reply");
  // The parse callback sees every key as it is read; one key set per open
  // object catches a repeat that the parser itself would silently overwrite.
  std::vector<std::set<std::string>> open_objects;
  // Returning false from the callback only makes the parser drop a value and read on. The first
  // refusal is therefore remembered here, and every later event returns at once, which also means
  // `open_objects` need not stay balanced after it.
  std::optional<std::string> refusal;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (refusal) return false;
    if (depth > kMaxJsonDepth) {
      refusal = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        // Only keys of the same object collide: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get_ref<const std::string&>()).second) {
          refusal = "duplicate key \"" + parsed.get_ref<const std::string&>() + "\"";
          return false;
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), watch);
    // Dropped values are no parse error, so without this test a refused text would come back as a
    // tree with parts missing.
    if (refusal) return new_app_error(*refusal);
    return value;
  } catch (const std::exception& e) {
    // A refusal came earlier in the text than the syntax error that ended the parse, so it is the
    // one reported.
    if (refusal) return new_app_error(*refusal);
    return new_app_error(kUnreadableReply, e.what());
  }
}

namespace {

// Hands the parser a reply body part by part as it arrives.
class ChunkReader : public std::streambuf {
 public:
  // Keeps a reference, so the function passed in must outlive the reader.
  explicit ChunkReader(const std::function<Result<std::string>()>& next_chunk) : next_chunk_(next_chunk) {}
  const std::optional<AppError>& failure() const { return failure_; }

 protected:
  int_type underflow() override {
    // Once the body has ended or failed, further reads repeat the end of file without calling
    // `next_chunk_` again.
    if (failure_ || ended_) return traits_type::eof();
    Result<std::string> chunk = next_chunk_();
    if (!chunk.ok()) {
      // A stream can only signal its end, so the cause is kept aside; whoever reads must consult
      // failure() before believing that the body is complete.
      failure_ = chunk.error();
      return traits_type::eof();
    }
    if (chunk->empty()) {
      ended_ = true;
      return traits_type::eof();
    }
    // The previous part has been read to its end by now and can be overwritten; setg must follow,
    // since the old pointers no longer hold.
    current_ = std::move(*chunk);
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    // to_int_type keeps a 0xFF byte apart from the end-of-file value.
    return traits_type::to_int_type(current_[0]);
  }

 private:
  const std::function<Result<std::string>()>& next_chunk_;
  std::string current_;
  std::optional<AppError> failure_;
  bool ended_ = false;
};

// Thrown from the parse callback to stop reading at the first refusal.
struct StopReading {};

}  // namespace

// Members reach `on_member` before the rest of the reply has been checked, so an error can follow
// after some were already delivered. The caller must be able to undo their effects when this
// returns an error.
Result<std::optional<PalvexMeta>> read_member_stream(const std::function<Result<std::string>()>& next_chunk,
                                                     const std::function<Status(PalvexMember&&)>& on_member) {
  ChunkReader reader(next_chunk);
  std::istream in(&reader);
  in >> std::ws;
  // Leading whitespace is already skipped, so a body of blanks counts as empty too.
  if (in.peek() == std::char_traits<char>::eof()) {
    if (reader.failure()) return *reader.failure();
    // An empty body is not a member list: taken for "no members" it would
    // mark a full download done or move the incremental marker past changes.
    return new_app_error(std::string(kUnreadableReply), "the reply body is empty");
  }

  std::vector<std::set<std::string>> open_objects;
  std::optional<AppError> refusal;
  // `top_key` is the envelope key being read and `in_data` is true inside its "data" array. Both
  // are needed because depth alone cannot tell a member from an object nested in "meta".
  std::string top_key;
  bool in_data = false;
  size_t index = 0;
  // Stores the error before throwing, so the handler below can rely on `refusal` being set.
  auto refuse = [&](AppError error) {
    refusal = std::move(error);
    throw StopReading{};
  };
  // Each member is taken out of the document as soon as it is complete and
  // left out of it, so the document only ever holds the envelope and meta.
  auto take_member = [&](json& parsed) {
    Result<PalvexMember> member = member_from_json(parsed, "data[" + std::to_string(index++) + "]");
    if (!member.ok()) refuse(member.error());
    Status taken = on_member(std::move(*member));
    if (!taken.ok()) refuse(taken.error());
  };
  // Depth counts the containers around an event: the reply object starts at 0, the "data" array at
  // 1, a member at 2 and its membership at 3. An end event has the same depth as its start, so
  // only depth 2 completes a record.
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth > kMaxJsonDepth) refuse(new_app_error("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
    switch (event) {
      case json::parse_event_t::object_start:
        if (depth == 1 && top_key == "data") refuse(reader_error("data", "expected an array, got object"));
        open_objects.emplace_back();
        return true;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        if (in_data && depth == 2) {
          take_member(parsed);
          return false;
        }
        return true;
      case json::parse_event_t::array_start:
        if (depth == 0) refuse(reader_error("reply", "expected an object, got array"));
        if (depth == 1 && top_key == "data") {
          in_data = true;
          index = 0;
        }
        return true;
      case json::parse_event_t::array_end:
        // An array in place of a record goes through the same reader, which refuses it with its
        // index, as in "data[0]: expected an object, got array".
        if (in_data && depth == 2) {
          take_member(parsed);
          return false;
        }
        // Cleared so that depth-2 values under a later envelope key are not taken for members.
        if (in_data && depth == 1) in_data = false;
        return true;
      case json::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get_ref<const std::string&>()).second) {
          refuse(new_app_error("duplicate key \"" + parsed.get_ref<const std::string&>() + "\""));
        }
        // Keys of the reply object itself arrive at depth 1; deeper keys must not replace the one
        // that "data" is recognised by.
        if (depth == 1) top_key = parsed.get<std::string>();
        return true;
      case json::parse_event_t::value:
        if (depth == 0) refuse(reader_error("reply", std::string("expected an object, got ") + parsed.type_name()));
        if (depth == 1 && top_key == "data") {
          refuse(reader_error("data", std::string("expected an array, got ") + parsed.type_name()));
        }
        if (in_data && depth == 2) {
          take_member(parsed);
          return false;
        }
        return true;
    }
    return true;
  };
  json envelope;
  try {
    envelope = json::parse(in, watch);
  } catch (const StopReading&) {
    // The transfer's own failure says more than what it left unread.
    if (reader.failure()) return *reader.failure();
    return *refusal;
  } catch (const std::exception& e) {
    if (reader.failure()) return *reader.failure();
    return new_app_error(kUnreadableReply, e.what());
  }
  // The transfer can fail just after the closing brace, where the parser sees an ordinary end of
  // text and succeeds. Without this test a broken transfer would pass as complete.
  if (reader.failure()) return *reader.failure();
  // What is left is the envelope without its members: read its meta as the
  // whole-reply reader would.
  PV_ASSIGN_OR_RETURN(PalvexEnvelope rest, parse_member_envelope(envelope));
  return rest.meta;
}

Result<PalvexEnvelope> parse_member_envelope(const json& value) {
  try {
    PV_RETURN_IF_ERROR(require_object(value, "reply"));
    PalvexEnvelope envelope;
    auto data = value.find("data");
    // A missing "data" gives an empty list, while "data":null is refused as the wrong type.
    if (data != value.end()) {
      if (!data->is_array()) return reader_error("data", std::string("expected an array, got ") + data->type_name());
      envelope.data.reserve(data->size());
      for (size_t i = 0; i < data->size(); ++i) {
        PalvexMember member;
        PV_READ(member, member_from_json((*data)[i], "data[" + std::to_string(i) + "]"));
        envelope.data.push_back(std::move(member));
      }
    }
    auto meta = value.find("meta");
    if (meta != value.end() && !meta->is_null()) {
      PV_RETURN_IF_ERROR(require_object(*meta, "meta"));
      // A meta object without a server time still sets `meta`, so the caller can tell it from a
      // reply with no meta.
      PalvexMeta read_meta;
      auto server_time = meta->find("server_time");
      const json* field = server_time == meta->end() ? nullptr : &*server_time;
      PV_READ(read_meta.server_time, read_text(field, "meta.server_time", true));
      envelope.meta = std::move(read_meta);
    }
    return envelope;
  } catch (const std::exception& e) {
    return new_app_error(e.what());
  }
}

Result<PalvexMember> palvex_member_from_json(const json& value) {
  try {
    // The empty path leaves field names bare in messages, as in "name: expected a text".
    return member_from_json(value, "");
  } catch (const std::exception& e) {
    return new_app_error(e.what());
  }
}

Result<PalvexMember> palvex_member_from_reply(std::string_view body) {
  PV_ASSIGN_OR_RETURN(json value, parse_json_strict(body));
  if (value.is_object()) {
    auto data = value.find("data");
    // The presence of the key decides, not its value: {"data":null} is read as the record and
    // refused, with no fallback to the outer object.
    if (data != value.end()) return palvex_member_from_json(*data);
  }
  return palvex_member_from_json(value);
}

AppError member_response_error(const AppError& reader_error) {
  return new_app_error("The Palvex member response could not be read.", reader_error.message);
}

}  // namespace palvex::sync

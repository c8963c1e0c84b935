#include "sync/member_records.h"

#include <array>
#include <initializer_list>
#include <iterator>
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

Result<std::optional<bool>> read_flag(const json* value, const std::string& path) {
  if (!value || value->is_null()) return std::optional<bool>();
  if (!value->is_boolean()) return reader_error(path, "expected true, false or null");
  return std::optional<bool>(value->get<bool>());
}

#define PV_READ(target, expr)            \
  do {                                   \
    auto pv_read_ = (expr);              \
    if (!pv_read_.ok()) return std::move(pv_read_).error(); \
    target = std::move(*pv_read_);       \
  } while (0)

// A record's fields in the order of its positional form; each is the key
// followed by its aliases.
using FieldNames = std::initializer_list<const char*>;
const FieldNames kEnvelopeFields[] = {{"data"}, {"meta"}};
const FieldNames kMetaFields[] = {{"server_time"}};
const FieldNames kMemberFields[] = {
    {"palvex_user_id"}, {"sync_action"}, {"name"},
    {"account_status", "status"}, {"profile_image"}, {"membership"},
    {"access_allowed", "can_access", "is_access_allowed"}, {"updated_at"},
};
const FieldNames kMembershipFields[] = {
    {"membership_id"}, {"membership_type"}, {"membership_status"}, {"plan_name"},
    {"start_date"}, {"end_date"}, {"payment_type"}, {"payment_status"},
};

// The values of one record's fields, absent ones as null pointers: by key
// from an object, or by position from an array in the order of `fields`.
// Trailing positions left out are absent; a value past the last field is as
// ambiguous as a key given twice and refuses the record.
template <size_t N>
Result<std::array<const json*, N>> record_fields(const json& value, const std::string& where,
                                                 const FieldNames (&fields)[N]) {
  std::array<const json*, N> found{};
  if (value.is_array()) {
    if (value.size() > N) {
      return reader_error(where, "expected at most " + std::to_string(N) + (N == 1 ? " value" : " values") +
                                     ", got " + std::to_string(value.size()));
    }
    for (size_t i = 0; i < value.size(); ++i) found[i] = &value[i];
    return found;
  }
  if (!value.is_object()) {
    return reader_error(where, std::string("expected an object or an array, got ") + value.type_name());
  }
  for (size_t i = 0; i < N; ++i) PV_READ(found[i], find_field(value, where, fields[i]));
  return found;
}

Result<PalvexMembership> membership_from_json(const json& value, const std::string& where) {
  std::array<const json*, std::size(kMembershipFields)> fields{};
  PV_READ(fields, record_fields(value, where, kMembershipFields));
  PalvexMembership membership;
  PV_READ(membership.membership_id, read_int64(fields[0], field_path(where, "membership_id"), true));
  std::optional<std::string> PalvexMembership::* const texts[] = {
      &PalvexMembership::membership_type, &PalvexMembership::membership_status, &PalvexMembership::plan_name,
      &PalvexMembership::start_date,      &PalvexMembership::end_date,          &PalvexMembership::payment_type,
      &PalvexMembership::payment_status,
  };
  for (size_t i = 0; i < std::size(texts); ++i) {
    const char* key = *std::data(kMembershipFields[i + 1]);
    PV_READ(membership.*texts[i], read_text(fields[i + 1], field_path(where, key), true));
  }
  return membership;
}

Result<PalvexMember> member_from_json(const json& value, const std::string& where) {
  std::array<const json*, std::size(kMemberFields)> fields{};
  PV_READ(fields, record_fields(value, where, kMemberFields));
  const auto [id_field, action_field, name_field, status_field, image_field, membership_field, access_field,
              updated_field] = fields;
  PalvexMember member;

  if (!id_field) return reader_error(where, "missing \"palvex_user_id\"");
  std::optional<int64_t> id;
  PV_READ(id, read_int64(id_field, field_path(where, "palvex_user_id"), false));
  member.palvex_user_id = *id;

  std::optional<std::string> action;
  PV_READ(action, read_text(action_field, field_path(where, "sync_action"), false));
  member.sync_action = action.value_or("");

  PV_READ(member.name, read_text(name_field, field_path(where, "name"), true));
  PV_READ(member.account_status, read_text(status_field, field_path(where, "account_status"), true));
  PV_READ(member.profile_image, read_text(image_field, field_path(where, "profile_image"), true));
  PV_READ(member.access_allowed, read_flag(access_field, field_path(where, "access_allowed")));
  PV_READ(member.updated_at, read_text(updated_field, field_path(where, "updated_at"), true));
  if (membership_field && !membership_field->is_null()) {
    PV_READ(member.membership, membership_from_json(*membership_field, field_path(where, "membership")));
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

Result<std::optional<PalvexMeta>> read_member_stream(const std::function<Result<std::string>()>& next_chunk,
                                                     const std::function<Status(PalvexMember&&)>& on_member) {
  ChunkReader reader(next_chunk);
  std::istream in(&reader);
  in >> std::ws;
  if (in.peek() == std::char_traits<char>::eof()) {
    if (reader.failure()) return *reader.failure();
    // An empty body is not a member list: taken for "no members" it would
    // mark a full download done or move the incremental marker past changes.
    return new_app_error(std::string(kUnreadableReply), "the reply body is empty");
  }

  std::vector<std::set<std::string>> open_objects;
  std::optional<AppError> refusal;
  std::string top_key;
  bool envelope_array = false;  // the positional form of the envelope
  size_t envelope_position = 0;
  bool in_data = false;
  size_t index = 0;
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
  // Called once as each value of the envelope starts: is it the member list?
  auto data_starts = [&]() { return envelope_array ? envelope_position++ == 0 : top_key == "data"; };
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth > kMaxJsonDepth) refuse(new_app_error("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
    switch (event) {
      case json::parse_event_t::object_start:
        if (depth == 1 && data_starts()) refuse(reader_error("data", "expected an array, got object"));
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
        if (depth == 0) envelope_array = true;
        if (depth == 1 && data_starts()) {
          in_data = true;
          index = 0;
        }
        return true;
      case json::parse_event_t::array_end:
        if (in_data && depth == 2) {
          take_member(parsed);
          return false;
        }
        if (in_data && depth == 1) in_data = false;
        return true;
      case json::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get_ref<const std::string&>()).second) {
          refuse(new_app_error("duplicate key \"" + parsed.get_ref<const std::string&>() + "\""));
        }
        if (depth == 1) top_key = parsed.get<std::string>();
        return true;
      case json::parse_event_t::value:
        if (depth == 0) {
          refuse(reader_error("reply", std::string("expected an object or an array, got ") + parsed.type_name()));
        }
        if (depth == 1 && data_starts()) {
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
  if (reader.failure()) return *reader.failure();
  // What is left is the envelope without its members: read its meta as the
  // whole-reply reader would.
  PV_ASSIGN_OR_RETURN(PalvexEnvelope rest, parse_member_envelope(envelope));
  return rest.meta;
}

Result<PalvexEnvelope> parse_member_envelope(const json& value) {
  try {
    std::array<const json*, std::size(kEnvelopeFields)> fields{};
    PV_READ(fields, record_fields(value, "reply", kEnvelopeFields));
    const auto [data, meta] = fields;
    PalvexEnvelope envelope;
    if (data) {
      if (!data->is_array()) return reader_error("data", std::string("expected an array, got ") + data->type_name());
      envelope.data.reserve(data->size());
      for (size_t i = 0; i < data->size(); ++i) {
        PalvexMember member;
        PV_READ(member, member_from_json((*data)[i], "data[" + std::to_string(i) + "]"));
        envelope.data.push_back(std::move(member));
      }
    }
    if (meta && !meta->is_null()) {
      std::array<const json*, std::size(kMetaFields)> meta_fields{};
      PV_READ(meta_fields, record_fields(*meta, "meta", kMetaFields));
      PalvexMeta read_meta;
      PV_READ(read_meta.server_time, read_text(meta_fields[0], "meta.server_time", true));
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

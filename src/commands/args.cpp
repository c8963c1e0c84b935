/*
 * Parses a call's JSON text once and hands out typed arguments, or an error text that says what
 * was wrong and where. CallPayload keeps the parsed object, or a description of what came instead,
 * plus the fields repeated inside argument objects. ArgReader takes top-level keys from it and
 * makes a FieldReader for a key that holds an object. Both readers only point into the payload, so
 * it must outlive them and stay where it is.
 */
#include "commands/args.h"

#include <limits>
#include <optional>
#include <vector>

#include "util/bounded_json.h"

namespace palvex::commands {
namespace {

using nlohmann::json;

// How the reader names a value it did not expect.
std::string describe(const json& value) {
  // The result is worded to stand before ", expected ..." in the as_ functions below. Numbers and
  // booleans show their value, while arrays and objects are named by kind only, which keeps their
  // contents out of error texts.
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: return "string";  // the text itself may be a password
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

Result<std::string> as_text(const json& value) {
  if (!value.is_string()) return new_app_error("invalid type: " + describe(value) + ", expected a string");
  return value.get<std::string>();
}

Result<int64_t> as_integer(const json& value) {
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // too, so this test must come first. Otherwise 9223372036854775808 would skip the range check
  // and turn negative; here it is refused, while 9223372036854775807 passes. A number written as
  // 1.0 is floating point and is refused as well.
  if (value.is_number_unsigned()) {
    uint64_t n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return new_app_error("invalid value: integer `" + std::to_string(n) + "`, expected i64");
    return static_cast<int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  // Integers below the signed range arrive as floating point from the parser.
  return new_app_error("invalid type: " + describe(value) + ", expected i64");
}

Result<bool> as_flag(const json& value) {
  if (!value.is_boolean()) return new_app_error("invalid type: " + describe(value) + ", expected a boolean");
  return value.get<bool>();
}

// Prefixes the reader's reason with the rejection's fixed head.
AppError rejection(const std::string& head, const AppError& reason) { return new_app_error(head + reason.message); }

}  // namespace

CallPayload CallPayload::from_json_text(std::string_view text) {
  CallPayload payload;
  // One key set per open object; duplicates two levels down are fields of an
  // argument object, recorded under the argument's key.
  std::vector<std::set<std::string>> open_objects;
  // Holds the latest key seen at depth 1, which is the argument being read when keys arrive at
  // depth 2.
  std::string top_key;
  std::map<std::string, std::set<std::string>, std::less<>> duplicates;
  json::parser_callback_t track = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key: {
        const std::string& key = parsed.get_ref<const std::string&>();
        if (depth == 1) top_key = key;
        // insert returns false for a key the open object already had. It has to run at every depth
        // to keep the sets complete, so the depth test stands last. For {"query":{"a":1,"a":2}}
        // this records a under query. Keys of an object inside an array argument sit at depth 3
        // and are not recorded.
        if (!open_objects.empty() && !open_objects.back().insert(key).second && depth == 2)
          duplicates[top_key].insert(key);
        break;
      }
      default: break;
    }
    // True tells the parser to keep the value, so the callback only watches and never changes the
    // result.
    return true;
  };
  // The bounded parser refuses nesting that the code walking or copying the
  // arguments could not survive; it is told apart from text that is not JSON.
  std::optional<json> parsed = util::parse_bounded_json(text, util::kMaxJsonDepth, track);
  json value = parsed ? std::move(*parsed) : json(json::value_t::discarded);
  if (!parsed) {
    // json::accept checks the syntax without building a value. Text that it accepts but the
    // bounded parser refused is therefore reported as nested too deep.
    payload.found_ = json::accept(text.begin(), text.end())
                         ? "nesting deeper than " + std::to_string(util::kMaxJsonDepth) + " levels"
                         : "text that is not JSON";
  } else if (!value.is_object()) {
    payload.found_ = describe(value);
  } else {
    // Only this branch marks the payload as an object. In the others kind_ keeps its default
    // NotObject and found_ holds the description that not_object_reason puts into the rejection,
    // such as "sequence" for the text [1].
    payload.kind_ = Kind::Object;
    payload.object_ = std::move(value);
    payload.duplicate_fields_ = std::move(duplicates);
  }
  return payload;
}

CallPayload CallPayload::raw_bytes() {
  CallPayload payload;
  payload.kind_ = Kind::RawBytes;
  payload.found_ = "raw bytes";
  return payload;
}

std::string CallPayload::not_object_reason() const {
  return "expected a JSON object of arguments, found " + found_;
}

// The pointer leads into object_ and holds only while this payload lives unchanged. A key whose
// value is JSON null gives a pointer to that null, not nullptr, so nullptr means the key is absent
// or the payload is no object.
const json* CallPayload::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

bool CallPayload::field_given_twice(std::string_view key, std::string_view field) const {
  auto it = duplicate_fields_.find(key);
  return it != duplicate_fields_.end() && it->second.count(std::string(field)) > 0;
}

// key must be the top-level key the object was found under, because repeated fields are filed by
// that name; with another key they would go unnoticed. object and payload are kept as addresses,
// while prefix and key are owned.
FieldReader::FieldReader(std::string prefix, const json& object, const CallPayload& payload, std::string key)
    : prefix_(std::move(prefix)), object_(&object), payload_(&payload), key_(std::move(key)) {}

AppError FieldReader::reject(std::string_view reason) const { return new_app_error(prefix_ + std::string(reason)); }

Result<const json*> FieldReader::lookup(std::string_view field, bool required) const {
  const std::string name(field);
  // Checked before the field is fetched, because the parsed object holds one value per name and no
  // longer shows the repeat. An optional field given twice is therefore rejected too.
  if (payload_->field_given_twice(key_, field)) return reject("duplicate field `" + name + "`");
  auto it = object_->find(name);
  if (it == object_->end()) {
    if (required) return reject("missing field `" + name + "`");
    // Absence is a successful result here, so callers must test the pointer after the error check.
    // The cast gives the null its pointer type for Result.
    return static_cast<const json*>(nullptr);
  }
  return &*it;
}

// The other typed getters follow the same path. lookup settles duplicates and absence with a
// finished error, the as_ function checks the type, and reject puts the prefix before its reason,
// with the field's name added at the end.
Result<std::string> FieldReader::text(std::string_view field) const {
  PV_ASSIGN_OR_RETURN(const json* value, lookup(field, true));
  auto taken = as_text(*value);
  if (!taken.ok()) return reject(taken.error().message + " for field `" + std::string(field) + "`");
  return taken;
}

Result<std::string> FieldReader::text_or(std::string_view field, std::string_view fallback) const {
  PV_ASSIGN_OR_RETURN(const json* value, lookup(field, false));
  // Only an absent field takes the fallback. A JSON null is a value, goes on to as_text and is
  // rejected there.
  if (!value) return std::string(fallback);
  auto taken = as_text(*value);
  if (!taken.ok()) return reject(taken.error().message + " for field `" + std::string(field) + "`");
  return taken;
}

Result<std::optional<std::string>> FieldReader::optional_text(std::string_view field) const {
  PV_ASSIGN_OR_RETURN(const json* value, lookup(field, false));
  // The pointer test has to stand first, since is_null on an absent field would follow a null
  // pointer.
  if (!value || value->is_null()) return std::optional<std::string>();
  auto taken = as_text(*value);
  if (!taken.ok()) return reject(taken.error().message + " for field `" + std::string(field) + "`");
  return std::optional<std::string>(std::move(taken).value());
}

Result<int64_t> FieldReader::integer(std::string_view field) const {
  PV_ASSIGN_OR_RETURN(const json* value, lookup(field, true));
  auto taken = as_integer(*value);
  if (!taken.ok()) return reject(taken.error().message + " for field `" + std::string(field) + "`");
  return taken;
}

Result<int64_t> FieldReader::integer_or(std::string_view field, int64_t fallback) const {
  PV_ASSIGN_OR_RETURN(const json* value, lookup(field, false));
  if (!value) return fallback;
  auto taken = as_integer(*value);
  if (!taken.ok()) return reject(taken.error().message + " for field `" + std::string(field) + "`");
  return taken;
}

Result<std::optional<int64_t>> FieldReader::optional_integer(std::string_view field) const {
  PV_ASSIGN_OR_RETURN(const json* value, lookup(field, false));
  if (!value || value->is_null()) return std::optional<int64_t>();
  auto taken = as_integer(*value);
  if (!taken.ok()) return reject(taken.error().message + " for field `" + std::string(field) + "`");
  return std::optional<int64_t>(*taken);
}

Result<bool> FieldReader::flag(std::string_view field) const {
  PV_ASSIGN_OR_RETURN(const json* value, lookup(field, true));
  auto taken = as_flag(*value);
  if (!taken.ok()) return reject(taken.error().message + " for field `" + std::string(field) + "`");
  return taken;
}

ArgReader::ArgReader(std::string_view command, const CallPayload& payload) : command_(command), payload_(&payload) {}

Result<const json*> ArgReader::lookup(std::string_view key) const {
  const std::string head = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: ";
  // A payload that is no object is reported before the key is looked up. find would return null
  // for it as well, and the caller would then read of a missing key instead of the real cause.
  if (!payload_->is_object()) return new_app_error(head + payload_->not_object_reason());
  const json* value = payload_->find(key);
  if (!value) return new_app_error(head + "command " + command_ + " missing required key " + std::string(key));
  return value;
}

// Errors from lookup already begin with the head naming key and command, so they are returned
// unchanged. Only the type error from as_text still needs it, and rejection adds it.
Result<std::string> ArgReader::text(std::string_view key) const {
  PV_ASSIGN_OR_RETURN(const json* value, lookup(key));
  auto taken = as_text(*value);
  if (!taken.ok()) return rejection("invalid args `" + std::string(key) + "` for command `" + command_ + "`: ", taken.error());
  return taken;
}

Result<int64_t> ArgReader::integer(std::string_view key) const {
  PV_ASSIGN_OR_RETURN(const json* value, lookup(key));
  auto taken = as_integer(*value);
  if (!taken.ok()) return rejection("invalid args `" + std::string(key) + "` for command `" + command_ + "`: ", taken.error());
  return taken;
}

Result<bool> ArgReader::flag(std::string_view key) const {
  PV_ASSIGN_OR_RETURN(const json* value, lookup(key));
  auto taken = as_flag(*value);
  if (!taken.ok()) return rejection("invalid args `" + std::string(key) + "` for command `" + command_ + "`: ", taken.error());
  return taken;
}

Result<FieldReader> ArgReader::object(std::string_view key, std::string_view type_name) const {
  PV_ASSIGN_OR_RETURN(const json* value, lookup(key));
  const std::string head = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: ";
  if (!value->is_object())
    return new_app_error(head + "invalid type: " + describe(*value) + ", expected struct " + std::string(type_name));
  // The reader's prefix is the head followed by the type name, so a field error names command,
  // argument, type and field. The value lies inside the payload, so the returned reader stays
  // usable after this ArgReader is gone.
  return FieldReader(head + std::string(type_name) + ": ", *value, *payload_, std::string(key));
}

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

}  // namespace palvex::commands

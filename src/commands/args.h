// The strict reader of a call's arguments. A value that cannot be taken
// rejects the whole call with a text naming the command and the key; the
// body never runs then.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace palvex::commands {

// What one call carried: a JSON object of arguments, some other JSON value,
// or raw bytes (a typed array or buffer from the page).
class CallPayload {
 public:
  // Text that does not parse, or parses to anything but an object, is kept
  // as "not an object" and rejected by the first key a command takes.
  static CallPayload from_json_text(std::string_view text);
  static CallPayload raw_bytes();

  bool is_object() const { return kind_ == Kind::Object; }
  // The reason a non-object payload cannot yield arguments.
  std::string not_object_reason() const;
  const nlohmann::json* find(std::string_view key) const;
  // True when the argument object under `key` named `field` more than once
  // (the plain parser keeps only the last of them).
  bool field_given_twice(std::string_view key, std::string_view field) const;

 private:
  enum class Kind { Object, NotObject, RawBytes };
  Kind kind_ = Kind::NotObject;
  std::string found_;  // what a non-object payload was
  nlohmann::json object_;
  std::map<std::string, std::set<std::string>, std::less<>> duplicate_fields_;
};

// Reads the fields of one argument object (SettingsInput and the like).
// Fields the object does not name are ignored.
class FieldReader {
 public:
  FieldReader(std::string prefix, const nlohmann::json& object, const CallPayload& payload, std::string key);

  Result<std::string> text(std::string_view field) const;
  // Absent gives the fallback; null is the wrong type.
  Result<std::string> text_or(std::string_view field, std::string_view fallback) const;
  // Absent and null both give none.
  Result<std::optional<std::string>> optional_text(std::string_view field) const;
  Result<int64_t> integer(std::string_view field) const;
  // Absent gives the fallback; null is the wrong type.
  Result<int64_t> integer_or(std::string_view field, int64_t fallback) const;
  // Absent and null both give none.
  Result<std::optional<int64_t>> optional_integer(std::string_view field) const;
  Result<bool> flag(std::string_view field) const;

 private:
  // The field's value; none when absent; an error for a duplicate.
  Result<const nlohmann::json*> lookup(std::string_view field, bool required) const;
  AppError reject(std::string_view reason) const;

  std::string prefix_;
  const nlohmann::json* object_;
  const CallPayload* payload_;
  std::string key_;
};

// Takes the arguments of one call, in the order the command names them.
// Errors carry the rejection text as their message.
class ArgReader {
 public:
  ArgReader(std::string_view command, const CallPayload& payload);

  Result<std::string> text(std::string_view key) const;
  Result<int64_t> integer(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  // An argument object; `type_name` names it in rejections.
  Result<FieldReader> object(std::string_view key, std::string_view type_name) const;

 private:
  Result<const nlohmann::json*> lookup(std::string_view key) const;

  std::string command_;
  const CallPayload* payload_;
};

// The bridge's text for a name that no command answers to.
std::string command_not_found_text(std::string_view command);

}  // namespace palvex::commands

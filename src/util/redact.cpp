/*
 * Masks credentials in a copy of the text with two kinds of pass: one for runs after an
 * authorization scheme word, one for quoted values of secret-looking keys. Each pass edits the
 * string in place and resumes its search beyond what it has just handled, so it moves forward and
 * ends.
 */
#include "util/redact.h"

#include "util/text.h"

namespace palvex::util {

namespace {

constexpr std::string_view kCredentialPrefixes[] = {"Bearer ", "bearer ", "Basic ", "basic "};
// A quoted key is secret when its name is, or ends in, one of these.
constexpr std::string_view kSecretKeySuffixes[] = {"password", "token", "api_key", "authorization"};

// Used to walk back from a matched suffix to the start of the whole key name.
bool is_key_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// Position of the first ASCII-case-insensitive occurrence of `needle` at or
// after `from`.
std::size_t find_ignoring_case(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i)
    if (ascii_iequals(haystack.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

void redact_credential_runs(std::string& text, std::string_view prefix) {
  std::size_t search = 0;
  while (true) {
    const std::size_t found = text.find(prefix, search);
    if (found == std::string::npos) return;
    const std::size_t start = found + prefix.size();
    std::size_t end = start;
    while (end < text.size() && text[end] != '"' && text[end] != '\'' && unicode_space_length(text, end) == 0) ++end;
    // Nothing follows the prefix, as in "Bearer " before a closing quote, so no mark is added.
    if (end > start) {
      text.replace(start, end - start, kRedactedMark);
      // The length has changed, so the next search position is worked out from the mark, not from
      // the old end.
      search = start + kRedactedMark.size();
    } else {
      search = start;
    }
  }
}

// Every double-quoted key whose name ends in `suffix` (the suffix alone
// included) has the quoted value after its following ":" replaced.
void redact_quoted_values(std::string& text, std::string_view suffix) {
  // The closing quote ties the suffix to the end of the key: "session_token" matches, "token_id"
  // does not.
  const std::string pattern = std::string(suffix) + '"';
  std::size_t search = 0;
  while (true) {
    const std::size_t found = find_ignoring_case(text, pattern, search);
    if (found == std::string::npos) return;
    std::size_t name_start = found;
    while (name_start > 0 && is_key_name_char(text[name_start - 1])) --name_start;
    const std::size_t after_key = found + pattern.size();
    // No opening quote directly before the name means this is not a quoted key; move on one
    // character.
    if (name_start == 0 || text[name_start - 1] != '"') {
      search = found + 1;
      continue;
    }
    const std::size_t colon = text.find(':', after_key);
    if (colon == std::string::npos) return;
    std::size_t value = colon + 1;
    while (std::size_t n = unicode_space_length(text, value)) value += n;
    // A number, null or object is left as it is, and the search resumes after the key.
    if (value >= text.size() || text[value] != '"') {
      search = after_key;
      continue;
    }
    const std::size_t close = text.find('"', value + 1);
    if (close == std::string::npos) return;
    text.replace(value + 1, close - value - 1, kRedactedMark);
    // The last 1 steps over the value's closing quote, which would otherwise be taken for an
    // opening one.
    search = value + 1 + kRedactedMark.size() + 1;
  }
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out(text);
  // The passes may overlap: "authorization":"Bearer abc" first becomes "Bearer [redacted]", then
  // the whole value becomes "[redacted]".
  for (std::string_view prefix : kCredentialPrefixes) redact_credential_runs(out, prefix);
  for (std::string_view suffix : kSecretKeySuffixes) redact_quoted_values(out, suffix);
  return out;
}

}  // namespace palvex::util

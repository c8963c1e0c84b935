// Finds where a JSON object ends inside a longer text (a request body or a
// stream), without parsing it: the event listener and the alert streams
// pick event objects out of multipart bodies with it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace palvex::hikvision {

// `text` begins with '{'. The length in bytes of the object that begins
// there, its closing '}' included, or none when the text ends first.
// Braces inside strings (escaped quotes included) do not count; brackets
// are passed over.
std::optional<std::size_t> json_object_extent(std::string_view text);

}  // namespace palvex::hikvision

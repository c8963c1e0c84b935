// Reading one element's text out of a terminal's XML reply without a full
// XML parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace palvex::util {

// The trimmed text content of the first element whose local name (after any
// namespace prefix) is exactly `name`; none when that element is empty,
// self-closing or unclosed, or there is none. Markup and character references
// inside the content are returned unchanged.
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name);

}  // namespace palvex::util

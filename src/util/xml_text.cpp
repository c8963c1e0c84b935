/*
 * Walks from one '<' to the next until an opening tag's name, without its prefix, equals the
 * wanted one, then cuts the content at the closing tag. The first match decides: if it has no
 * usable text, the search does not go on to later elements.
 */
#include "util/xml_text.h"

#include "util/text.h"

namespace palvex::util {

std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name) {
  std::size_t search = 0;
  while (true) {
    const std::size_t open = xml.find('<', search);
    if (open == std::string_view::npos) return std::nullopt;
    search = open + 1;
    if (search < xml.size() && (xml[search] == '/' || xml[search] == '?' || xml[search] == '!')) continue;

    std::size_t name_end = search;
    while (name_end < xml.size() && xml[name_end] != '/' && xml[name_end] != '>' &&
           unicode_space_length(xml, name_end) == 0)
      ++name_end;
    const std::string_view tag = xml.substr(search, name_end - search);
    const std::size_t colon = tag.rfind(':');
    const std::string_view local = colon == std::string_view::npos ? tag : tag.substr(colon + 1);
    if (local != name) continue;

    const std::size_t close_angle = xml.find('>', open);
    // A slash just before the bracket means a self-closing element, which has no content.
    if (close_angle == std::string_view::npos || xml[close_angle - 1] == '/') return std::nullopt;
    const std::size_t content = close_angle + 1;
    // The closing tag is first sought with the opening tag's prefix, so <a:x> pairs with </a:x>;
    // the bare name is the fallback.
    std::size_t end = xml.find("</" + std::string(tag) + ">", content);
    if (end == std::string_view::npos) end = xml.find("</" + std::string(name) + ">", content);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view text = trim_unicode(xml.substr(content, end - content));
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
}

}  // namespace palvex::util

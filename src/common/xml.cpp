/*
 * Replaces the five XML special characters with entities, copying each stretch between them in one
 * append.
 */
#include "common/xml.h"

namespace velmaro::common {

void AppendEscapedXML(std::string& out, std::string_view text) {
  // Runs of bytes that need no escape go in whole.
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&#34;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      default:
        // Goes on with the for loop, past the appends below, so the pending run keeps growing.
        continue;
    }
    out.append(text, from, i - from);
    out += entity;
    from = i + 1;
  }
  // For a<b the loop has written a&lt; and this adds b.
  out.append(text, from, text.size() - from);
}

std::string EscapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedXML(out, text);
  return out;
}

}  // namespace velmaro::common

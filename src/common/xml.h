#pragma once

#include <string>
#include <string_view>

namespace velmaro::common {

// Escapes text for XML character data and attribute values: & < > " ' become
// &amp; &lt; &gt; &#34; &#39;. Every other character, line breaks included,
// is kept.
std::string EscapeXML(std::string_view text);
// The same, appended to `out`.
void AppendEscapedXML(std::string& out, std::string_view text);

}  // namespace velmaro::common

// Text from outside made safe inside an SVG (XML) document: it can only ever be character data.
#pragma once

#include <string>
#include <string_view>

namespace tessaro::report {

/// Appends `text` as XML character data, fit for element content and for attribute values in
/// double or single quotes: "&", "<", ">", '"' and "'" become entity references; each invalid
/// UTF-8 sequence, and each character that XML 1.0 does not allow or that a browser would act
/// on rather than show (C0 and C1 controls other than tab, DEL, U+FFFE, U+FFFF), becomes U+FFFD.
/// Tabs and line breaks become spaces, so a name stays on its line.
void append_xml_text(std::string& out, std::string_view text);

inline std::string xml_text(std::string_view text) {
  std::string out;
  append_xml_text(out, text);
  return out;
}

}  // namespace tessaro::report

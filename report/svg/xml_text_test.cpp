// Tests of XML text: markup characters become references, characters XML forbids or a browser
// would act on become U+FFFD, invalid UTF-8 is replaced, everything else is kept.
#include "report/svg/xml_text.h"

#include <gtest/gtest.h>

namespace tessaro::report {
namespace {

TEST(XmlText, EveryCharacterIsDataOrReplaced) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"alice", "alice"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a&b \"q\" 'p'", "a&amp;b &quot;q&quot; &#39;p&#39;"},
      {"]]><![CDATA[", "]]&gt;&lt;![CDATA["},
      {"tab\tline\nret\r", "tab line ret "},
      {std::string("nul\0end", 7),
       "nul\xEF\xBF\xBD"
       "end"},
      {"esc\x1b[31m bell\x07 del\x7F", "esc\xEF\xBF\xBD[31m bell\xEF\xBF\xBD del\xEF\xBF\xBD"},
      {"c1 \xC2\x85 \xC2\x9F, nbsp \xC2\xA0", "c1 \xEF\xBF\xBD \xEF\xBF\xBD, nbsp \xC2\xA0"},
      {"nonchar \xEF\xBF\xBE\xEF\xBF\xBF, bom \xEF\xBB\xBF", "nonchar \xEF\xBF\xBD\xEF\xBF\xBD, bom \xEF\xBB\xBF"},
      {"bad \xFF\xC3( cut \xE2\x82", "bad \xEF\xBF\xBD\xEF\xBF\xBD( cut \xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"wide \xE4\xB8\xAD \xF0\x9F\x98\x80", "wide \xE4\xB8\xAD \xF0\x9F\x98\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tessaro::report

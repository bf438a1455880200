// Fuzz target: the SVG chart of an outside account name and server id, over a fuzzed window,
// bucket width, zone change and series. Whatever the input, the document is UTF-8 without
// control characters, its only markup is the chart's own elements and entity references, every
// coordinate is a finite number, and the names stand in it as text.
#include <cstring>
#include <limits>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "report/svg/svg_chart.h"
#include "report/svg/xml_text.h"

namespace tessaro::fuzz {
namespace {

constexpr std::string_view kElements[] = {"?xml ", "svg ", "title>", "style>",  "rect ",   "text ",  "tspan ",  "path ",
                                          "g ",    "g>",   "/svg>",  "/title>", "/style>", "/text>", "/tspan>", "/g>"};
constexpr std::string_view kEntities[] = {"amp;", "lt;", "gt;", "quot;", "#39;"};

template <class T>
T take(std::string_view& bytes) {
  T v{};
  if (bytes.size() >= sizeof v) {
    std::memcpy(&v, bytes.data(), sizeof v);
    bytes.remove_prefix(sizeof v);
  }
  return v;
}

bool starts_with_any(std::string_view s, const auto& list) {
  for (const auto item : list)
    if (s.starts_with(item)) return true;
  return false;
}

void check_document(const std::string& svg, const std::string& name, const std::string& server) {
  expect(strict_utf8(svg), "chart is not UTF-8", svg);
  for (std::size_t i = 0; i < svg.size(); ++i) {
    const auto c = static_cast<unsigned char>(svg[i]);
    expect(c >= 0x20 || c == '\n', "control character in the chart", svg);
    const std::string_view rest = std::string_view(svg).substr(i + 1);
    if (c == '<') expect(starts_with_any(rest, kElements), "markup that is not the chart's", svg.substr(i, 80));
    if (c == '&') expect(starts_with_any(rest, kEntities), "a bare ampersand", svg.substr(i, 80));
  }
  // Path data and positions hold numbers only.
  for (const std::string_view attr : {" d=\"", " x=\"", " y=\"", " width=\"", " height=\""}) {
    for (auto at = svg.find(attr); at != std::string::npos; at = svg.find(attr, at + 1)) {
      const auto begin = at + attr.size();
      const std::string_view value(svg.data() + begin, svg.find('"', begin) - begin);
      expect(!value.empty() && value.find_first_not_of("0123456789.,-MLHVZhv ") == std::string_view::npos,
             "a coordinate that is not a number", value);
    }
  }
  if (name != "N/A") expect(svg.find(report::xml_text(name)) != std::string::npos, "the account name is missing", name);
  expect(svg.find(report::xml_text(server)) != std::string::npos, "the server id is missing", server);
}

}  // namespace
}  // namespace tessaro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaro;
  // The name, a NUL, the server id, a NUL, then the numbers (which may hold NUL bytes).
  std::string_view bytes = fuzz::as_text(data, size);
  const auto cut = [&bytes] {
    const auto nul = bytes.find('\0');
    const std::string word(bytes.substr(0, nul));
    bytes.remove_prefix(nul == std::string_view::npos ? bytes.size() : nul + 1);
    return word;
  };
  const std::string name = cut();
  const std::string server = cut();

  report::ChartFrame frame;
  frame.account = fuzz::take<std::int64_t>(bytes);
  frame.account_name = name;
  frame.server_id = server;
  frame.from = fuzz::take<std::int32_t>(bytes) * std::int64_t{1000};
  frame.to = frame.from + fuzz::take<std::uint32_t>(bytes);
  frame.bucket_width = fuzz::take<std::uint16_t>(bytes);
  const auto before = fuzz::take<std::int16_t>(bytes) * 4;
  const auto after = fuzz::take<std::int16_t>(bytes) * 4;
  const std::int64_t change = frame.from + fuzz::take<std::uint16_t>(bytes) * std::int64_t{60};
  frame.zone = [=](std::int64_t t) {
    return t < change ? report::ZoneSpan{before, std::numeric_limits<std::int64_t>::min(), change}
                      : report::ZoneSpan{after, change, std::numeric_limits<std::int64_t>::max()};
  };
  report::SvgChart chart(frame, {{report::find_figure_unit("cpu"), true}, {report::find_figure_unit("pmem"), true}});
  while (bytes.size() >= 20) {
    const std::int64_t from = frame.from + fuzz::take<std::int32_t>(bytes);
    const double usage = fuzz::take<double>(bytes);
    const double limit = fuzz::take<double>(bytes);
    chart.add(from % 2 == 0 ? 0 : 1, from, from + frame.bucket_width, usage, limit, from % 3);
  }
  fuzz::check_document(chart.finish(), name, server);
  return 0;
}

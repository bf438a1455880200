// Test helper: the figures a chart's panels carry, read back from the SVG text.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace tessaro::report::testing {

/// One data attribute of the panel of `figure`; "(missing)" when there is none.
inline std::string attribute(const std::string& svg, const std::string& figure, const std::string& name) {
  const std::regex re("data-figure=\"" + figure + "\"[^>]* " + name + "=\"([^\"]*)\"");
  std::smatch m;
  return std::regex_search(svg, m, re) ? m[1].str() : "(missing)";
}

/// The panels' figures in their order.
inline std::vector<std::string> figures(const std::string& svg) {
  std::vector<std::string> out;
  const std::regex re("data-figure=\"([^\"]*)\"");
  for (std::sregex_iterator i(svg.begin(), svg.end(), re), e; i != e; ++i) out.push_back((*i)[1].str());
  return out;
}

}  // namespace tessaro::report::testing

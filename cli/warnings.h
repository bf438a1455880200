// The warnings of a run: an outside helper that failed, timed out or answered garbage, with what
// the report shows instead. The run goes on; the formats people read show each as one line on
// standard error, the panels' document keeps its contract and shows none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaro::cli {

class Warnings {
 public:
  /// "warning: <what> failed: <reason>; <instead>".
  void add(std::string_view what, std::string_view reason, std::string_view instead);
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

/// Adds to `warnings`, where a run collects them (it may not).
inline void warn(Warnings* warnings, std::string_view what, std::string_view reason, std::string_view instead) {
  if (warnings != nullptr) warnings->add(what, reason, instead);
}

}  // namespace tessaro::cli

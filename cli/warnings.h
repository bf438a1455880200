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

/// Adds to `warnings`, where a run collects them (it may not), the failure of the helper at
/// `path`. A helper that is not installed is no failure: a server without the panel integration
/// (or brell's) has none, and the report shows what it does without it.
void warn(Warnings* warnings, std::string_view path, std::string_view what, std::string_view reason,
          std::string_view instead);

}  // namespace tessaro::cli

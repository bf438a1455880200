// Warning lines, each once: a helper asked in parts fails once for the whole question.
#include "cli/warnings.h"

#include <algorithm>

#include <fmt/format.h>

namespace tessaro::cli {

void Warnings::add(std::string_view what, std::string_view reason, std::string_view instead) {
  std::string line = fmt::format("warning: {} failed: {}; {}", what, reason, instead);
  if (std::find(lines_.begin(), lines_.end(), line) == lines_.end()) lines_.push_back(std::move(line));
}

}  // namespace tessaro::cli

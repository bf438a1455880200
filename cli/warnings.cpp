// Warning lines, each once: a helper asked in parts fails once for the whole question.
#include "cli/warnings.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace tessaro::cli {

void Warnings::add(std::string_view what, std::string_view reason, std::string_view instead) {
  std::string line = fmt::format("warning: {} failed: {}; {}", what, reason, instead);
  if (std::find(lines_.begin(), lines_.end(), line) == lines_.end()) lines_.push_back(std::move(line));
}

void warn(Warnings* warnings, std::string_view path, std::string_view what, std::string_view reason,
          std::string_view instead) {
  if (warnings == nullptr || ::access(std::string(path).c_str(), F_OK) != 0) return;
  warnings->add(what, reason, instead);
}

}  // namespace tessaro::cli

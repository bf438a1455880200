// The scope rule of the formats that write one kind of report.
#include "cli/formats.h"

#include <string>

namespace tessaro::cli {

std::optional<std::string> format_scope_error(const OutputFormatRow& format, ScopeKind scope, bool privileged) {
  const bool history = scope == ScopeKind::History;
  const bool writes = history ? format.history : scope == ScopeKind::Fleet ? format.fleet() : format.summary;
  if (writes) return std::nullopt;
  std::string text = "--format " + std::string(format.word) + " " + std::string(format.writes);
  if (scope == ScopeKind::Fleet) return text + ", not a report of every server: leave out --all-servers";
  if (!history) return text + ": name it with --id";
  if (privileged) return text + ", not a history: leave out --id";
  return text + ", and a user other than root on the host only ever gets the history of their own account";
}

}  // namespace tessaro::cli

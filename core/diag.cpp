// Diagnostic log facade.
#include "core/diag.h"

#include <utility>

namespace tessaro::core {
namespace {
// Built on the first call, so a record emitted while other globals are still being initialised
// finds a constructed, empty sink.
DiagSink& sink() {
  static DiagSink s;
  return s;
}
}  // namespace

void diag(DiagLevel level, std::string_view text) {
  if (auto& s = sink()) s(level, text);
}

bool diag_enabled() { return static_cast<bool>(sink()); }

DiagSink set_diag_sink(DiagSink next) { return std::exchange(sink(), std::move(next)); }

}  // namespace tessaro::core

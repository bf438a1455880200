// The diagnostic log: records with a level and a text. No sink is attached in the program, so
// records are discarded; tests attach one to observe them.
#pragma once

#include <functional>
#include <string_view>

namespace tessaro::core {

enum class DiagLevel { Trace, Debug, Info, Warn, Error };

using DiagSink = std::function<void(DiagLevel, std::string_view)>;

/// Emits one record. Cheap when no sink is attached.
void diag(DiagLevel level, std::string_view text);

/// True when a sink would receive records (lets callers skip building costly texts).
bool diag_enabled();

/// Attaches a sink (or detaches with an empty function); returns the previous one.
DiagSink set_diag_sink(DiagSink sink);

}  // namespace tessaro::core

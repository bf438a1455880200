// --watch: a live view of the command line's table that follows the collector minute by minute.
// On a terminal, a screen of its own with keys; otherwise one frame per new minute, each after a
// line with its time.
#pragma once

#include "cli/command_line.h"
#include "cli/run.h"
#include "db/queries/evaluation.h"

namespace tessaro::cli {

/// Runs the view until `q`, --count frames, or a signal that ends it (the terminal given back
/// first, then the process ends by that signal). The outcome is run's: an empty text when the
/// view ended well (its frames are written), a refusal, a usage error, or the failure that ended
/// it (a database that cannot be read), reported once the terminal is given back.
core::RunResult<RunOutcome> watch(const Cli& cli, const db::Evaluation& how);

}  // namespace tessaro::cli

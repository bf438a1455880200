// The run driver: one validated command line in, one report out, in a straight line.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "cli/command_line.h"
#include "core/error.h"
#include "db/queries/evaluation.h"

namespace tessaro::cli {

/// A refusal to report: its text, and the run's start for the JSON document that carries it.
struct Refusal {
  std::string text;
  std::int64_t timestamp = 0;
};

/// The report in the command line's format, or a refusal.
using RunOutcome = std::variant<std::string, Refusal>;

/// Runs one report, computed as `how` says. A refusal is an outcome, not an error.
core::RunResult<RunOutcome> run(const Cli& cli, const db::Evaluation& how = {});

/// The process: parse, run, write the report. JSON: every run that gets past the command line
/// writes a document and exits 0; the other formats write an error or a refusal as one line on
/// standard error and exit 1.
int process_main(int argc, char** argv, const db::Evaluation& how = {});

}  // namespace tessaro::cli

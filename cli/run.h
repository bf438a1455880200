// The run driver: one validated command line in, one JSON document out, in a straight line.
#pragma once

#include <string>

#include "cli/command_line.h"
#include "core/error.h"
#include "db/queries/evaluation.h"

namespace tessaro::cli {

/// Runs one report, computed as `how` says. A denial is a finished document, not an error.
core::RunResult<std::string> run(const Cli& cli, const db::Evaluation& how = {});

/// The process: parse, require --json, run, write one document, exit 0.
int process_main(int argc, char** argv, const db::Evaluation& how = {});

}  // namespace tessaro::cli

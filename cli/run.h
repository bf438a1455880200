// The run driver: one validated command line in, one report out, in a straight line.
#pragma once

#include "cli/warnings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/command_line.h"
#include "cli/cursor.h"
#include "core/error.h"
#include "db/queries/evaluation.h"

namespace tessaro::cli {

/// A refusal to report: its text, and the run's start for the JSON document that carries it.
struct Refusal {
  std::string text;
  std::int64_t timestamp = 0;
};

/// A command line that asks a format for a report it does not write, found once the scope is
/// decided: a usage error.
struct Misuse {
  std::string text;
};

/// A report written, and what the run saves once it is out in full.
struct Finished {
  Written written;
  std::optional<CursorRun> cursor;  // --since-cursor: its file, locked until the process ends
  std::optional<CursorState> next;  // the state the file takes after this window

  Finished() = default;
  Finished(Written w, std::optional<CursorRun> c, std::optional<CursorState> n)
      : written(std::move(w)), cursor(std::move(c)), next(std::move(n)) {}
  /// A text alone, which ends with exit status 0 and saves nothing (a live view's end, a fleet).
  Finished(std::string text) : written{std::move(text), 0} {}  // NOLINT(google-explicit-constructor)
};

/// The report in the command line's format, a refusal, or a usage error.
using RunOutcome = std::variant<Finished, Refusal, Misuse>;

/// Runs one report, computed as `how` says. A refusal is an outcome, not an error. A helper that
/// fails is a warning in `warnings`, where given, and the run goes on. Given a sink, a writer may
/// hand the front of a long text to it as it goes; the rest is the outcome's text.
core::RunResult<RunOutcome> run(const Cli& cli, const db::Evaluation& how = {}, Warnings* warnings = nullptr,
                                report::OutputSink* sink = nullptr);

/// The process: parse, run, write the report. A failure or a refusal ends as its format's row
/// says: a document and exit status 0 (JSON), one line on standard error and exit status 1, or
/// a monitoring plugin's UNKNOWN line and exit status 3.
int process_main(int argc, char** argv, const db::Evaluation& how = {});

}  // namespace tessaro::cli

// tessaro-statistics-statements: the program with every SQLite report computed by the report
// statements in the engine instead of in-process; the reference that the benchmark and the
// end-to-end comparison hold beside the program. Never installed.
#include "cli/run.h"

int main(int argc, char** argv) {
  return tessaro::cli::process_main(argc, argv, {tessaro::db::SqliteEvaluation::Statements});
}

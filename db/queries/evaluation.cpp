// The choice between the in-process reports and the report statements, and its diagnostics.
#include "db/queries/evaluation.h"

#include <array>

#include <fmt/format.h>

#include "core/diag.h"
#include "db/engine/sqlite_backend.h"

namespace tessaro::db {
namespace {

struct FallbackText {
  Fallback why;
  std::string_view text;
};
constexpr std::array<FallbackText, 11> kFallbackTexts{{
    {Fallback::NotSqlite, "the database is not an SQLite file: its server aggregates"},
    {Fallback::StatementsChosen, "the report statements were asked for"},
    {Fallback::NotAnInteger, "a value the report aggregates is not an INTEGER (NULL, REAL, TEXT or BLOB)"},
    {Fallback::ProductOverflow,
     "a usage times its hourly weight leaves 64 bits (the engine goes on in floating point)"},
    {Fallback::SumOverflow, "a sum could leave 64 bits (the engine may fail with an integer overflow)"},
    {Fallback::BucketWidthBelowOne, "the bucket width is below 1"},
    {Fallback::OutOfOrder, "the times of an ordered scan did not ascend"},
    {Fallback::UnreadableThreshold, "a filter threshold is not a number the engine reads"},
    {Fallback::TextTooLarge, "the samples' text could pass the size limit of a result"},
    {Fallback::FailedScan, "a range scan failed"},
    {Fallback::Locked, "the file stayed locked for the whole lock wait (the report fails without waiting again)"},
}};

// A table with fewer entries than its declared size fails here too: the empty last slot has the
// value NotSqlite, which is 0 and not its index.
constexpr bool texts_in_enum_order() {
  for (std::size_t i = 0; i < kFallbackTexts.size(); ++i)
    if (static_cast<std::size_t>(kFallbackTexts[i].why) != i) return false;
  return true;
}
static_assert(texts_in_enum_order(), "one text per reason, in the enum's order");

}  // namespace

std::string_view fallback_text(Fallback why) {
  const auto i = static_cast<std::size_t>(why);
  // A value past the table gets a fixed text instead of a read out of bounds.
  return i < kFallbackTexts.size() ? kFallbackTexts[i].text : "unknown reason";
}

InProcess<SqliteBackend*> in_process_connection(StatsDb& db, const Evaluation& how) {
  if (db.type() != DbType::Sqlite) return std::unexpected(Fallback::NotSqlite);
  if (how.sqlite == SqliteEvaluation::Statements) return std::unexpected(Fallback::StatementsChosen);
  auto* sqlite = dynamic_cast<SqliteBackend*>(&db.backend());
  if (sqlite == nullptr) return std::unexpected(Fallback::NotSqlite);
  sqlite->forget_lock_out();
  return sqlite;
}

std::optional<core::StatsError> lock_wait_failure(StatsDb& db) {
  const auto* sqlite = db.type() == DbType::Sqlite ? dynamic_cast<const SqliteBackend*>(&db.backend()) : nullptr;
  if (sqlite == nullptr || !sqlite->locked_out()) return std::nullopt;
  return core::StatsError::database(sqlite->lock_wait_failure());
}

void note_evaluation(std::string_view what, std::optional<Fallback> why) {
  // Leaves before any text is formatted, so a run without diagnostics does not pay for it.
  if (!core::diag_enabled()) return;
  if (!why) {
    core::diag(core::DiagLevel::Info, fmt::format("{} computed in-process", what));
  } else {
    core::diag(core::DiagLevel::Info,
               fmt::format("{} computed by the report statements: {}", what, fallback_text(*why)));
  }
}

}  // namespace tessaro::db

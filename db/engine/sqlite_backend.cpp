// SQLite connection: open without creating, pragmas with their diagnostic records, statements with
// typed binds, and values read by storage class.
#include "db/engine/sqlite_backend.h"

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <type_traits>

#include <fmt/format.h>

#include "core/diag.h"
#include "db/engine/value_text.h"

namespace tessaro::db {
namespace {

struct Pragma {
  std::string_view name;
  const char* statement;
};

// Only settings of this connection: none of them writes the file. The program only reads the
// collector's database, so "journal_mode = DELETE" (which turns a WAL database into a rollback
// journal one for good) and "optimize" (which may run ANALYZE and write sqlite_stat1) are not run.
// Order matters: the busy timeout (the connection's lock wait, set where the null statement
// stands) only guards the pragmas after it and every later statement. cache_size reads the
// schema, so it stands before: behind a waiting commit it fails at once instead of waiting.
constexpr const char* kReaderCacheSize = "PRAGMA cache_size = -2000";
constexpr Pragma kPragmas[] = {
    {"synchronous", "PRAGMA synchronous = FULL"},
    {"cache_size", "PRAGMA cache_size = -16000"},
    {"busy_timeout", nullptr},
    {"temp_store", "PRAGMA temp_store = MEMORY"},
};

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// A relative name that SQLite would read as a URI ("file:...") or as a special name (":memory:")
// is made a plain relative path, so the configured text only ever names a file.
std::string literal_file_name(const std::filesystem::path& file) {
  std::string name = file.string();
  if (!name.empty() && name.front() != '/' && (name.starts_with("file:") || name.front() == ':')) {
    name.insert(0, "./");
  }
  return name;
}

int bind_param(sqlite3_stmt* statement, int index, const SqlParam& param) {
  return std::visit(
      [&](const auto& value) -> int {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(statement, index, value);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(statement, index, value);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The parameters outlive the statement, so SQLite need not copy the text.
          return sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
        } else {
          return sqlite3_bind_null(statement, index);
        }
      },
      param);
}

// INTEGER -> digits, REAL -> shortest positional float, TEXT as stored; NULL and BLOB -> "NULL".
// Written straight into the result's buffer; false when the result would grow past its limit.
bool append_value(ResultSet& result, sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: {
      const std::int64_t value = sqlite3_column_int64(statement, column);
      return result.append_value([value](std::string& out) { append_integer_text(out, value); });
    }
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(statement, column);
      return result.append_value([value](std::string& out) { append_float_text(out, value); });
    }
    case SQLITE_TEXT: {
      const auto* bytes = sqlite3_column_text(statement, column);
      const int size = sqlite3_column_bytes(statement, column);
      if (bytes == nullptr) return result.push_value(kNullText);
      return result.push_value(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)));
    }
    default: return result.push_value(kNullText);
  }
}

// Prepares sql and binds params; a null statement for a text of only white space or comments.
// failure() words the connection's error.
template <class Failure>
std::expected<Statement, std::string> prepare(sqlite3* db, std::string_view sql, std::span<const SqlParam> params,
                                              Failure&& failure) {
  auto error = [&] { return std::unexpected(failure()); };
  if (sql.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(std::string(sqlite3_errstr(SQLITE_TOOBIG)));

  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return error();
  }
  Statement statement(raw);
  if (!statement) return statement;

  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i >= static_cast<std::size_t>(INT_MAX) ||
        bind_param(statement.get(), static_cast<int>(i + 1), params[i]) != SQLITE_OK) {
      return error();
    }
  }
  return statement;
}

}  // namespace

void SqliteBackend::Closer::operator()(sqlite3* db) const { sqlite3_close(db); }

std::expected<std::unique_ptr<SqliteBackend>, std::string> SqliteBackend::open(const std::filesystem::path& file,
                                                                               const SqliteOptions& options) {
  // An empty name would make SQLite open a private temporary database.
  if (file.empty()) return std::unexpected(std::string(sqlite3_errstr(SQLITE_CANTOPEN)));
  auto mode = plan_sqlite_open(file);
  if (!mode) return std::unexpected(std::move(mode.error()));
  return open_file(file, *mode, options);
}

std::expected<std::unique_ptr<SqliteBackend>, std::string> SqliteBackend::open_reader() const {
  // A reader's scans read each page once: a cache beyond the index's upper levels only costs
  // memory, once per thread.
  SqliteOptions reader = options_;
  reader.scan_reader = true;
  return open_file(file_, mode_ == SqliteOpenMode::Immutable ? mode_ : SqliteOpenMode::ReadOnly, reader);
}

std::expected<std::unique_ptr<SqliteBackend>, std::string> SqliteBackend::open_file(const std::filesystem::path& file,
                                                                                    SqliteOpenMode mode,
                                                                                    const SqliteOptions& options) {
  const bool immutable = mode == SqliteOpenMode::Immutable;
  const std::string name = immutable ? immutable_uri(file) : literal_file_name(file);
  int flags = mode == SqliteOpenMode::WalReadWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  if (immutable) flags |= SQLITE_OPEN_URI;
  // Memory statistics take a global mutex on every allocation; nothing here reads them. This
  // must precede SQLite's initialisation, so it only takes effect on the first open.
  static const bool memstatus_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)memstatus_off;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Handle db(raw);  // closed on every path, including a failed open
  // Memory that cannot be had is the process's failure, not the file's.
  if (rc == SQLITE_NOMEM) throw std::bad_alloc();
  if (rc != SQLITE_OK) {
    return std::unexpected(sqlite_open_failure(file, db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc),
                                               db ? sqlite3_system_errno(db.get()) : 0));
  }
  // Closing the last connection would copy the -wal into the file (the collector's commits, or a
  // dead writer's); the report leaves that to the collector.
  (void)sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  std::unique_ptr<SqliteBackend> backend(new SqliteBackend(std::move(db), file, mode, options));
  backend->apply_pragmas();
  return backend;
}

SqliteBackend::~SqliteBackend() {
  // A -wal with nothing in it has nothing to copy: closing may then remove it and the -shm, as
  // they were before the report read the file (a WAL reader creates them).
  if (db_ && mode_ == SqliteOpenMode::WalReadWrite && wal_is_empty(file_))
    (void)sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
}

void SqliteBackend::wait_for_locks(std::chrono::milliseconds wait) {
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, INT_MAX);
  sqlite3_busy_timeout(db_.get(), static_cast<int>(ms));
  waiting_ = std::chrono::milliseconds(ms);
}

std::string SqliteBackend::failure() {
  const int code = sqlite3_extended_errcode(db_.get());
  // A failed allocation is the process's, not the statement's, and leaves as any other does.
  if ((code & 0xFF) == SQLITE_NOMEM) throw std::bad_alloc();
  if ((code & 0xFF) == SQLITE_BUSY && waiting_.count() > 0) locked_out_ = true;
  return sqlite_read_failure(code, sqlite3_errmsg(db_.get()), file_, waiting_);
}

void SqliteBackend::apply_pragmas() {
  for (const Pragma& pragma : kPragmas) {
    if (pragma.statement == nullptr) {
      wait_for_locks(options_.lock_wait);
      core::diag(core::DiagLevel::Debug, fmt::format("SQLite PRAGMA {} set successfully", pragma.name));
      continue;
    }
    const bool reader_cache = options_.scan_reader && pragma.name == "cache_size";
    if (sqlite3_exec(db_.get(), reader_cache ? kReaderCacheSize : pragma.statement, nullptr, nullptr, nullptr) ==
        SQLITE_OK) {
      core::diag(core::DiagLevel::Debug, fmt::format("SQLite PRAGMA {} set successfully", pragma.name));
      continue;
    }
    const std::string_view error = sqlite3_errmsg(db_.get());
    if (error.find("readonly") != std::string_view::npos || error.find("locked") != std::string_view::npos) {
      core::diag(core::DiagLevel::Debug, fmt::format("SQLite PRAGMA {} skipped ({})", pragma.name, error));
    } else {
      core::diag(core::DiagLevel::Warn, fmt::format("Failed to set SQLite PRAGMA {}: {}", pragma.name, error));
    }
  }
}

SqliteRow::Kind SqliteRow::kind(int column) const {
  if (column < 0 || column >= count_) return Kind::Null;
  switch (sqlite3_value_type(values_[column])) {
    case SQLITE_INTEGER: return Kind::Integer;
    case SQLITE_FLOAT: return Kind::Real;
    case SQLITE_TEXT: return Kind::Text;
    case SQLITE_BLOB: return Kind::Blob;
    default: return Kind::Null;
  }
}

std::int64_t SqliteRow::integer(int column) const {
  return column < 0 || column >= count_ ? 0 : sqlite3_value_int64(values_[column]);
}

double SqliteRow::real(int column) const {
  return column < 0 || column >= count_ ? 0 : sqlite3_value_double(values_[column]);
}

std::string_view SqliteRow::text(int column) const {
  if (kind(column) != Kind::Text) return {};
  const auto* bytes = sqlite3_value_text(values_[column]);
  if (bytes == nullptr) return {};
  return {reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_value_bytes(values_[column]))};
}

bool SqliteRow::integers(int first, std::span<std::int64_t> out) const {
  if (first < 0 || static_cast<std::size_t>(count_ - std::min(first, count_)) < out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    sqlite3_value* value = values_[static_cast<std::size_t>(first) + i];
    if (sqlite3_value_type(value) != SQLITE_INTEGER) return false;
    out[i] = sqlite3_value_int64(value);
  }
  return true;
}

std::expected<void, std::string> SqliteBackend::scan(std::string_view sql, std::span<const SqlParam> params,
                                                     RowVisitor& visitor) {
  auto statement = prepare(db_.get(), sql, params, [this] { return failure(); });
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (!*statement) return {};
  const int columns = sqlite3_column_count(statement->get());
  std::vector<sqlite3_value*> values(static_cast<std::size_t>(columns));
  while (true) {
    const int rc = sqlite3_step(statement->get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(failure());
    for (int c = 0; c < columns; ++c) values[static_cast<std::size_t>(c)] = sqlite3_column_value(statement->get(), c);
    if (!visitor.row(SqliteRow(values.data(), columns))) return {};
  }
}

bool SqliteBackend::file_moved() {
  int moved = 0;
  // A file control the engine does not answer says nothing moved.
  return sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

void SqliteBackend::release_cache() {
  sqlite3_db_release_memory(db_.get());
  ::malloc_trim(0);  // the freed pages are scattered through the heap; hand them back
}

std::expected<std::int64_t, std::string> SqliteBackend::data_version() {
  auto statement = prepare(db_.get(), "PRAGMA data_version", {}, [this] { return failure(); });
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (sqlite3_step(statement->get()) != SQLITE_ROW) return std::unexpected(failure());
  return sqlite3_column_int64(statement->get(), 0);
}

std::expected<SqliteBackend::ReadTransaction, std::string> SqliteBackend::ReadTransaction::begin(SqliteBackend& db,
                                                                                                 Wait wait) {
  sqlite3* handle = db.db_.get();
  if (sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(db.failure());
  ReadTransaction transaction(&db, 0);  // rolls back on the failures below
  if (wait == Wait::Never) db.wait_for_locks(std::chrono::milliseconds(0));
  // Reading the data version is the transaction's first read: it takes the lock (or snapshot).
  auto version = db.data_version();
  if (wait == Wait::Never) db.wait_for_locks(db.options_.lock_wait);
  if (!version) return std::unexpected(std::move(version.error()));
  transaction.version_ = *version;
  // Only a WAL file can take a commit while this transaction holds its read.
  auto mode = db.query("PRAGMA journal_mode", {});
  transaction.wal_ = !mode || mode->row_count() == 0 || mode->value(0, 0) == "wal";
  return transaction;
}

SqliteBackend::ReadTransaction::~ReadTransaction() {
  if (db_ != nullptr) (void)sqlite3_exec(db_->db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

bool SqliteBackend::ReadTransaction::end() {
  SqliteBackend* db = std::exchange(db_, nullptr);
  if (db == nullptr) return true;
  if (sqlite3_exec(db->db_.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    (void)sqlite3_exec(db->db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  if (!wal_) return false;
  // Outside a transaction the version is read afresh: it differs after any other connection's
  // commit (a WAL reader takes no lock that a writer could hold up).
  const auto now = db->data_version();
  return !now || *now != version_;
}

void SqliteBackend::visit_row(sqlite3_context* context, int count, sqlite3_value** values) {
  auto* self = static_cast<SqliteBackend*>(sqlite3_user_data(context));
  bool more = false;
  try {
    more = self->visitor_ != nullptr && self->visitor_->row(SqliteRow(values, count));
  } catch (const std::bad_alloc&) {
    self->out_of_memory_ = self->threw_ = true;  // nothing may unwind through the engine
  } catch (...) { self->threw_ = true; }
  if (!more) {
    self->stopped_ = !self->threw_;
    sqlite3_result_error(context, "scan ended by its visitor", -1);
  }
}

std::expected<void, std::string> SqliteBackend::scan_unordered(std::string_view columns, std::string_view source,
                                                               std::span<const SqlParam> params, RowVisitor& visitor) {
  constexpr const char* kVisitFunction = "tessaro_visit_row";
  if (!visit_function_) {
    // Direct use only: a view or trigger of the database can never call it.
    if (sqlite3_create_function_v2(db_.get(), kVisitFunction, -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, this, &visit_row,
                                   nullptr, nullptr, nullptr) != SQLITE_OK)
      return std::unexpected(std::string(sqlite3_errmsg(db_.get())));
    visit_function_ = true;
  }
  // Inside an aggregate the engine hands over no row per row: the scan is one step.
  const std::string sql =
      std::string("SELECT count(") + kVisitFunction + "(" + std::string(columns) + ")) FROM " + std::string(source);
  auto statement = prepare(db_.get(), sql, params, [this] { return failure(); });
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (!*statement) return {};
  visitor_ = &visitor;
  stopped_ = threw_ = out_of_memory_ = false;
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(statement->get());
  visitor_ = nullptr;
  if (out_of_memory_) throw std::bad_alloc();
  if (rc == SQLITE_DONE || stopped_) return {};
  if (threw_) return std::unexpected(std::string("the row visitor failed"));
  return std::unexpected(failure());
}

std::expected<ResultSet, std::string> SqliteBackend::query(std::string_view sql, std::span<const SqlParam> params) {
  auto error = [this] { return std::unexpected(failure()); };
  auto prepared = prepare(db_.get(), sql, params, [this] { return failure(); });
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  Statement statement = std::move(*prepared);
  if (!statement) return ResultSet{};  // only white space or comments

  const int columns = sqlite3_column_count(statement.get());
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) {
    const char* name = sqlite3_column_name(statement.get(), c);
    names.emplace_back(name != nullptr ? name : "");
  }
  ResultSet result(std::move(names));

  while (true) {
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return error();
    for (int c = 0; c < columns; ++c) {
      if (!append_value(result, statement.get(), c)) return std::unexpected(std::string(kResultTooLarge));
    }
  }
  return result;
}

}  // namespace tessaro::db

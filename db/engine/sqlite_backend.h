// The SQLite backend: one connection to an existing database file with the per-connection pragmas,
// prepared statements and the SQLite value decoding, plus typed row scans for in-process work.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "db/engine/database.h"
#include "db/engine/sqlite_open_plan.h"

struct sqlite3;
struct sqlite3_context;
struct sqlite3_value;

namespace tessaro::db {

/// One row of a scan, read by storage class without a text round trip; valid only while the
/// visitor runs. A column past the row's end reads as NULL.
class SqliteRow {
 public:
  enum class Kind { Integer, Real, Text, Blob, Null };

  SqliteRow(sqlite3_value* const* values, int count) : values_(values), count_(count) {}
  Kind kind(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  /// The bytes of a TEXT value (empty for the other classes).
  std::string_view text(int column) const;
  /// Columns first .. first + out.size() - 1 into out; false as soon as one of them is not an
  /// INTEGER (NULL, REAL, TEXT or BLOB), with out then only partly filled.
  bool integers(int first, std::span<std::int64_t> out) const;

 private:
  sqlite3_value* const* values_;
  int count_;
};

/// Receives the rows of a scan; returning false ends the scan early.
class RowVisitor {
 public:
  virtual bool row(const SqliteRow& row) = 0;

 protected:
  ~RowVisitor() = default;
};

/// What a connection waits for.
struct SqliteOptions {
  /// The longest a statement waits for the file's lock (SQLite's busy timeout). In rollback
  /// journal mode a commit waits for every reader and no reader may start meanwhile, so a report
  /// that starts then waits for the readers ahead of the commit and for the commit.
  std::chrono::milliseconds lock_wait{30'000};
  /// A helper's connection: its scans read each page once, so it keeps SQLite's small default
  /// page cache instead of the report's larger one.
  bool scan_reader = false;
};

class SqliteBackend final : public Backend {
 public:
  /// Opens an existing file, never creating it, as plan_sqlite_open says, then applies the
  /// connection's pragmas. Nothing writes the file: no hot journal is rolled back, no WAL is
  /// checkpointed on close, and a WAL database stays in WAL mode. The error is the path, SQLite's
  /// text and the system's reason.
  static std::expected<std::unique_ptr<SqliteBackend>, std::string> open(const std::filesystem::path& file,
                                                                         const SqliteOptions& options = {});
  /// Another connection to the same file, read-only (or immutable, as this one), with the same
  /// pragmas but a page cache of 2 MB: for a thread of its own that scans (a connection serves one
  /// thread at a time).
  std::expected<std::unique_ptr<SqliteBackend>, std::string> open_reader() const;
  /// True after a statement failed because the file stayed locked for the whole lock wait: the
  /// same statement again would wait as long.
  bool locked_out() const { return locked_out_; }
  /// A new reading begins: what an earlier one met is no longer its cause (a live view reads on).
  void forget_lock_out() { locked_out_ = false; }
  /// Why such a statement failed, as its error says.
  std::string lock_wait_failure() const { return lock_wait_text(options_.lock_wait); }

  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;
  ~SqliteBackend() override;

  std::expected<ResultSet, std::string> query(std::string_view sql, std::span<const SqlParam> params) override;
  /// Runs one statement and hands its rows to visitor in the statement's order, without building
  /// a result. The error is SQLite's text. (Here and below, memory that cannot be had, by SQLite
  /// or by the visitor, is std::bad_alloc.)
  std::expected<void, std::string> scan(std::string_view sql, std::span<const SqlParam> params, RowVisitor& visitor);
  /// "SELECT <columns> FROM <source>" with the engine handing each row's values to visitor as it
  /// reads the row (a function of this connection receives them as its arguments): about a
  /// quarter less work per row than fetching column by column, but only for a source without
  /// ORDER BY or LIMIT, since the engine may compute a row before it sorts or cuts the rows.
  std::expected<void, std::string> scan_unordered(std::string_view columns, std::string_view source,
                                                  std::span<const SqlParam> params, RowVisitor& visitor);
  /// Whether the file this connection reads has been removed or replaced by another since it was
  /// opened (the connection would go on reading the old one).
  bool file_moved();
  /// Gives the memory of the page cache back to the system: after a long scan the pages are not
  /// read again, and the report built next needs the room.
  void release_cache();

  /// The connection's statements from begin() to end() read one state of the file: a rollback
  /// journal file takes no commit while the transaction holds its shared lock, and a WAL file
  /// keeps the snapshot of the transaction's first read. Other connections each read their own
  /// state; end() tells whether it can have differed. A transaction not ended rolls back.
  class ReadTransaction {
   public:
    /// Waits for locks by the busy timeout, or not at all (SQLite's "database is locked"
    /// then fails begin() at once).
    enum class Wait { ByBusyTimeout, Never };
    /// Begins and takes the read lock (the snapshot, in WAL mode) at once. The error is SQLite's text.
    static std::expected<ReadTransaction, std::string> begin(SqliteBackend& db, Wait wait);
    ReadTransaction(ReadTransaction&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), version_(other.version_), wal_(other.wal_) {}
    ReadTransaction& operator=(ReadTransaction&&) = delete;
    ~ReadTransaction();
    /// Ends it; true when reads of other connections meanwhile may have seen another state: in
    /// a WAL file, when the file's data version moved since the transaction began (or cannot be
    /// read); a rollback journal file took no commit meanwhile.
    bool end();

   private:
    ReadTransaction(SqliteBackend* db, std::int64_t version) : db_(db), version_(version) {}
    SqliteBackend* db_;
    std::int64_t version_;
    bool wal_ = true;
  };

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  using Handle = std::unique_ptr<sqlite3, Closer>;

  SqliteBackend(Handle db, std::filesystem::path file, SqliteOpenMode mode, const SqliteOptions& options)
      : db_(std::move(db)), file_(std::move(file)), mode_(mode), options_(options) {}
  static std::expected<std::unique_ptr<SqliteBackend>, std::string> open_file(const std::filesystem::path& file,
                                                                              SqliteOpenMode mode,
                                                                              const SqliteOptions& options);
  void apply_pragmas();
  void wait_for_locks(std::chrono::milliseconds wait);
  /// The cause of the failure the connection reports now.
  std::string failure();
  std::expected<std::int64_t, std::string> data_version();
  static void visit_row(sqlite3_context* context, int count, sqlite3_value** values);

  Handle db_;
  std::filesystem::path file_;
  SqliteOpenMode mode_;
  SqliteOptions options_;
  std::chrono::milliseconds waiting_{0};  // the busy timeout in force
  bool locked_out_ = false;
  bool visit_function_ = false;    // registered on the connection
  RowVisitor* visitor_ = nullptr;  // of the running scan_unordered
  bool stopped_ = false;           // the visitor ended it
  bool threw_ = false;             // the visitor failed with an exception
  bool out_of_memory_ = false;     // ... that of an allocation that failed
};

}  // namespace tessaro::db

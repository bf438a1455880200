// Sample writers: SQLite through prepared statements in one transaction, and SQL text streams
// for psql and the mariadb client.
#include "tools/sample_sinks.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <system_error>
#include <variant>

#include <fmt/format.h>

namespace tessaro::tools {
namespace {

// These helpers and writers turn a stream of tables and rows into a SQLite file or into SQL text.
// Both writers take calls in one order: begin_table, then row for each row, then end_table, with
// finish at the end; the text writer also needs start first. The schema is split once, so tables
// are created before the data and indexes after it. The SQLite writer binds cells to one prepared
// insert and works on a temporary file that finish renames. The text writer gathers everything in
// buffer_, which flush hands to the stream in large pieces.
std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Only the statement is upper-cased, so the prefix must be given in capitals: "create index i"
// matches "CREATE INDEX". Words in the statement must be separated exactly as in the prefix.
bool starts_with_word(std::string_view statement, std::string_view prefix) {
  if (statement.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(statement[i])) != prefix[i]) return false;
  return true;
}

void append_double(std::string& out, double v) {
  char buf[32];
  // With no precision given, to_chars writes the shortest digits that read back as the same
  // double, with a point whatever the locale. It adds no terminator, so r.ptr marks the end.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string column_list(std::span<const std::string_view> columns) {
  std::string s;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) s += ", ";
    s += columns[i];
  }
  return s;
}

}  // namespace

SchemaParts split_schema(std::string_view text) {
  // Drop "--" comments first so that a comment never hides or splits a statement.
  std::string plain;
  // Quotes are not parsed here or below, so the schema text must keep "--" and ";" out of string
  // literals.
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (const auto c = line.find("--"); c != std::string_view::npos) line = line.substr(0, c);
    plain.append(line);
    // The line break goes back in so that the last word of one line and the first of the next stay
    // apart.
    plain += '\n';
    pos = end + 1;
  }
  SchemaParts parts;
  std::string_view rest = plain;
  while (!rest.empty()) {
    std::size_t semi = rest.find(';');
    // With no semicolon left, semi is npos and substr takes the whole remainder, so a last
    // statement without one is still kept.
    const std::string_view statement = trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    // The line break after the last semicolon, or two semicolons in a row, leaves an empty piece
    // here.
    if (statement.empty()) continue;
    (starts_with_word(statement, "CREATE INDEX") || starts_with_word(statement, "CREATE UNIQUE INDEX") ? parts.indexes
                                                                                                       : parts.tables)
        .emplace_back(statement);
  }
  return parts;
}

// ---- SQLite ---------------------------------------------------------------------------------

SqliteSampleWriter::SqliteSampleWriter(std::filesystem::path path, std::filesystem::path temp, SchemaParts schema)
    : path_(std::move(path)), temp_(std::move(temp)), schema_(std::move(schema)) {}

// The statement goes before the connection because sqlite3_close refuses to close while a
// statement is alive. The file is removed last, and through an error_code so that the destructor
// does not throw.
SqliteSampleWriter::~SqliteSampleWriter() {
  insert_.reset();
  db_.reset();
  if (!finished_) {
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
  }
}

std::expected<std::unique_ptr<SqliteSampleWriter>, std::string> SqliteSampleWriter::create(
    const std::filesystem::path& path, std::string_view schema) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symbolic link at the path also counts as
  // existing.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    return std::unexpected(fmt::format("{} already exists; remove it first", path.string()));
  std::filesystem::path temp = path;
  // The suffix is appended to the full path, which keeps the temporary file in the target's
  // directory and the later rename within one file system.
  temp += fmt::format(".tmp-{}", ::getpid());
  std::filesystem::remove(temp, ec);
  // The writer exists before the database is opened, so on each later error return its destructor
  // closes the handle and deletes the temporary file.
  std::unique_ptr<SqliteSampleWriter> w(new SqliteSampleWriter(path, temp, split_schema(schema)));
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(temp.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite usually hands back a handle even when opening fails. Taking it over before checking rc
  // lets error_text read the message and still gets it closed.
  w->db_.reset(raw);
  if (rc != SQLITE_OK) return std::unexpected(w->error_text("cannot create " + temp.string()));
  // A file nobody reads yet needs no journal; the final rename publishes it whole.
  for (const char* pragma : {"PRAGMA journal_mode = OFF", "PRAGMA synchronous = OFF", "PRAGMA cache_size = -262144",
                             "PRAGMA temp_store = MEMORY", "BEGIN"}) {
    if (auto ok = w->exec(pragma); !ok) return std::unexpected(ok.error());
  }
  for (const std::string& table : w->schema_.tables)
    if (auto ok = w->exec(table); !ok) return std::unexpected(ok.error());
  return w;
}

// Call this straight after the failed call, since the next SQLite call on the connection can
// replace the message. A null db_ means that open could not even allocate a handle.
std::string SqliteSampleWriter::error_text(std::string_view what) const {
  return fmt::format("{}: {}", what, db_ ? sqlite3_errmsg(db_.get()) : "out of memory");
}

std::expected<void, std::string> SqliteSampleWriter::exec(const std::string& sql) {
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(error_text("SQLite statement failed"));
  return {};
}

std::expected<void, std::string> SqliteSampleWriter::begin_table(std::string_view table,
                                                                 std::span<const std::string_view> columns) {
  std::string marks;
  // Placeholders can stand only for values, so three columns give "?,?,?" while the names go into
  // the SQL as they are.
  for (std::size_t i = 0; i < columns.size(); ++i) marks += i ? ",?" : "?";
  const std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", table, column_list(columns), marks);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    return std::unexpected(error_text("cannot prepare the insert into " + std::string(table)));
  insert_.reset(stmt);
  return {};
}

std::expected<void, std::string> SqliteSampleWriter::row(std::span<const Cell> cells) {
  sqlite3_stmt* s = insert_.get();
  // SQLite numbers parameters from 1. Cells are matched by position, so they must follow the
  // column order given to begin_table.
  int index = 1;
  for (const Cell& cell : cells) {
    if (const auto* i = std::get_if<std::int64_t>(&cell)) {
      sqlite3_bind_int64(s, index, *i);
    } else if (const auto* d = std::get_if<double>(&cell)) {
      sqlite3_bind_double(s, index, *d);
    } else {
      const auto text = std::get<std::string_view>(cell);
      // SQLITE_STATIC makes SQLite use the caller's bytes without a copy; they need to live only
      // until the step below has run.
      sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
    ++index;
  }
  const int rc = sqlite3_step(s);
  // Without the reset the statement would refuse the next row's bindings. It runs before the check
  // so that a failed insert is reset too.
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return std::unexpected(error_text("insert failed"));
  return {};
}

std::expected<void, std::string> SqliteSampleWriter::end_table() {
  insert_.reset();
  return {};
}

// The order matters: indexes join the transaction, the journal mode can change only after COMMIT,
// and the file is renamed once the connection is closed. An early return leaves finished_ false,
// so the destructor discards the temporary file.
std::expected<void, std::string> SqliteSampleWriter::finish() {
  for (const std::string& index : schema_.indexes)
    if (auto ok = exec(index); !ok) return std::unexpected(ok.error());
  if (auto ok = exec("COMMIT"); !ok) return std::unexpected(ok.error());
  // The report opens the file with a rollback journal; leave it in that mode.
  if (auto ok = exec("PRAGMA journal_mode = DELETE"); !ok) return std::unexpected(ok.error());
  insert_.reset();
  // Closing by hand, not through the deleter, makes the result visible. On failure db_ still owns
  // the handle.
  if (sqlite3_close(db_.get()) != SQLITE_OK) return std::unexpected(error_text("closing the database failed"));
  // The handle is already closed; release keeps the deleter from closing it a second time.
  db_.release();
  std::error_code ec;
  std::filesystem::rename(temp_, path_, ec);
  if (ec) return std::unexpected(fmt::format("cannot move {} to {}: {}", temp_.string(), path_.string(), ec.message()));
  finished_ = true;
  return {};
}

// ---- SQL text ---------------------------------------------------------------------------------

std::string copy_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Tab and line break separate COPY fields and rows, so they may not appear raw. Doubling the
    // backslash keeps a text such as \N from being read as NULL.
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string mysql_literal(std::string_view text) {
  bool plain = true;
  for (const char c : text) {
    // Neither quote nor backslash is in this set, so a text that passes can stand between quotes
    // unescaped. One other character sends the whole text to the hexadecimal form.
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_' || c == ':';
    plain = plain && safe;
  }
  if (plain) return fmt::format("'{}'", text);
  // A hexadecimal literal reads the same whatever the backslash rules of the session.
  std::string out = "X'";
  // The cast keeps bytes from 0x80 up from turning negative where char is signed; each byte must
  // give exactly two digits.
  for (const char c : text) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out + "'";
}

// The stream is borrowed: finish flushes it, but closing it is left to the caller.
TextSampleWriter::TextSampleWriter(std::FILE* out, TextDialect dialect, std::string_view schema, bool with_schema)
    : out_(out), dialect_(dialect), schema_(split_schema(schema)), with_schema_(with_schema) {
  buffer_.reserve(1 << 21);
}

std::expected<void, std::string> TextSampleWriter::flush(bool force) {
  // Unforced calls do nothing until 1 MiB has gathered. The buffer reserves twice that, so the row
  // that crosses the limit normally fits without a reallocation.
  if (!force && buffer_.size() < (1u << 20)) return {};
  if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size())
    return std::unexpected("writing the output failed");
  buffer_.clear();
  // fwrite may only have filled the stdio buffer, so a full disk can first show up here.
  if (force && std::fflush(out_) != 0) return std::unexpected("writing the output failed");
  return {};
}

std::expected<void, std::string> TextSampleWriter::start() {
  buffer_ += dialect_ == TextDialect::Mysql ? "SET autocommit = 0;\nSTART TRANSACTION;\n" : "BEGIN;\n";
  if (with_schema_)
    for (const std::string& t : schema_.tables) buffer_ += t + ";\n";
  return flush(false);
}

std::expected<void, std::string> TextSampleWriter::begin_table(std::string_view table,
                                                               std::span<const std::string_view> columns) {
  if (dialect_ == TextDialect::Postgres) {
    buffer_ += fmt::format("COPY {} ({}) FROM STDIN;\n", table, column_list(columns));
  } else {
    // The head is only stored; row writes it with the first row of a batch, so a table without
    // rows produces no INSERT.
    insert_head_ = fmt::format("INSERT INTO {} ({}) VALUES\n", table, column_list(columns));
    batch_rows_ = 0;
  }
  return flush(false);
}

void TextSampleWriter::put_cell(const Cell& cell) {
  if (const auto* i = std::get_if<std::int64_t>(&cell)) {
    append_int(buffer_, *i);
  } else if (const auto* d = std::get_if<double>(&cell)) {
    append_double(buffer_, *d);
  } else {
    const auto text = std::get<std::string_view>(cell);
    buffer_ += dialect_ == TextDialect::Postgres ? copy_field(text) : mysql_literal(text);
  }
}

std::expected<void, std::string> TextSampleWriter::row(std::span<const Cell> cells) {
  constexpr std::size_t kBatch = 1000;
  if (dialect_ == TextDialect::Postgres) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) buffer_ += '\t';
      put_cell(cells[i]);
    }
    buffer_ += '\n';
  } else {
    // The separator comes before a row, not after it, because the last row of a batch is not known
    // in advance. With 2500 rows, row closes two statements of 1000 and end_table closes the third
    // with 500.
    buffer_ += batch_rows_ == 0 ? insert_head_ + "(" : std::string(",\n(");
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) buffer_ += ',';
      put_cell(cells[i]);
    }
    buffer_ += ')';
    if (++batch_rows_ == kBatch) {
      buffer_ += ";\n";
      batch_rows_ = 0;
    }
  }
  return flush(false);
}

std::expected<void, std::string> TextSampleWriter::end_table() {
  if (dialect_ == TextDialect::Postgres) {
    buffer_ += "\\.\n";
  } else if (batch_rows_ > 0) {
    buffer_ += ";\n";
    batch_rows_ = 0;
  }
  return flush(false);
}

std::expected<void, std::string> TextSampleWriter::finish() {
  if (with_schema_)
    for (const std::string& index : schema_.indexes) buffer_ += index + ";\n";
  buffer_ += "COMMIT;\n";
  return flush(true);
}

}  // namespace tessaro::tools

// The report document: merging QEX rows with brell samples, building the three record forms,
// and writing the whole document once, in its fixed key order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/columns.h"
#include "cli/json_writer.h"
#include "core/brell_status.h"
#include "db/queries/brell_history.h"
#include "db/queries/resources.h"
#include "db/queries/usage.h"
#include "plugins/brell_limits.h"
#include "plugins/panel_helper.h"

namespace tessaro::cli {

/// One matched pair; points into the QEX rows and brell samples, which must outlive it.
struct MergedRow {
  const db::UsageRecord* qex = nullptr;
  const db::BrellSample* brell = nullptr;
  std::int64_t key = 0;
};

/// Matches QEX rows and brell samples by account id (summary) or bucket start (history).
std::vector<MergedRow> merge_rows(const std::vector<db::UsageRecord>& qex, const std::vector<db::BrellSample>& brell,
                                  bool history, bool brell_order);

/// The owner's uid of a reseller container id, or the id itself.
std::int64_t owner_id(std::int64_t key, std::int64_t uid_ceiling);
bool is_reseller_container(std::int64_t key, std::int64_t uid_ceiling);

using UserInfoByUid = std::unordered_map<std::int64_t, plugins::UserInfo>;
using DomainResellerByName = std::unordered_map<std::string, std::pair<std::string, std::string>>;
using NameForUid = std::function<std::optional<std::string>(std::int64_t)>;

struct BrellFigures;

/// Everything record building needs besides the row.
class RecordBuilder {
 public:
  RecordBuilder(const ColumnList& columns, std::int64_t bucket_width, bool brell_wanted, std::int64_t uid_ceiling,
                const UserInfoByUid& by_uid, const DomainResellerByName& by_name,
                const plugins::BrellLimitTable& limits, NameForUid name_for_uid);

  void write_summary(JsonWriter& w, const MergedRow& row) const;
  void write_reseller(JsonWriter& w, const db::UsageRecord& row) const;
  /// A history bucket of the account `account_id` (the row's key is the bucket start).
  void write_history(JsonWriter& w, const MergedRow& row, std::int64_t account_id) const;

  /// The user name whose brell limits a row without a brell sample takes: the panel's name for
  /// a summary key, the account database's name for a history's account id.
  std::string limits_name(std::int64_t key, bool history) const;

  /// A generous estimate of one written record's size.
  std::size_t record_size_hint() const;

 private:
  // One column of the "usage"/"limits"/"faults" objects.
  struct Entry {
    std::string name;
    const db::Resource* resource = nullptr;  // null for unknown columns
    bool qex = false;          // the column was requested: it carries a "qex" figure
    char mysql = 0;            // 'c' or 'i': carries the MySQL CPU or I/O figure
    bool zero_filler = false;  // created for MySQL figures in a MySQL-only run
  };
  void write_reseller_fields(JsonWriter& w, std::int64_t key, std::int64_t owner, const plugins::UserInfo* info,
                             const db::UsageRecord* qex) const;
  void write_faults(JsonWriter& w, const db::UsageRecord* qex) const;
  void write_figure_map(JsonWriter& w, bool usage, const db::UsageRecord* qex, const BrellFigures* bf) const;
  std::string name_or_na(std::int64_t owner) const;

  std::vector<Entry> plain_entries_;  // QEX columns only (sorted, unique)
  std::vector<Entry> brell_entries_;  // with the cpu/io entries that carry MySQL figures
  bool has_qex_columns_ = false;
  std::int64_t bucket_width_;
  bool brell_wanted_;
  std::int64_t uid_ceiling_;
  const UserInfoByUid& by_uid_;
  const DomainResellerByName& by_name_;
  const plugins::BrellLimitTable& limits_;
  NameForUid name_for_uid_;
};

/// Writes one document straight into a buffer. Call begin, then the record lists in order,
/// then finish.
class DocumentWriter {
 public:
  /// `expected_bytes` sizes the buffer once, so a large document is not copied while it grows.
  DocumentWriter(std::string_view result, std::int64_t timestamp, std::size_t expected_bytes = 0);
  JsonWriter& begin_list(std::string_view key);  // "users", "resellers" or "user"
  void end_list();
  /// Appends the brell fields and closes the document; returns the text without a line feed.
  std::string finish(const core::BrellStatus& brell);

 private:
  std::string out_;
  JsonWriter w_;
};

/// A document without account lists: errors and denials.
std::string plain_document(std::string_view result, std::int64_t timestamp, const core::BrellStatus& brell);

/// Signed 64-bit conversion that truncates toward zero, saturates, and maps NaN to 0.
std::int64_t saturating_i64(double value);

}  // namespace tessaro::cli

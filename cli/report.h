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
#include "core/account_id.h"
#include "plugins/brell_status.h"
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

/// What the panel helper told about the report's accounts.
struct PanelAccount {
  std::string domain;
  std::string reseller;
};
struct AccountInfo {
  std::unordered_map<std::int64_t, plugins::UserInfo> by_uid;
  std::unordered_map<std::string, PanelAccount> by_name;
};

using NameForUid = std::function<std::optional<std::string>(std::int64_t)>;

/// The user name whose brell limits a row without a brell sample takes: the panel's name for a
/// summary key, the account database's name for a history's account id; empty when unknown.
std::string limits_user_name(std::int64_t key, bool history, const AccountInfo& info, const NameForUid& name_for_uid);

struct BrellFigures;

/// Writes the three record forms. Everything it holds is complete when it is built.
class RecordBuilder {
 public:
  RecordBuilder(const ColumnList& columns, std::int64_t bucket_width, bool brell_wanted, core::AccountIds accounts,
                const AccountInfo& info, const plugins::BrellLimitTable& limits, NameForUid name_for_uid);

  void write_summary(JsonWriter& w, const MergedRow& row) const;
  void write_reseller(JsonWriter& w, const db::UsageRecord& row) const;
  /// A history bucket of the account `account_id` (the row's key is the bucket start).
  void write_history(JsonWriter& w, const MergedRow& row, std::int64_t account_id) const;

  /// A generous estimate of one written record's size.
  std::size_t record_size_hint() const;

 private:
  enum class FigureMap { Usage, Limits };
  // One column of the "usage"/"limits"/"faults" objects.
  struct Entry {
    Entry(std::string column, const db::Resource* r, bool carries_qex, db::MysqlFigure figure, bool filler)
        : name(std::move(column)), key(name), resource(r), qex(carries_qex), mysql(figure), zero_filler(filler) {}
    std::string name;
    JsonKey key;                                    // the name as written, escaped once
    const db::Resource* resource = nullptr;         // null for unknown columns
    bool qex = false;                               // the column was requested: it carries a "qex" figure
    db::MysqlFigure mysql = db::MysqlFigure::None;  // the brell figure it carries
    bool zero_filler = false;                       // created for brell figures in a MySQL-only run
  };
  void write_reseller_fields(JsonWriter& w, std::int64_t key, std::int64_t owner, const plugins::UserInfo* info,
                             const db::UsageRecord* qex) const;
  void write_faults(JsonWriter& w, const db::UsageRecord* qex) const;
  void write_figure_map(JsonWriter& w, FigureMap map, const db::UsageRecord* qex, const BrellFigures* bf) const;
  std::optional<BrellFigures> brell_figures(const MergedRow& row, std::int64_t limits_key, bool history) const;
  std::string name_or_na(std::int64_t owner) const;

  std::vector<Entry> plain_entries_;  // QEX columns only (sorted, unique)
  std::vector<Entry> brell_entries_;  // with the entries that carry brell figures
  bool has_qex_columns_ = false;
  std::int64_t bucket_width_;
  bool brell_wanted_;
  core::AccountIds accounts_;
  const AccountInfo& info_;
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
  std::string finish(const plugins::BrellStatus& brell);

 private:
  std::string out_;
  JsonWriter w_;
};

/// A document without account lists: errors and denials.
std::string plain_document(std::string_view result, std::int64_t timestamp, const plugins::BrellStatus& brell);

/// Signed 64-bit conversion that truncates toward zero, saturates, and maps NaN to 0.
std::int64_t saturating_i64(double value);

}  // namespace tessaro::cli

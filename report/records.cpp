// Record building: names with their fallbacks, the QEX figures scaled, the MySQL figures from a
// brell sample or from the brell helper's limits.
#include "report/records.h"

#include "core/numbers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "db/queries/fleet_statement.h"

namespace tessaro::report {
namespace {

constexpr std::int64_t kMiB = 1048576;

double round1(double v) { return core::round_half_away(v * 10) / 10; }

// The limit sum wraps like the collector's own 64-bit arithmetic instead of overflowing.
std::int64_t io_limit_bytes(std::int64_t read, std::int64_t write) {
  const auto sum = static_cast<std::uint64_t>(read) + static_cast<std::uint64_t>(write);
  return static_cast<std::int64_t>(sum * static_cast<std::uint64_t>(kMiB));
}

// The MySQL figures of one record.
struct MysqlValues {
  double cpu_usage = 0;
  std::int64_t io_usage = 0;
  std::int64_t cpu_limit = 0;
  std::int64_t io_limit = 0;
};

}  // namespace

Number Number::of(double v) {
  // The braces select the integer overload. Writers that tell the two forms apart therefore see an
  // integer zero here, not 0.0.
  if (!std::isfinite(v)) return Number::of(std::int64_t{0});
  return Number{false, v, 0};
}

std::int64_t saturating_i64(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // The literal is not representable as a double and rounds up to 2^63, the first value out of
  // range. The next smaller double is 2^63 - 1024, which still fits, so >= is the exact boundary.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

bool Record::summed(const ReportColumn& c) {
  return std::find(db::kSummedResources.begin(), db::kSummedResources.end(), c.resource) != db::kSummedResources.end();
}

RequestedColumn RequestedColumn::named(std::string_view word) {
  if (word == db::kMysqlColumn) return {nullptr, true, {}};
  if (const db::Resource* r = db::find_resource(word)) return {r, false, {}};
  return {nullptr, false, std::string(word)};
}

std::string_view RequestedColumn::name() const {
  if (resource != nullptr) return resource->name;
  return mysql ? db::kMysqlColumn : std::string_view(word);
}

ColumnSet make_column_set(const ColumnRequest& requested) {
  ColumnSet set;
  const auto find = [&set](std::string_view name) {
    return std::find_if(set.columns.begin(), set.columns.end(), [&](const ReportColumn& c) { return c.name == name; });
  };
  bool mysql_requested = false;
  for (const RequestedColumn& asked : requested) {
    if (asked.mysql) {
      mysql_requested = true;
      continue;
    }
    set.faults = true;
    if (find(asked.name()) == set.columns.end())
      set.columns.push_back({std::string(asked.name()), asked.resource, true});
  }
  if (mysql_requested) {
    for (const db::Resource& r : db::kResources) {
      if (r.mysql == db::MysqlFigure::None) continue;
      auto it = find(r.name);
      if (it == set.columns.end()) {
        it = set.columns.insert(set.columns.end(), {std::string(r.name), &r, false});
        it->qex_beside_mysql = !set.faults;
      }
      it->mysql = r.mysql;
    }
  }
  std::sort(set.columns.begin(), set.columns.end(),
            [](const ReportColumn& a, const ReportColumn& b) { return a.name < b.name; });

  std::vector<bool> placed(set.columns.size());
  const auto position = [&set](std::string_view name) {
    return static_cast<std::size_t>(
        std::find_if(set.columns.begin(), set.columns.end(), [&](const ReportColumn& c) { return c.name == name; }) -
        set.columns.begin());
  };
  bool mysql_placed = false;
  for (const RequestedColumn& asked : requested) {
    if (!asked.mysql) {
      const std::size_t at = position(asked.name());
      if (!placed[at]) set.request_order.push_back({at, false});
      placed[at] = true;
    } else if (!mysql_placed) {
      mysql_placed = true;
      for (const db::Resource& r : db::kResources)
        if (r.mysql != db::MysqlFigure::None) set.request_order.push_back({position(r.name), true});
    }
  }
  return set;
}

// A panel entry decides the name even when its username is empty; the account database is asked
// only when there is no entry. For a history the panel is not consulted at all.
std::string limits_user_name(std::int64_t key, MatchBy by, const AccountInfo& info, const NameForUid& name_for_uid) {
  if (by == MatchBy::Account) {
    if (const auto it = info.by_uid.find(key); it != info.by_uid.end()) return it->second.username;
  }
  return name_for_uid(key).value_or(std::string());
}

std::string RecordBuilder::name_or_na(std::int64_t owner) const {
  if (auto n = in_.name_for_uid(owner)) return *n;
  return "N/A";
}

void RecordBuilder::fill_figures(const MergedRow& row, std::int64_t limits_key, MatchBy by, MysqlFigures mysql,
                                 Record& out) const {
  const db::UsageRecord* qex = row.qex;
  const bool with_mysql = mysql == MysqlFigures::Wanted;
  out.has_qex_row = qex != nullptr;
  out.has_mysql = with_mysql;
  out.has_mysql_samples = false;
  out.has_mysql_limit = false;
  out.mysql_samples = 0;
  out.mysql_restricted = 0;
  out.any_faults = qex ? saturating_i64(qex->anyF) : 0;
  MysqlValues m;
  if (with_mysql && row.brell) {
    const auto& s = *row.brell;
    out.has_mysql_samples = true;
    out.has_mysql_limit = true;
    out.mysql_samples = 1;
    out.mysql_restricted = s.cause_of_restrict != 0 ? 1 : 0;
    m.cpu_usage = round1(s.sum_cpu);
    m.io_usage = saturating_i64((s.sum_read + s.sum_write) * static_cast<double>(kMiB));
    m.cpu_limit = s.limit_cpu_on_period_end;
    m.io_limit = io_limit_bytes(s.limit_read_on_period_end, s.limit_write_on_period_end);
  } else if (with_mysql && row.mysql) {
    // Every sample of the account or the bucket: the means, and the latest sample's limits.
    const auto& f = *row.mysql;
    out.has_mysql_samples = f.samples > 0;
    out.has_mysql_limit = f.samples > 0;
    out.mysql_samples = f.samples;
    out.mysql_restricted = f.restricted;
    m.cpu_usage = round1(f.mean_cpu());
    m.io_usage = saturating_i64(std::round(f.mean_io() * static_cast<double>(kMiB)));
    m.cpu_limit = f.limit_cpu;
    m.io_limit = io_limit_bytes(f.limit_read, f.limit_write);
  } else if (with_mysql) {
    const auto it = in_.limits.find(limits_user_name(limits_key, by, in_.info, in_.name_for_uid));
    if (it != in_.limits.end()) {
      out.has_mysql_limit = true;
      m.cpu_limit = saturating_i64(it->second.cpu);
      m.io_limit = saturating_i64(it->second.io);
    }
  }
  const auto& columns = in_.columns.columns;
  out.figures.resize(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ReportColumn& c = columns[i];
    ColumnFigures& f = out.figures[i];
    const db::Resource* r = c.resource;
    const bool read = c.qex && qex && r;
    f.usage = Number::of(read ? (qex->*(r->average)) * r->report_scale : 0.0);
    f.limit = Number::of(read ? (qex->*(r->limit)) * r->report_scale : 0.0);
    f.faults = qex && r ? saturating_i64(qex->*(r->faults)) : 0;
    const bool cpu = c.mysql == db::MysqlFigure::Cpu;
    f.mysql_usage = cpu ? Number::of(m.cpu_usage) : Number::of(m.io_usage);
    f.mysql_limit = cpu ? m.cpu_limit : m.io_limit;
  }
}

void RecordBuilder::summary(const MergedRow& row, Record& out) const {
  const std::int64_t key = row.key;
  const std::int64_t owner = in_.accounts.owner(key);
  const auto info_it = in_.info.by_uid.find(key);
  const plugins::UserInfo* info = info_it == in_.info.by_uid.end() ? nullptr : &info_it->second;
  if (in_.accounts.is_reseller_container(key)) return reseller_fields(key, owner, info, row.qex, out);
  out.kind = RecordKind::Account;
  out.id = key;
  out.from = in_.from;
  out.to = in_.to;
  out.domain = "N/A";
  out.reseller = "N/A";
  if (info) {
    out.username = info->username.empty() ? name_or_na(owner) : info->username;
    if (!info->domain.empty()) out.domain = info->domain;
    if (!info->reseller.empty()) out.reseller = info->reseller;
  } else {
    out.username = name_or_na(owner);
    if (const auto it = in_.info.by_name.find(out.username); it != in_.info.by_name.end()) {
      out.domain = it->second.domain;
      out.reseller = it->second.reseller;
    }
  }
  fill_figures(row, key, MatchBy::Account, in_.mysql, out);
  out.first_fault.reset();
  out.last_fault.reset();
  if (in_.fault_times != nullptr) {
    if (const auto it = in_.fault_times->find(key); it != in_.fault_times->end()) {
      out.first_fault = it->second.first;
      out.last_fault = it->second.last;
    }
  }
  out.streak = streak_of(key);
}

std::optional<StreakFigures> RecordBuilder::streak_of(std::int64_t key) const {
  if (in_.streaks == nullptr) return std::nullopt;
  const auto it = in_.streaks->find(key);
  if (it == in_.streaks->end()) return std::nullopt;
  return it->second;
}

void RecordBuilder::reseller(const db::UsageRecord& row, Record& out) const {
  const std::int64_t owner = in_.accounts.owner(row.id);
  const auto info_it = in_.info.by_uid.find(owner);
  reseller_fields(row.id, owner, info_it == in_.info.by_uid.end() ? nullptr : &info_it->second, &row, out);
}

void RecordBuilder::reseller_fields(std::int64_t key, std::int64_t owner, const plugins::UserInfo* info,
                                    const db::UsageRecord* qex, Record& out) const {
  out.kind = RecordKind::Reseller;
  out.id = key;
  out.from = in_.from;
  out.to = in_.to;
  out.name = "N/A";
  if (info) out.name = info->username.empty() ? name_or_na(owner) : info->username;
  // A reused record drops the names of the account before it.
  out.username.clear();
  out.domain.clear();
  out.reseller.clear();
  out.first_fault.reset();
  out.last_fault.reset();
  fill_figures(MergedRow{qex, nullptr, key}, key, MatchBy::Account, MysqlFigures::NotWanted, out);
  out.streak = streak_of(key);
}

void RecordBuilder::bucket(const MergedRow& row, std::int64_t account_id, Record& out) const {
  out.kind = RecordKind::Bucket;
  out.id = account_id;
  const bool bounded = row.to != row.from;  // the bucket's own bounds (people)
  out.from = bounded ? row.from : row.key;
  out.to = bounded ? row.to : core::wrapping_add(row.key, in_.bucket_width);
  fill_figures(row, account_id, MatchBy::BucketStart, in_.mysql, out);
  out.streak.reset();
}

}  // namespace tessaro::report

// Record building and document writing. Records are written straight into the output buffer in
// ascending key order, so no per-record map is ever built.
#include "cli/report.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/posix.h"

namespace tessaro::cli {
namespace {

using db::find_resource;
using db::Resource;

// The keys inside every column object, escaped once.
const JsonKey kQexKey("qex");
const JsonKey kMysqlKey("mysql");

constexpr std::int64_t kMiB = 1048576;

// Rounds to one decimal, halves away from zero: 0.25 becomes 2.5, then 3, then 0.3.
double round1(double v) { return std::round(v * 10) / 10; }

}  // namespace

// The MySQL figures of one record.
struct BrellFigures {
  double cpu_usage = 0;
  std::int64_t io_usage = 0;
  std::int64_t cpu_limit = 0;
  std::int64_t io_limit = 0;
};

// Casting a double that does not fit is undefined, so the limits are tested first. The upper
// literal rounds to 2^63 as a double, the first value too large, hence >=. NaN needs its own test
// because it fails both comparisons and would reach the cast.
std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// The leading input, brell when brell_order is set and QEX otherwise, sets the order; unmatched
// rows of the other follow with a null partner. QEX keys 1, 2 and brell keys 2, 3 give 1, 2, 3 in
// QEX order and 2, 3, 1 in brell order.
std::vector<MergedRow> merge_rows(const std::vector<db::UsageRecord>& qex, const std::vector<db::BrellSample>& brell,
                                  bool history, bool brell_order) {
  const auto qkey = [history](const db::UsageRecord& r) { return history ? r.from : r.id; };
  const auto bkey = [history](const db::BrellSample& s) { return history ? s.ts : s.uid; };
  std::vector<MergedRow> out;
  out.reserve(qex.size() + brell.size());
  // Shared by both passes: it drops repeated keys within the leading input, keeping the first, and
  // keeps the second pass from emitting a key that was already matched.
  std::unordered_set<std::int64_t> seen;
  seen.reserve(qex.size() + brell.size());

  const auto emit = [&out](const db::UsageRecord* q, const db::BrellSample* b, std::int64_t key) {
    out.push_back(MergedRow{q, b, key});
  };

  if (!brell_order) {
    std::unordered_map<std::int64_t, const db::BrellSample*> latest;  // later samples win
    latest.reserve(brell.size());
    for (const auto& s : brell) latest[bkey(s)] = &s;
    for (const auto& r : qex) {
      const std::int64_t k = qkey(r);
      if (!seen.insert(k).second) continue;
      const auto it = latest.find(k);
      emit(&r, it == latest.end() ? nullptr : it->second, k);
    }
    for (const auto& s : brell)
      if (seen.insert(bkey(s)).second) emit(nullptr, &s, bkey(s));
  } else {
    std::unordered_map<std::int64_t, const db::UsageRecord*> rows;
    rows.reserve(qex.size());
    for (const auto& r : qex) rows[qkey(r)] = &r;
    for (const auto& s : brell) {
      const std::int64_t k = bkey(s);
      if (!seen.insert(k).second) continue;
      const auto it = rows.find(k);
      emit(it == rows.end() ? nullptr : it->second, &s, k);
    }
    for (const auto& r : qex)
      if (seen.insert(qkey(r)).second) emit(&r, nullptr, qkey(r));
  }
  return out;
}

// info and limits are kept as references, so both must outlive the builder. The two entry lists
// are fixed here and only read afterwards.
RecordBuilder::RecordBuilder(const ColumnList& columns, std::int64_t bucket_width, bool brell_wanted,
                             core::AccountIds accounts, const AccountInfo& info, const plugins::BrellLimitTable& limits,
                             NameForUid name_for_uid)
    : bucket_width_(bucket_width),
      brell_wanted_(brell_wanted),
      accounts_(accounts),
      info_(info),
      limits_(limits),
      name_for_uid_(std::move(name_for_uid)) {
  // The writers walk the entries in list order, so sorting by name is what gives the objects their
  // ascending keys.
  const auto by_name = [](const Entry& a, const Entry& b) { return a.name < b.name; };
  for (const auto& c : columns) {
    // The MySQL column gets no entry of its own. When it is the only one requested,
    // has_qex_columns_ stays false, which drops "faults" and turns on the zero fillers below.
    if (c == kMysqlColumn) continue;
    has_qex_columns_ = true;
    // A column requested twice must yield one entry, or its key would appear twice in the same
    // JSON object.
    if (std::none_of(plain_entries_.begin(), plain_entries_.end(), [&](const Entry& e) { return e.name == c; }))
      plain_entries_.push_back(Entry{c, find_resource(c), true, db::MysqlFigure::None, false});
  }
  std::sort(plain_entries_.begin(), plain_entries_.end(), by_name);
  // Copied before the MySQL figures are added, so plain_entries_ stays free of them for records
  // without brell data.
  brell_entries_ = plain_entries_;
  for (const Resource& r : db::kResources) {
    if (r.mysql == db::MysqlFigure::None) continue;
    auto it =
        std::find_if(brell_entries_.begin(), brell_entries_.end(), [&](const Entry& e) { return e.name == r.name; });
    // A resource that was requested keeps its entry and only gains the MySQL figure. One that was
    // not gets a new entry at the end, which is why the list is sorted again after the loop.
    if (it == brell_entries_.end())
      it = brell_entries_.insert(brell_entries_.end(),
                                 Entry{std::string(r.name), &r, false, r.mysql, !has_qex_columns_});
    it->mysql = r.mysql;
  }
  std::sort(brell_entries_.begin(), brell_entries_.end(), by_name);
}

// Counts brell_entries_ because it contains every plain entry, so the estimate covers records
// written from either list.
std::size_t RecordBuilder::record_size_hint() const {
  // Identity keys and names, then per column three objects of at most ~40 bytes each.
  return 160 + brell_entries_.size() * 3 * 48;
}

std::string RecordBuilder::name_or_na(std::int64_t owner) const {
  if (auto n = name_for_uid_(owner)) return *n;
  return "N/A";
}

std::string limits_user_name(std::int64_t key, bool history, const AccountInfo& info, const NameForUid& name_for_uid) {
  if (!history) {
    // A summary key the panel did not report falls through to name_for_uid, the only source for a
    // history.
    if (const auto it = info.by_uid.find(key); it != info.by_uid.end()) return it->second.username;
  }
  return name_for_uid(key).value_or(std::string());
}

// No value means brell was not wanted, and the writers then use the plain entries. When it was
// wanted there is always a value, all zeros if the row has neither a sample nor limits in the
// table.
std::optional<BrellFigures> RecordBuilder::brell_figures(const MergedRow& row, std::int64_t limits_key,
                                                         bool history) const {
  if (!brell_wanted_) return std::nullopt;
  BrellFigures f;
  if (row.brell) {
    const auto& s = *row.brell;
    f.cpu_usage = round1(s.sum_cpu);
    // The sum is scaled by 2^20 before truncation, so 1.5 read and 0.5 written give 2097152.
    f.io_usage = saturating_i64((s.sum_read + s.sum_write) * static_cast<double>(kMiB));
    f.cpu_limit = s.limit_cpu_on_period_end;
    // The limit sum wraps like the collector's own 64-bit arithmetic instead of overflowing.
    const auto sum = static_cast<std::uint64_t>(s.limit_read_on_period_end) +
                     static_cast<std::uint64_t>(s.limit_write_on_period_end);
    f.io_limit = static_cast<std::int64_t>(sum * static_cast<std::uint64_t>(kMiB));
  } else if (const auto it = limits_.find(limits_user_name(limits_key, history, info_, name_for_uid_));
             it != limits_.end()) {
    // Without a sample only the limits are known; both usage figures stay zero.
    f.cpu_limit = saturating_i64(it->second.cpu);
    f.io_limit = saturating_i64(it->second.io);
  }
  return f;
}

void RecordBuilder::write_faults(JsonWriter& w, const db::UsageRecord* qex) const {
  // Leaves out the whole "faults" object in a MySQL-only run, while "usage" and "limits" are still
  // written.
  if (!has_qex_columns_) return;
  w.key("faults");
  w.begin_object();
  for (const auto& e : plain_entries_) {
    w.key(e.key);
    w.begin_object();
    w.key(kQexKey);
    // A row without QEX data, or a column find_resource does not know, still gets its key, with a
    // zero.
    w.value(qex && e.resource ? saturating_i64(qex->*(e.resource->faults)) : std::int64_t{0});
    w.end_object();
  }
  w.end_object();
}

void RecordBuilder::write_figure_map(JsonWriter& w, FigureMap map, const db::UsageRecord* qex,
                                     const BrellFigures* bf) const {
  const bool usage = map == FigureMap::Usage;
  w.key(usage ? "usage" : "limits");
  w.begin_object();
  // bf selects the list as well as the figures: a null bf yields an object without any "mysql"
  // key.
  for (const auto& e : bf ? brell_entries_ : plain_entries_) {
    w.key(e.key);
    w.begin_object();
    if (bf && e.mysql != db::MysqlFigure::None) {
      const bool cpu = e.mysql == db::MysqlFigure::Cpu;
      w.key(kMysqlKey);
      // CPU usage is the one MySQL figure written as a float; I/O usage and both limits are
      // integers.
      if (usage && cpu) w.value_float(bf->cpu_usage);
      else if (usage) w.value(bf->io_usage);
      else w.value(cpu ? bf->cpu_limit : bf->io_limit);
    }
    // In a MySQL-only run the filler puts a zero "qex" beside each "mysql", as in
    // {"mysql":1.5,"qex":0.0}. In a mixed run, a MySQL resource that was not requested carries
    // "mysql" alone.
    if (e.qex || (bf && e.zero_filler)) {
      w.key(kQexKey);
      double v = 0;
      // average, limit and report_scale come from the resource table; the first two are member
      // pointers applied to the row. v stays 0 when the row or the resource is missing.
      if (const Resource* r = e.resource; e.qex && qex && r)
        v = (qex->*(usage ? r->average : r->limit)) * r->report_scale;
      w.value_float(v);
    }
    w.end_object();
  }
  w.end_object();
}

// The keys must be written in ascending order by hand, from "domain" to "username", since the
// writer calls below fix the order. A reseller container's row takes the reseller form instead.
void RecordBuilder::write_summary(JsonWriter& w, const MergedRow& row) const {
  const std::int64_t key = row.key;
  const std::int64_t owner = accounts_.owner(key);
  const auto info_it = info_.by_uid.find(key);
  const plugins::UserInfo* info = info_it == info_.by_uid.end() ? nullptr : &info_it->second;
  const db::UsageRecord* qex = row.qex;
  if (accounts_.is_reseller_container(key)) {
    write_reseller_fields(w, key, owner, info, qex);
    return;
  }
  std::string username, domain = "N/A", reseller = "N/A";
  if (info) {
    username = info->username.empty() ? name_or_na(owner) : info->username;
    if (!info->domain.empty()) domain = info->domain;
    if (!info->reseller.empty()) reseller = info->reseller;
  } else {
    // Without panel data under this id, the owner's account name is looked up and then serves as
    // the key into by_name for domain and reseller.
    username = name_or_na(owner);
    if (const auto it = info_.by_name.find(username); it != info_.by_name.end()) {
      domain = it->second.domain;
      reseller = it->second.reseller;
    }
  }
  const std::optional<BrellFigures> bf = brell_figures(row, key, false);
  w.begin_object();
  w.key("domain");
  w.value(domain);
  write_faults(w, qex);
  w.key("id");
  w.value(key);
  write_figure_map(w, FigureMap::Limits, qex, bf ? &*bf : nullptr);
  w.key("reseller");
  w.value(reseller);
  write_figure_map(w, FigureMap::Usage, qex, bf ? &*bf : nullptr);
  w.key("username");
  w.value(username);
  w.end_object();
}

void RecordBuilder::write_reseller(JsonWriter& w, const db::UsageRecord& row) const {
  const std::int64_t owner = accounts_.owner(row.id);
  // The panel data is looked up by the container's owner, while the record's "id" remains the
  // container's own id.
  const auto info_it = info_.by_uid.find(owner);
  write_reseller_fields(w, row.id, owner, info_it == info_.by_uid.end() ? nullptr : &info_it->second, &row);
}

// Passes a null bf to both figure maps, so reseller records carry QEX figures only. The name stays
// "N/A" without panel data; name_or_na is asked only when the panel's user name is empty.
void RecordBuilder::write_reseller_fields(JsonWriter& w, std::int64_t key, std::int64_t owner,
                                          const plugins::UserInfo* info, const db::UsageRecord* qex) const {
  std::string name = "N/A";
  if (info) name = info->username.empty() ? name_or_na(owner) : info->username;
  w.begin_object();
  write_faults(w, qex);
  w.key("id");
  w.value(key);
  write_figure_map(w, FigureMap::Limits, qex, nullptr);
  w.key("name");
  w.value(name);
  write_figure_map(w, FigureMap::Usage, qex, nullptr);
  w.end_object();
}

void RecordBuilder::write_history(JsonWriter& w, const MergedRow& row, std::int64_t account_id) const {
  const db::UsageRecord* qex = row.qex;
  // The row's key is a bucket start here, so the limits must be looked up with account_id instead.
  const std::optional<BrellFigures> bf = brell_figures(row, account_id, true);
  w.begin_object();
  write_faults(w, qex);
  w.key("from");
  w.value(row.key);
  write_figure_map(w, FigureMap::Limits, qex, bf ? &*bf : nullptr);
  w.key("to");
  // The end is computed from the start: 3600 with a width of 60 gives 3660.
  w.value(row.key + bucket_width_);
  write_figure_map(w, FigureMap::Usage, qex, bf ? &*bf : nullptr);
  w.end_object();
}

DocumentWriter::DocumentWriter(std::string_view result, std::int64_t timestamp, std::size_t expected_bytes) : w_(out_) {
  // Reserving comes first because the advice applies to this allocation; text that outgrows it
  // moves to a new one. The extra 256 bytes leave room for fields outside the record lists.
  out_.reserve(expected_bytes + 256);
  core::advise_huge_pages(out_.data(), out_.capacity());
  w_.begin_object();
  w_.key("result");
  w_.value(result);
  w_.key("timestamp");
  w_.value(timestamp);
}

// Hands out the document's own writer, so records land directly in out_. Each list must be closed
// with end_list before the next begins or finish is called.
JsonWriter& DocumentWriter::begin_list(std::string_view key) {
  w_.key(key);
  w_.begin_array();
  return w_;
}

void DocumentWriter::end_list() { w_.end_array(); }

// Call this once, after the last list is closed: it moves the buffer out, leaving nothing to
// append to. "warning" and "context" are left out when absent, but a context that is present and
// empty is written as {}.
std::string DocumentWriter::finish(const plugins::BrellStatus& brell) {
  w_.key("mySqlBrell");
  w_.value(brell.status);
  if (brell.message) {
    w_.key("warning");
    w_.value(*brell.message);
  }
  if (brell.context) {
    w_.key("context");
    w_.begin_object();
    for (const auto& [k, v] : *brell.context) {  // std::map: ascending byte order
      w_.key(k);
      w_.value(v);
    }
    w_.end_object();
  }
  w_.end_object();
  return std::move(out_);
}

std::string plain_document(std::string_view result, std::int64_t timestamp, const plugins::BrellStatus& brell) {
  return DocumentWriter(result, timestamp).finish(brell);
}

}  // namespace tessaro::cli

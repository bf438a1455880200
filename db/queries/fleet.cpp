// The fleet report's two statements and the conversion of their rows: the servers first (their
// spans shape the second statement), then one row per top account and per server's first account.
#include "db/queries/fleet.h"

#include <algorithm>
#include <unordered_map>

#include "core/numbers.h"
#include "db/queries/usage.h"
#include "db/queries/usage_rows.h"

namespace tessaro::db {
namespace {

// The summary's conversion of an account's figures wants the window.
QueryParams window_of(const FleetParams& p) {
  QueryParams q;
  q.from = p.from;
  q.to = p.to;
  return q;
}

std::size_t aggregate_index(const Resource& r, Figure f) {
  return static_cast<std::size_t>(&r - kResources.data()) * 4 + static_cast<std::size_t>(f);
}

// Rows of the fleet statement: the top accounts in rank order, and on each server's first row
// that server's totals.
class FleetRowSink final : public RowSink {
 public:
  FleetRowSink(const FleetParams& params, FleetRows& out) : params_(params), window_(window_of(params)), out_(out) {
    for (std::size_t i = 0; i < out.servers.size(); ++i) by_id_.emplace(out.servers[i].server.server_id, i);
  }

  void columns(std::span<const std::string> names) override {
    server_ = find_column(names, kFleetServerColumn);
    id_ = find_column(names, "id");
    rank_ = find_column(names, kFleetRank);
    server_rank_ = find_column(names, kServerRank);
    counts_ = {find_column(names, kFleetAccounts), find_column(names, kFleetFaulty), find_column(names, kFleetNear)};
    for (std::size_t i = 0; i < kAggregateAliases.size(); ++i) figures_[i] = find_column(names, kAggregateAliases[i]);
    totals_.fill(kMissingColumn);
    for (const Resource& r : kResources)
      totals_[aggregate_index(r, Figure::Faults)] = find_column(names, fleet_faults_alias(r));
    for (const Resource* r : kSummedResources) {
      totals_[aggregate_index(*r, Figure::Average)] = find_column(names, fleet_usage_alias(*r));
      totals_[aggregate_index(*r, Figure::Limit)] = find_column(names, fleet_limit_alias(*r));
    }
  }

  [[nodiscard]] bool row(std::span<const std::string_view> values) override {
    const std::string_view server = value_at(values, server_);
    const std::int64_t rank = integer(values, rank_);
    if (params_.limit == 0 || (rank >= 1 && rank <= params_.limit)) {
      out_.accounts.push_back(
          {std::string(server), make_usage_record(integer(values, id_), window_, read(values, figures_))});
    }
    if (integer(values, server_rank_) != 1) return true;
    const auto it = by_id_.find(std::string(server));
    if (it == by_id_.end()) return true;  // a server the list did not name has no row to total
    ServerTotals& t = out_.servers[it->second].totals;
    t.accounts = integer(values, counts_[0]);
    t.faulty = integer(values, counts_[1]);
    t.near_limit = integer(values, counts_[2]);
    t.sums = make_usage_record(0, window_, read(values, totals_));
    return true;
  }

 private:
  static std::int64_t integer(std::span<const std::string_view> values, std::size_t column) {
    const std::string_view text = value_at(values, column);
    if (auto v = core::parse_i64(text)) return *v;
    return static_cast<std::int64_t>(core::parse_f64(text).value_or(0.0));
  }
  static std::array<double, kAggregateCount> read(std::span<const std::string_view> values,
                                                  const std::array<std::size_t, kAggregateCount>& columns) {
    std::array<double, kAggregateCount> figures{};
    for (std::size_t i = 0; i < figures.size(); ++i)
      figures[i] = core::parse_f64(value_at(values, columns[i])).value_or(0.0);
    return figures;
  }

  const FleetParams& params_;
  const QueryParams window_;
  FleetRows& out_;
  std::unordered_map<std::string, std::size_t> by_id_;
  std::size_t server_ = kMissingColumn, id_ = kMissingColumn, rank_ = kMissingColumn, server_rank_ = kMissingColumn;
  std::array<std::size_t, 3> counts_{};
  std::array<std::size_t, kAggregateCount> figures_{};
  std::array<std::size_t, kAggregateCount> totals_{};
};

}  // namespace

std::vector<FleetServer> fleet_servers(const ResultSet& rows) {
  std::vector<FleetServer> servers;
  if (rows.column_count() < 4) return servers;
  servers.reserve(rows.row_count());
  for (std::size_t i = 0; i < rows.row_count(); ++i) {
    FleetServer s{std::string(rows.value(i, 0)), core::parse_i64(rows.value(i, 1)), std::nullopt};
    const auto earliest = core::parse_i64(rows.value(i, 2));
    const auto latest = core::parse_i64(rows.value(i, 3));
    if (earliest && latest) s.span = span_between(*earliest, *latest);
    servers.push_back(std::move(s));
  }
  // Byte order, the same on every backend whatever their collations say.
  std::sort(servers.begin(), servers.end(),
            [](const FleetServer& a, const FleetServer& b) { return a.server_id < b.server_id; });
  return servers;
}

core::Result<FleetRows> read_fleet(StatsDb& db, const FleetParams& params) {
  auto listed = run_statement(db, build_fleet_servers_query(db.type(), params));
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::vector<FleetServer> servers = fleet_servers(*listed);
  FleetRows out;
  out.servers.reserve(servers.size());
  for (const FleetServer& s : servers) out.servers.push_back({s, {}});
  if (servers.empty()) return out;
  FleetRowSink sink(params, out);
  if (auto done = stream_statement(db, build_fleet_query(db.type(), params, servers), sink); !done)
    return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace tessaro::db

// Tests of the assembly steps: the queries' inputs, the cross filter, the reseller split, the
// panel questions of a summary and the names whose brell limits a report asks for.
#include "cli/assembly.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tessaro::cli {
namespace {

using Ids = std::vector<std::int64_t>;

const core::AccountIds kAccounts(1000000000);

// Sets only the id, which is all that the steps tested with these rows look at.
db::UsageRecord row(std::int64_t id) {
  db::UsageRecord r;
  r.id = id;
  return r;
}

db::BrellSample sample(std::int64_t uid) {
  db::BrellSample s;
  s.uid = uid;
  return s;
}

template <class T, class Key>
Ids keys(const std::vector<T>& items, Key key) {
  Ids out;
  for (const auto& i : items) out.push_back(key(i));
  return out;
}

Ids ids_of(const std::vector<db::UsageRecord>& rows) {
  return keys(rows, [](const db::UsageRecord& r) { return r.id; });
}

TEST(Assembly, QueryInputs) {
  const Filters filters = parse_filters(std::string("cpu"), 80, std::string("any"), 3).value();
  const struct {
    const char* name;
    std::optional<std::int64_t> single;
    bool brell_order;
    std::uint32_t qex_limit, brell_limit;
    bool filtered;
  } cases[] = {
      {"summary", std::nullopt, false, 10, 0, true},
      {"summary in brell order", std::nullopt, true, 0, 10, true},
      {"history", 1001, false, 10, 0, false},
      {"history in brell order", 1001, true, 0, 10, false},
  };
  for (const auto& c : cases) {
    ReportShape shape;
    shape.order = parse_order(c.brell_order ? std::optional<std::string>("mysql_io") : std::nullopt, "any").value();
    shape.filters = filters;
    shape.limit = 10;
    const Selection sel{"srv", {100, 200}, 60, c.single, c.single ? std::nullopt : std::optional(Ids{5, 6}), {}};
    const db::QueryParams q = qex_params(shape, sel);
    EXPECT_EQ(q.limit, c.qex_limit) << c.name;
    EXPECT_EQ(q.order_by, c.brell_order ? db::kDefaultSortKey : db::kFaultTotal) << c.name;
    EXPECT_EQ(q.by_usage.has_value(), c.filtered) << c.name;
    EXPECT_EQ(q.by_fault.has_value(), c.filtered) << c.name;
    EXPECT_EQ((std::tuple(q.id, q.server_id, q.from, q.to, q.time_unit, q.ids)),
              (std::tuple(c.single, std::string("srv"), 100, 200, 60, sel.ids)))
        << c.name;
    const db::BrellQueryParams b = brell_params(shape, sel);
    EXPECT_EQ(b.limit, c.brell_limit) << c.name;
    EXPECT_EQ((std::tuple(b.uid, b.server_id, b.from, b.to, b.uids)),
              (std::tuple(c.single, std::string("srv"), 100, 200, sel.ids)))
        << c.name;
  }
}

TEST(Assembly, EachSourceKeepsWhatTheOtherSourcesFilterLetThrough) {
  const struct {
    const char* name;
    std::optional<std::string> by_usage, by_fault;
    Ids rows, samples;
  } cases[] = {
      {"no filter", std::nullopt, std::nullopt, {1, 2, 3}, {2, 4, 2}},
      {"a usage filter", "cpu", std::nullopt, {1, 2, 3}, {2, 2}},
      {"a fault filter", std::nullopt, "io", {1, 2, 3}, {2, 2}},
      {"the brell restriction", "mysql_io", std::nullopt, {2}, {2, 4, 2}},
      {"both ways", "mysql_cpu", "any", {2}, {2, 2}},
  };
  for (const auto& c : cases) {
    Readings r{{row(1), row(2), row(3)}, {sample(2), sample(4), sample(2)}, {}, {}, {}, {}};
    cross_filter(r, parse_filters(c.by_usage, 90, c.by_fault, 1).value());
    EXPECT_EQ(ids_of(r.qex_rows), c.rows) << c.name;
    EXPECT_EQ(keys(r.samples, [](const db::BrellSample& s) { return s.uid; }), c.samples) << c.name;
    // The same with the samples folded per account, as the reports for people read them.
    Ids folded_keys;
    for (const std::int64_t uid : c.samples)
      if (std::find(folded_keys.begin(), folded_keys.end(), uid) == folded_keys.end()) folded_keys.push_back(uid);
    Readings folded{{row(1), row(2), row(3)}, {}, {{.key = 2}, {.key = 4}}, {}, {}, {}};
    cross_filter(folded, parse_filters(c.by_usage, 90, c.by_fault, 1).value());
    EXPECT_EQ(ids_of(folded.qex_rows), c.rows) << c.name << ", folded";
    EXPECT_EQ(keys(folded.folded, [](const db::BrellFigures& f) { return f.key; }), folded_keys) << c.name;
  }
}

TEST(Assembly, ResellersMoveApartAndAdministratorsGo) {
  // 1000000500 is the container of 500; 4294967295 is no container; 2002 is an administrator.
  const SplitRows split = split_resellers(
      {row(1000000500), row(2001), row(2002), row(4294967295), row(1000002002), row(1000000700)}, {2002}, kAccounts);
  // Row 1000002002 is gone although only 2002 is in the set, because administrators are matched by
  // owner. 4294967295 stays among the accounts.
  EXPECT_EQ(ids_of(split.accounts), (Ids{2001, 4294967295}));
  // Both containers keep their relative order, although other rows stood between them.
  EXPECT_EQ(ids_of(split.resellers), (Ids{1000000500, 1000000700}));
}

TEST(Assembly, ASummaryAsksThePanelAboutItsRowsThenTheResellers) {
  // The row pointers can be null because info_request reads only the key. The second key is a
  // container that stayed among the accounts.
  const std::vector<MergedRow> merged{{nullptr, nullptr, 2001}, {nullptr, nullptr, 1000000600}};
  const InfoRequest req = info_request(merged, {row(1000000500)}, kAccounts);
  // 1000000600 is asked about as it stands, while the reseller row 1000000500 is asked about as
  // 500.
  EXPECT_EQ(req.info_ids, (Ids{2001, 1000000600, 500}));
  // Here both containers are reduced to their owners, since these are the ids whose names the
  // account database is asked for.
  EXPECT_EQ(req.owners, (Ids{2001, 600, 500}));
}

TEST(Assembly, LaterPanelEntriesWin) {
  plugins::UserLookupResult answer;
  answer.users = {{7, "bob", "res1", "a.example"}, {8, "bob", "res2", "b.example"}, {7, "bobby", "", "c.example"}};
  const AccountInfo info = account_info(std::move(answer));
  // The third entry replaces the first under uid 7, so that uid now reads "bobby".
  EXPECT_EQ(info.by_uid.at(7).username, "bobby");
  // Uids 7 and 8 share the name "bob", so the lookup by name keeps the entry of 8.
  EXPECT_EQ(info.by_name.at("bob").domain, "b.example");
  EXPECT_EQ(info.by_name.at("bobby").reseller, "");
  // "bob" and "bobby": three entries, of which two share a name.
  EXPECT_EQ(info.by_name.size(), 2u);
}

TEST(Assembly, BrellLimitsAreAskedOncePerName) {
  AccountInfo info;
  info.by_uid[7] = {7, "bob", "", ""};
  info.by_uid[9] = {9, "", "", ""};  // a panel entry without a name: no limits asked
  // Knows 7 and 8 only, with names unlike the panel's, so the result shows which source answered.
  const NameForUid passwd = [](std::int64_t id) -> std::optional<std::string> {
    if (id == 7 || id == 8) return "system" + std::to_string(id);
    return std::nullopt;
  };
  const std::vector<MergedRow> merged{{nullptr, nullptr, 8},
                                      {nullptr, nullptr, 7},
                                      {nullptr, nullptr, 9},
                                      {nullptr, nullptr, 10},
                                      {nullptr, nullptr, 7}};
  // Id 8 is unknown to the panel and falls back to the account database. Id 7 takes the panel's
  // "bob" over "system7", and its second row adds nothing. Ids 9 and 10 end without a name and are
  // left out.
  EXPECT_EQ(brell_limit_names(merged, std::nullopt, info, passwd), (std::vector<std::string>{"system8", "bob"}));
  // A history names its one account through the account database, whatever the rows' keys.
  EXPECT_EQ(brell_limit_names(merged, 7, info, passwd), (std::vector<std::string>{"system7"}));
  // Names are gathered row by row, so a history without rows asks for no limits, even though its
  // account has a name.
  EXPECT_TRUE(brell_limit_names({}, 7, info, passwd).empty());
}

}  // namespace
}  // namespace tessaro::cli

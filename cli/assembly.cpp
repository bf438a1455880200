// The queries' inputs and the steps between the queries' rows and the rows records are made of.
#include "cli/assembly.h"

#include <utility>

#include "core/system_paths.h"
#include "plugins/panel_helper.h"

namespace tessaro::cli {
namespace {

// The key function lets one helper serve both row types, whose account ids sit in differently
// named members.
template <class T, class Key>
std::unordered_set<std::int64_t> key_set(const std::vector<T>& items, Key key) {
  std::unordered_set<std::int64_t> s;
  s.reserve(items.size());
  for (const auto& i : items) s.insert(key(i));
  return s;
}

}  // namespace

db::QueryParams qex_params(const ReportShape& shape, const Selection& sel) {
  db::QueryParams params;
  params.id = sel.single;
  params.server_id = sel.server_id;
  params.from = sel.range.from;
  params.to = sel.range.to;
  params.time_unit = sel.width;
  params.order_by = shape.order.key;
  params.ids = sel.ids;
  params.limit = shape.order.brell_order ? 0 : shape.limit;
  if (shape.rules == report::Rules::People) {
    params.limit = 0;  // N accounts are cut from all of them, a history's N buckets after the merge
    params.hour_rows = true;
    params.whole_hours = true;
  }
  if (sel.single) return params;
  params.by_usage = shape.filters.usage;
  params.by_fault = shape.filters.faults;
  return params;
}

db::BrellQueryParams brell_params(const ReportShape& shape, const Selection& sel) {
  db::BrellQueryParams params;
  params.uid = sel.single;
  params.server_id = sel.server_id;
  params.uids = sel.ids;
  params.from = sel.range.from;
  params.to = sel.range.to;
  params.limit = shape.order.brell_order ? shape.limit : 0;
  return params;
}

void cross_filter(Readings& r, const Filters& filters) {
  const auto qex_ids = key_set(r.qex_rows, [](const db::UsageRecord& row) { return row.id; });
  // The brell side is the samples (the contract) or the samples folded per account (people).
  auto brell_ids = key_set(r.samples, [](const db::BrellSample& s) { return s.uid; });
  for (const auto& f : r.folded) brell_ids.insert(f.key);
  if (filters.brell_only)
    std::erase_if(r.qex_rows, [&](const db::UsageRecord& row) { return !brell_ids.contains(row.id); });
  if (filters.usage || filters.faults) {
    std::erase_if(r.samples, [&](const db::BrellSample& s) { return !qex_ids.contains(s.uid); });
    std::erase_if(r.folded, [&](const db::BrellFigures& f) { return !qex_ids.contains(f.key); });
  }
}

void drop_hidden_windows(std::vector<db::BrellFigures>& windows, const std::unordered_set<std::int64_t>& admins,
                         core::AccountIds accounts) {
  std::erase_if(windows, [&](const db::BrellFigures& f) {
    return accounts.is_reseller_container(f.key) || admins.contains(accounts.owner(f.key));
  });
}

SplitRows split_resellers(std::vector<db::UsageRecord> rows, const std::unordered_set<std::int64_t>& admins,
                          core::AccountIds accounts) {
  // Accounts stay in the rows' own storage (a report can hold hundreds of thousands); only the
  // few resellers move out.
  SplitRows split;
  // Marks where the next kept row goes. It never passes the row being read, and rows keeps its
  // size during the loop, so the iterator stays valid.
  auto kept = rows.begin();
  for (auto& row : rows) {
    // The check uses the owner, so an administrator's container goes too: with 2002 in admins,
    // 1000002002 is dropped.
    if (admins.contains(accounts.owner(row.id))) continue;
    if (accounts.is_reseller_container(row.id)) {
      split.resellers.push_back(std::move(row));
    } else {
      // Until a first row leaves, kept and row are the same element, and moving a record onto
      // itself could spoil its contents.
      if (&*kept != &row) *kept = std::move(row);
      ++kept;
    }
  }
  // The tail holds dropped and moved-from records, so it must go before the vector is handed over.
  rows.erase(kept, rows.end());
  split.accounts = std::move(rows);
  return split;
}

InfoRequest info_request(const std::vector<MergedRow>& merged, const std::vector<db::UsageRecord>& resellers,
                         core::AccountIds accounts) {
  InfoRequest req;
  req.info_ids.reserve(merged.size() + resellers.size());
  req.owners.reserve(merged.size() + resellers.size());
  for (const auto& m : merged) {
    req.info_ids.push_back(m.key);
    req.owners.push_back(accounts.owner(m.key));
  }
  for (const auto& r : resellers) {
    // A reseller container is asked about by its owner, 500 for 1000000500, whereas merged rows
    // above are asked about by their key as it stands.
    req.info_ids.push_back(accounts.owner(r.id));
    req.owners.push_back(accounts.owner(r.id));
  }
  return req;
}

AccountInfo account_info(plugins::UserLookupResult answer) {
  AccountInfo info;
  for (auto& u : answer.users) {
    // Copies the strings before the next line moves u away; swapping the two would store emptied
    // names.
    info.by_name[u.username] = {u.domain, u.reseller};
    info.by_uid[u.uid] = std::move(u);
  }
  return info;
}

AccountInfo account_information(const std::vector<MergedRow>& merged, const std::vector<db::UsageRecord>& resellers,
                                core::AccountIds accounts, AccountNames& names, Warnings* warnings) {
  const InfoRequest req = info_request(merged, resellers, accounts);
  AccountInfo info;
  if (!req.info_ids.empty()) {
    auto answer = plugins::user_info(req.info_ids);
    if (answer) {
      info = account_info(std::move(*answer));
    } else {
      warn(warnings, core::paths::kPanelHelper, "the panel helper (user-info-sys)", answer.error(),
           "domains and resellers show N/A, names come from the account database");
    }
  }
  names.prefetch(req.owners);
  return info;
}

std::vector<std::string> brell_limit_names(const std::vector<MergedRow>& merged, std::optional<std::int64_t> history_of,
                                           const AccountInfo& info, const NameForUid& names) {
  std::vector<std::string> wanted;
  std::unordered_set<std::string> seen;
  for (const auto& m : merged) {
    // In a history the rows' keys are bucket starts, not accounts, so the id comes from
    // history_of. Each row then yields the same name, and seen reduces them to one.
    std::string name = limits_user_name(
        history_of.value_or(m.key), history_of ? report::MatchBy::BucketStart : report::MatchBy::Account, info, names);
    // insert copies the name, so it can still be moved into wanted afterwards.
    if (!name.empty() && seen.insert(name).second) wanted.push_back(std::move(name));
  }
  return wanted;
}

}  // namespace tessaro::cli

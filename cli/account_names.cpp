// Account names of a run, each id asked once; many ids at once through one pass over the database.
#include "cli/account_names.h"

#include <unordered_set>

#include "core/account_batch.h"
#include "core/account_id.h"
#include "core/identity.h"

namespace tessaro::cli {

std::optional<std::string> AccountNames::operator()(std::int64_t id) {
  const auto uid = core::as_uid(id);
  if (!uid) return std::nullopt;
  auto [it, inserted] = cache_.try_emplace(id);
  if (inserted) it->second = core::user_name_for_uid(*uid);
  return it->second;
}

void AccountNames::prefetch(const std::vector<std::int64_t>& ids) {
  std::unordered_set<std::uint32_t> wanted;
  for (const std::int64_t id : ids)
    if (const auto uid = core::as_uid(id); uid && !cache_.contains(id)) wanted.insert(*uid);
  for (auto& [uid, name] : core::names_for_uids(wanted)) cache_.emplace(uid, std::move(name));
}

}  // namespace tessaro::cli

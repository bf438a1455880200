// Many account-database questions at once: one pass over the database, and bounded lookups for
// what that pass cannot settle.
#include "core/account_batch.h"

#include <fcntl.h>
#include <pwd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "core/identity.h"
#include "core/posix.h"
#include "core/text.h"

namespace tessaro::core {
namespace {

constexpr const char* kNsswitch = "/etc/nsswitch.conf";
// Below this many questions a lookup each costs less than a pass over the whole database.
constexpr std::size_t kOneByOne = 32;

struct SourceTrait {
  std::string_view name;
  bool synthesises;
};
// Sources whose listing holds every entry they answer for. systemd lists its dynamic, home and
// drop-in users, but answers lookups for root and nobody without listing them.
constexpr SourceTrait kListedSources[] = {{"files", false}, {"systemd", true}};
constexpr std::uint32_t kSynthesisedUids[] = {0, 65534};
constexpr std::string_view kSynthesisedNames[] = {"root", "nobody"};

std::string_view next_word(std::string_view& s) {
  s = trim_start(s);
  std::size_t end = 0;
  while (end < s.size() && s[end] != ' ' && s[end] != '\t') ++end;
  const auto word = s.substr(0, end);
  s.remove_prefix(end);
  return word;
}

// One pass over the database. on_entry returns false to stop early. True when the pass ended
// cleanly (the end of the database, or on_entry's stop); false on a failure of the database.
template <class OnEntry>
bool each_entry(OnEntry on_entry) {
  ::setpwent();
  std::vector<char> buf(kPasswdBufferFirst);
  bool clean = true;
  for (;;) {
    passwd entry{};
    passwd* result = nullptr;
    const int rc = ::getpwent_r(&entry, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < kPasswdBufferLast) {  // the entry is read again with a larger buffer
      buf.assign(buf.size() * 2, '\0');
      continue;
    }
    if (rc == ENOENT || (rc == 0 && result == nullptr)) break;
    if (rc != 0) {
      clean = false;
      break;
    }
    if (!on_entry(*result)) break;
  }
  ::endpwent();
  return clean;
}

// Whether a key the pass did not meet still needs a lookup of its own.
template <class Key, std::size_t N>
bool needs_lookup(const PasswdSources& sources, bool pass_clean, const Key& key, const Key (&synthesised)[N]) {
  if (!sources.listed_completely || !pass_clean) return true;
  if (!sources.synthesises_root_and_nobody) return false;
  for (const auto& s : synthesised)
    if (key == s) return true;
  return false;
}

// A few lookups run on the calling thread: starting threads would cost more than they save.
LookupBound fitted(LookupBound bound, std::size_t count) {
  if (count <= kOneByOne) bound.workers = 1;
  return bound;
}

}  // namespace

PasswdSources passwd_sources(std::string_view text) {
  PasswdSources result;
  bool seen = false;
  bool listed = true;
  for (std::string_view rest = text; !rest.empty();) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    line = line.substr(0, line.find('#'));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "passwd") continue;
    seen = true;
    std::string_view sources = line.substr(colon + 1);
    bool any = false;
    while (!trim(sources).empty()) {
      sources = trim_start(sources);
      if (sources.front() == '[') {  // an action such as [NOTFOUND=return]: it only ends lookups earlier
        const auto close = sources.find(']');
        sources.remove_prefix(close == std::string_view::npos ? sources.size() : close + 1);
        continue;
      }
      const auto word = next_word(sources);
      any = true;
      const SourceTrait* trait = nullptr;
      for (const auto& t : kListedSources)
        if (t.name == word) trait = &t;
      if (trait == nullptr) listed = false;
      else if (trait->synthesises) result.synthesises_root_and_nobody = true;
    }
    if (!any) listed = false;  // the C library's built-in default then applies
  }
  result.listed_completely = seen && listed;
  return result;
}

PasswdSources passwd_sources() {
  UniqueFd fd(::open(kNsswitch, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return {};
  auto text = read_to_end(fd.get());
  if (!text) return {};
  return passwd_sources(*text);
}

std::size_t run_bounded(std::size_t count, const std::function<void(std::size_t)>& lookup, LookupBound bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound.budget;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> ran{0};
  const auto work = [&] {
    for (std::size_t i; std::chrono::steady_clock::now() < deadline && (i = next.fetch_add(1)) < count;) {
      lookup(i);
      ran.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  const unsigned extra = bound.workers > 1 ? bound.workers - 1 : 0;
  for (unsigned t = 0; t < extra && t + 1 < count; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers; the calling thread still works through the list
    }
  }
  work();
  for (auto& t : threads) t.join();
  return ran.load();
}

std::unordered_map<std::uint32_t, std::optional<std::string>> names_for_uids(
    const std::unordered_set<std::uint32_t>& uids, LookupBound bound) {
  std::unordered_map<std::uint32_t, std::optional<std::string>> names;
  names.reserve(uids.size());
  for (const auto uid : uids) names.emplace(uid, std::nullopt);
  std::unordered_set<std::uint32_t> met;  // the first entry of a uid settles it, as in a lookup by id
  bool clean = false;
  if (uids.size() > kOneByOne) {
    clean = each_entry([&](const passwd& e) {
      const auto it = names.find(e.pw_uid);
      if (it == names.end() || !met.insert(e.pw_uid).second) return true;
      if (e.pw_name != nullptr && is_utf8(e.pw_name)) it->second = e.pw_name;
      return met.size() < uids.size();
    });
  }
  const PasswdSources sources = clean ? passwd_sources() : PasswdSources{};
  std::vector<std::uint32_t> open;
  for (const auto& [uid, name] : names)
    if (!met.contains(uid) && needs_lookup(sources, clean, uid, kSynthesisedUids)) open.push_back(uid);
  std::vector<std::optional<std::string>> answers(open.size());
  run_bounded(
      open.size(), [&](std::size_t i) { answers[i] = user_name_for_uid(open[i]); }, fitted(bound, open.size()));
  for (std::size_t i = 0; i < open.size(); ++i) names[open[i]] = std::move(answers[i]);
  return names;
}

std::unordered_map<std::string, std::uint32_t> uids_for_names(std::span<const std::string> names, LookupBound bound) {
  std::unordered_set<std::string_view> wanted(names.begin(), names.end());
  std::unordered_map<std::string, std::uint32_t> uids;
  bool clean = false;
  if (wanted.size() > kOneByOne) {
    clean = each_entry([&](const passwd& e) {
      // The first entry of a name wins, as in a lookup by name.
      if (e.pw_name != nullptr && wanted.contains(e.pw_name)) uids.try_emplace(e.pw_name, e.pw_uid);
      return uids.size() < wanted.size();
    });
  }
  const PasswdSources sources = clean ? passwd_sources() : PasswdSources{};
  std::vector<std::string_view> open;
  for (const auto name : wanted)
    if (!uids.contains(std::string(name)) && needs_lookup(sources, clean, name, kSynthesisedNames))
      open.push_back(name);
  std::vector<std::optional<std::uint32_t>> answers(open.size());
  run_bounded(
      open.size(),
      [&](std::size_t i) {
        if (auto uid = uid_for_user_name(open[i])) answers[i] = *uid;
      },
      fitted(bound, open.size()));
  for (std::size_t i = 0; i < open.size(); ++i)
    if (answers[i]) uids.emplace(std::string(open[i]), *answers[i]);
  return uids;
}

}  // namespace tessaro::core

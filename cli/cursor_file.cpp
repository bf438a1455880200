// The cursor file as JSON: its kind and version, the server, the end, and per account the fault
// counts in the order its "resources" list names them; written to a file beside it, flushed,
// renamed over it and the directory flushed, so that a run killed at any point leaves the old file
// or the new one, never a part.
#include "cli/cursor_file.h"

#include "cli/output.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "core/numbers.h"
#include "core/text.h"
#include "report/records.h"

namespace tessaro::cli {
namespace {

using core::RunError;
using nlohmann::json;

constexpr std::string_view kKind = "tessaro-statistics cursor";
constexpr int kVersion = 1;
// A cursor of a million accounts stays well below this; anything larger is no cursor of ours.
constexpr off_t kMaxCursorBytes = 256 << 20;

using Entries = std::vector<report::FaultTotals::Entry>;

void add_rows(Entries& entries, const std::vector<db::UsageRecord>& rows) {
  if (rows.empty()) return;
  std::map<std::int64_t, std::size_t> at;
  for (std::size_t i = 0; i < entries.size(); ++i) at.emplace(entries[i].id, i);
  for (const db::UsageRecord& row : rows) {
    auto [it, added] = at.emplace(row.id, entries.size());
    if (added) entries.push_back({row.id, {}});
    auto& faults = entries[it->second].faults;
    for (std::size_t r = 0; r < db::kResources.size(); ++r)
      faults[r] = core::wrapping_add(faults[r], report::saturating_i64(row.*(db::kResources[r].faults)));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
}

json entries_json(const Entries& entries) {
  json out = json::object();
  for (const auto& e : entries) out[std::to_string(e.id)] = e.faults;
  return out;
}

std::expected<Entries, std::string> entries_of(const json& j, std::string_view key,
                                               const std::vector<std::size_t>& order) {
  const auto it = j.find(key);
  if (it == j.end()) return Entries{};
  if (!it->is_object()) return std::unexpected(std::string(key) + " is not an object");
  Entries out;
  for (const auto& [id_text, counts] : it->items()) {
    report::FaultTotals::Entry e;
    const auto id = core::parse_i64(id_text);
    if (!id || std::to_string(*id) != id_text) return std::unexpected("an account id that is no number: " + id_text);
    e.id = *id;
    if (!counts.is_array() || counts.size() != order.size())
      return std::unexpected("the fault counts of " + id_text + " are not one per resource");
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (!counts[i].is_number_integer()) return std::unexpected("a fault count of " + id_text + " is no integer");
      e.faults[order[i]] = counts[i].get<std::int64_t>();
    }
    out.push_back(e);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

std::string errno_text(int error) { return std::strerror(error); }

RunError file_error(const std::string& path, std::string_view what, int error) {
  return RunError::with_context("Failed to use the cursor file " + path, std::string(what) + ": " + errno_text(error));
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void CursorState::add_faults(const std::vector<db::UsageRecord>& accounts,
                             const std::vector<db::UsageRecord>& resellers) {
  add_rows(totals.accounts, accounts);
  add_rows(totals.resellers, resellers);
}

bool CursorState::operator==(const CursorState& o) const {
  const auto same = [](const Entries& a, const Entries& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto& x, const auto& y) { return x.id == y.id && x.faults == y.faults; });
  };
  return server_id == o.server_id && end == o.end && same(totals.accounts, o.totals.accounts) &&
         same(totals.resellers, o.totals.resellers);
}

std::string cursor_text(const CursorState& state) {
  json resources = json::array();
  for (const auto& r : db::kResources) resources.push_back(r.name);
  // The server id may hold any bytes; the text stays valid JSON whatever they are.
  const json out = {{"kind", kKind},
                    {"version", kVersion},
                    {"server_id", core::utf8_lossy(state.server_id)},
                    {"end", state.end},
                    {"resources", resources},
                    {"accounts", entries_json(state.totals.accounts)},
                    {"resellers", entries_json(state.totals.resellers)}};
  return out.dump() + "\n";
}

std::expected<CursorState, std::string> parse_cursor(std::string_view text) {
  try {
    const json j = json::parse(text);
    if (!j.is_object() || j.value("kind", json()) != kKind) return std::unexpected("it is no cursor file");
    if (j.value("version", json()) != kVersion) return std::unexpected("a cursor file of another version");
    CursorState s;
    const json& server = j.value("server_id", json());
    const json& end = j.value("end", json());
    if (!server.is_string() || !end.is_number_integer()) return std::unexpected("no server id or end");
    s.server_id = server.get<std::string>();
    s.end = end.get<std::int64_t>();
    // The counts are stored in the order of the resources' names: read them into ours.
    const json& names = j.value("resources", json());
    if (!names.is_array() || names.size() != db::kResources.size()) return std::unexpected("not every resource");
    std::vector<std::size_t> order;
    for (const json& n : names) {
      const auto it = std::find_if(db::kResources.begin(), db::kResources.end(),
                                   [&n](const db::Resource& r) { return n.is_string() && n == r.name; });
      if (it == db::kResources.end() ||
          std::find(order.begin(), order.end(), it - db::kResources.begin()) != order.end())
        return std::unexpected("an unknown or repeated resource");
      order.push_back(static_cast<std::size_t>(it - db::kResources.begin()));
    }
    auto accounts = entries_of(j, "accounts", order);
    if (!accounts) return std::unexpected(accounts.error());
    auto resellers = entries_of(j, "resellers", order);
    if (!resellers) return std::unexpected(resellers.error());
    s.totals.accounts = std::move(*accounts);
    s.totals.resellers = std::move(*resellers);
    return s;
  } catch (const json::exception& e) { return std::unexpected(std::string("not JSON: ") + e.what()); }
}

core::RunResult<CursorFile> CursorFile::open(std::string path) {
  const std::string lock_path = path + ".lock";
  core::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return std::unexpected(file_error(path, "lock " + lock_path, errno));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(file_error(path, "lock " + lock_path, errno));
  }
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return CursorFile(std::move(path), std::move(lock), std::nullopt);
    return std::unexpected(file_error(path, "open", errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(file_error(path, "stat", errno));
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxCursorBytes)
    return std::unexpected(
        RunError::with_context("Failed to use the cursor file " + path, "not a regular file of at most 256 MiB"));
  auto text = core::read_to_end(fd.get());
  if (!text) return std::unexpected(file_error(path, "read", text.error()));
  auto state = parse_cursor(*text);
  if (!state) return std::unexpected(RunError::with_context("Failed to use the cursor file " + path, state.error()));
  return CursorFile(std::move(path), std::move(lock), std::move(*state));
}

core::RunResult<void> CursorFile::save(const CursorState& state) const {
  // Only a run holding the lock writes the file beside the cursor, so its name can be fixed.
  const std::string temporary = path_ + ".tmp";
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::unexpected(file_error(path_, "unlink", errno));
  core::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(file_error(path_, "create " + temporary, errno));
  if (auto w = write_all(fd.get(), cursor_text(state)); !w)
    return std::unexpected(file_error(path_, "write", w.error()));
  if (::fsync(fd.get()) != 0) return std::unexpected(file_error(path_, "fsync", errno));
  fd.reset();
  if (::rename(temporary.c_str(), path_.c_str()) != 0) return std::unexpected(file_error(path_, "rename", errno));
  const core::UniqueFd dir(::open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return std::unexpected(file_error(path_, "fsync the directory", errno));
  return {};
}

}  // namespace tessaro::cli

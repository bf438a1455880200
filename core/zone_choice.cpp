// A name is checked by walking its path from the database directory (each directory opened as
// a listing would open it, the last part looked up), which costs a few system calls instead of
// the thousand that listing the whole database takes.
#include "core/zone_choice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/posix.h"

namespace tessaro::core {
namespace {

// Entries of the database directory that are not zones.
constexpr std::array<std::string_view, 10> kNotZones{
    "Factory",  "iso3166.tab",  "right",     "+VERSION",    "version",
    "zone.tab", "zone1970.tab", "tzdata.zi", "leapseconds", "leap-seconds.list",
};

bool is_zone_part(std::string_view part) {
  if (part.empty() || part.front() == '.' || part.starts_with("posix")) return false;
  for (const auto not_zone : kNotZones)
    if (part == not_zone) return false;
  return true;
}

std::optional<std::string> database_dir(const ZoneSources& sources) {
  for (const auto& dir : sources.zone_dirs) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  }
  return std::nullopt;
}

std::optional<ZoneFile> lookup(const std::string& dir, std::string_view name) {
  if (!is_zone_name(dir, name)) return std::nullopt;
  return ZoneFile{std::string(name), dir + "/" + std::string(name)};
}

// The zone name in a path: what follows the first '/' after the last "zoneinfo" (the whole
// path when no '/' follows); nothing when the path has no "zoneinfo".
std::optional<std::string> name_in_path(std::string_view path) {
  std::size_t pos = path.rfind("zoneinfo");
  if (pos == std::string_view::npos) return std::nullopt;
  pos = path.find('/', pos);
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::optional<std::string> link_text(const std::string& path, std::size_t size) {
  std::string text(size, '\0');
  const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// The size of a symbolic link at path; nothing when path is not one or its text is empty.
std::optional<std::size_t> link_size(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_size <= 0) return std::nullopt;
  return static_cast<std::size_t>(st.st_size);
}

std::optional<std::string> localtime_name(const std::string& path, std::size_t size) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  auto name = name_in_path(real.get());
  if (!name || !(name->starts_with("posix") || *name == "posixrules")) return name;
  // The resolved file is in the "posix" tree, which holds no zones: the link's own text names it.
  const auto text = link_text(path, size + 1);
  if (!text) return std::nullopt;
  return name_in_path(*text);
}

std::optional<std::string> read_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  auto text = read_to_end(fd.get());
  return text ? std::optional(std::move(*text)) : std::string();
}

std::optional<ZoneFile> clock_file_zone(const std::string& dir, const std::string& text) {
  constexpr std::string_view kKey = "ZONE=\"";
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (const std::size_t p = line.find(kKey); p != std::string_view::npos) {
      line.remove_prefix(p + kKey.size());
      const std::size_t quote = line.rfind('"');
      if (quote == std::string_view::npos) return std::nullopt;
      return lookup(dir, line.substr(0, quote));
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

bool is_zone_name(const std::string& dir, std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  UniqueFd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (at) {
    const std::size_t slash = name.find('/');
    const std::string part(name.substr(0, slash));
    if (!is_zone_part(part)) return false;
    if (slash == std::string_view::npos) {
      struct stat st {};
      return ::fstatat(at.get(), part.c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode);
    }
    at = UniqueFd(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    name.remove_prefix(slash + 1);
  }
  return false;
}

namespace {

std::optional<ZoneFile> system_zone_in(const std::string& dir, const ZoneSources& sources) {
  if (const auto size = link_size(sources.localtime)) {
    const auto name = localtime_name(sources.localtime, *size);
    return name ? lookup(dir, *name) : std::nullopt;
  }
  if (const auto size = link_size(sources.tz_link)) {
    auto name = link_text(sources.tz_link, *size);
    if (!name) return std::nullopt;
    if (const std::size_t pos = name->find(dir); pos != std::string::npos) name->erase(0, pos + dir.size() + 1);
    return lookup(dir, *name);
  }
  for (const auto& file : sources.name_files) {
    const auto text = read_file(file);
    if (!text) continue;
    const std::string_view line = std::string_view(*text).substr(0, text->find('\n'));
    if (!line.empty()) return lookup(dir, line);
  }
  if (const auto text = read_file(sources.clock_file)) return clock_file_zone(dir, *text);
  return std::nullopt;
}

}  // namespace

std::optional<ZoneFile> system_zone(const ZoneSources& sources) {
  const auto dir = database_dir(sources);
  return dir ? system_zone_in(*dir, sources) : std::nullopt;
}

std::optional<ZoneFile> choose_zone(const char* tz, const ZoneSources& sources) {
  const auto dir = database_dir(sources);
  if (!dir) return std::nullopt;
  if (tz != nullptr && *tz != '\0') {
    std::string_view name{tz};
    if (name.front() == ':') name.remove_prefix(1);
    if (auto zone = lookup(*dir, name)) return zone;
  }
  if (auto zone = system_zone_in(*dir, sources)) return zone;
  return lookup(*dir, "Etc/UTC");
}

}  // namespace tessaro::core

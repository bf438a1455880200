// A TZif file is a 44-byte header (magic "TZif", a version byte, six big-endian counts), a data
// block with 32-bit times and, from version 2 on, a second header and block with 64-bit times
// followed by a footer line holding a POSIX TZ string. Every count is checked against the bytes
// left before anything is allocated, so a damaged file is an error, never a crash.
#include "core/tzif.h"

#include <algorithm>
#include <array>
#include <optional>

namespace tessaro::core {
namespace {

constexpr std::size_t kHeaderSize = 44;

struct Counts {
  std::uint32_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

// Reads big-endian fields from the front of the remaining bytes.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  std::size_t left() const { return rest_.size(); }
  std::string_view rest() const { return rest_; }

  std::optional<std::string_view> take(std::size_t n) {
    if (n > rest_.size()) return std::nullopt;
    const std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }

  // An n-byte (4 or 8) two's-complement integer; the caller has checked that the bytes are there.
  std::int64_t integer(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(rest_[i]);
    rest_.remove_prefix(n);
    if (n == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return static_cast<std::int64_t>(v);
  }

 private:
  std::string_view rest_;
};

std::expected<Counts, std::string> read_header(Reader& in, char& version) {
  const auto header = in.take(kHeaderSize);
  if (!header || header->substr(0, 4) != "TZif") return std::unexpected("not a TZif file");
  version = (*header)[4];
  Reader fields(header->substr(20));
  std::array<std::uint32_t, 6> v{};
  for (auto& c : v) c = static_cast<std::uint32_t>(fields.integer(4));
  return Counts{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// Bytes of the data block that follows a header, or nothing when it cannot fit in `limit`.
std::optional<std::size_t> block_size(const Counts& c, std::size_t time_size, std::size_t limit) {
  const std::uint64_t size = std::uint64_t{c.time} * (time_size + 1) + std::uint64_t{c.type} * 6 + c.chars +
                             std::uint64_t{c.leap} * (time_size + 4) + c.isstd + c.isut;
  if (size > limit) return std::nullopt;
  return static_cast<std::size_t>(size);
}

std::expected<TzifData, std::string> read_block(Reader& in, const Counts& c, std::size_t time_size) {
  if (!block_size(c, time_size, in.left())) return std::unexpected("data block cut short");
  if (c.type == 0) return std::unexpected("no local time types");
  TzifData data;
  data.times.reserve(c.time);
  for (std::uint32_t i = 0; i < c.time; ++i) {
    data.times.push_back(in.integer(time_size));
    if (i > 0 && data.times[i] <= data.times[i - 1]) return std::unexpected("transition times out of order");
  }
  const std::string_view indices = *in.take(c.time);
  for (const char index : indices) {
    const auto type = static_cast<unsigned char>(index);
    if (type >= c.type) return std::unexpected("local time type index out of range");
    data.type_after.push_back(type);
  }
  struct RawType {
    std::int64_t offset;
    bool is_dst;
    std::size_t abbreviation;
  };
  std::vector<RawType> raw;
  for (std::uint32_t i = 0; i < c.type; ++i) {
    const std::int64_t offset = in.integer(4);
    const std::string_view flags = *in.take(2);
    raw.push_back({offset, flags[0] != 0, static_cast<unsigned char>(flags[1])});
  }
  const std::string_view chars = *in.take(c.chars);
  for (const RawType& r : raw) {
    if (r.abbreviation >= chars.size()) return std::unexpected("abbreviation index out of range");
    const std::string_view from = chars.substr(r.abbreviation);
    data.types.push_back({static_cast<std::int32_t>(r.offset), r.is_dst, std::string(from.substr(0, from.find('\0')))});
  }
  // Leap-second records: the file counts leap seconds in its times; a POSIX clock does not, so
  // each transition loses the correction in force at its time.
  std::vector<std::pair<std::int64_t, std::int64_t>> leaps;
  for (std::uint32_t i = 0; i < c.leap; ++i) {
    const std::int64_t occurrence = in.integer(time_size);
    leaps.emplace_back(occurrence, in.integer(4));
  }
  if (!leaps.empty()) {
    for (auto& t : data.times) {
      const auto it = std::upper_bound(leaps.begin(), leaps.end(), t,
                                       [](std::int64_t v, const auto& leap) { return v < leap.first; });
      if (it != leaps.begin()) t -= std::prev(it)->second;
    }
  }
  in.take(std::size_t{c.isstd} + c.isut);
  return data;
}

// The footer is "\n<TZ string>\n"; a missing or damaged footer leaves the table on its own.
std::string read_footer(std::string_view rest) {
  if (rest.size() < 2 || rest.front() != '\n') return {};
  const std::size_t end = rest.find('\n', 1);
  if (end == std::string_view::npos) return {};
  return std::string(rest.substr(1, end - 1));
}

}  // namespace

std::expected<TzifData, std::string> parse_tzif(std::string_view bytes) {
  Reader in(bytes);
  char version = 0;
  auto counts = read_header(in, version);
  if (!counts) return std::unexpected(counts.error());
  if (version == '\0') return read_block(in, *counts, 4);
  const auto v1_size = block_size(*counts, 4, in.left());
  if (!v1_size) return std::unexpected("data block cut short");
  in.take(*v1_size);
  char second_version = 0;
  counts = read_header(in, second_version);
  if (!counts) return std::unexpected("second header missing");
  if (second_version != version) return std::unexpected("versions of the two headers differ");
  auto data = read_block(in, *counts, 8);
  if (data) data->footer = read_footer(in.rest());
  return data;
}

}  // namespace tessaro::core

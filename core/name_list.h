// Lists of names assembled at compile time from parts, so tables that derive from one source
// (option choices, SQL aliases and column lists) are never typed twice.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tessaro::core {

/// Count names whose texts lie end to end in one array.
template <std::size_t Chars, std::size_t Count>
struct NameList {
  std::array<char, Chars + 1> text{};
  std::array<std::size_t, Count + 1> starts{};

  static constexpr std::size_t size() { return Count; }
  constexpr std::string_view operator[](std::size_t i) const {
    return {text.data() + starts[i], starts[i + 1] - starts[i]};
  }
  /// All names end to end: the joined text when each name after the first starts with its
  /// separator.
  constexpr std::string_view joined() const { return {text.data(), starts[Count]}; }
  /// Views of the names; valid as long as the list (use on a static list).
  constexpr std::array<std::string_view, Count> views() const {
    std::array<std::string_view, Count> out{};
    for (std::size_t i = 0; i < Count; ++i) out[i] = (*this)[i];
    return out;
  }
};

/// Emit is a captureless constexpr callable that calls add(parts...) once per name; the name is
/// the concatenation of its parts (anything convertible to std::string_view).
template <auto Emit>
constexpr auto make_name_list() {
  constexpr auto counts = [] {
    std::size_t chars = 0;
    std::size_t count = 0;
    Emit([&](auto... parts) {
      ((chars += std::string_view(parts).size()), ...);
      ++count;
    });
    return std::array<std::size_t, 2>{chars, count};
  }();
  NameList<counts[0], counts[1]> list;
  std::size_t pos = 0;
  std::size_t i = 0;
  Emit([&](auto... parts) {
    list.starts[i++] = pos;
    (
        [&](std::string_view part) {
          for (const char c : part) list.text[pos++] = c;
        }(parts),
        ...);
  });
  list.starts[i] = pos;
  return list;
}

}  // namespace tessaro::core

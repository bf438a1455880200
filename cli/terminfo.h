// The terminal's own description (terminfo, through the system's libtinfo): the strings that move
// its cursor, clear its lines and switch its screens, and the sequences its keys send.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::cli {

class Terminfo {
 public:
  /// The description of the terminal type `term` (TERM), for the terminal on `fd`. The error
  /// says why there is none: no such type in the database, or no database.
  static std::expected<Terminfo, std::string> load(const char* term, int fd);

  Terminfo(Terminfo&&) noexcept;
  Terminfo& operator=(Terminfo&&) noexcept;
  ~Terminfo();

  /// A string capability by its terminfo name ("home", "kcuu1"; extended ones such as "Sync"
  /// too); nothing when the terminal lacks it.
  std::optional<std::string> text(const char* name) const;
  /// A string capability with numeric parameters applied ("cup" with 0, 0 is the top left; "Sync"
  /// with 1 begins, with 2 ends).
  std::optional<std::string> text(const char* name, int first, int second = 0) const;

 private:
  struct Loaded;
  explicit Terminfo(std::unique_ptr<Loaded> loaded);
  std::unique_ptr<Loaded> loaded_;
};

}  // namespace tessaro::cli

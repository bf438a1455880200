// Terminfo through libtinfo. Its header defines a macro for every capability name, so it is
// included here alone, last, and nothing else in this file uses such a name.
#include "cli/terminfo.h"

#include <utility>

// clang-format off
#include <curses.h>
#include <term.h>
// clang-format on

namespace tessaro::cli {

struct Terminfo::Loaded {
  TERMINAL* description = nullptr;
  ~Loaded() {
    if (description != nullptr) del_curterm(description);
  }
  // tigetstr and tiparm read the current description: this one, while it is asked.
  void current() const { set_curterm(description); }
};

Terminfo::Terminfo(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}
Terminfo::Terminfo(Terminfo&&) noexcept = default;
Terminfo& Terminfo::operator=(Terminfo&&) noexcept = default;
Terminfo::~Terminfo() = default;

std::expected<Terminfo, std::string> Terminfo::load(const char* term, int fd) {
  if (term == nullptr || *term == '\0') return std::unexpected(std::string("TERM is not set"));
  int status = 0;
  // With a status to fill in, setupterm writes nothing and does not exit.
  if (setupterm(term, fd, &status) != OK) {
    return std::unexpected(status == 0 ? "terminal type " + std::string(term) + " is not in the terminfo database"
                                       : std::string("no terminfo database"));
  }
  auto loaded = std::make_unique<Loaded>();
  loaded->description = cur_term;
  return Terminfo(std::move(loaded));
}

std::optional<std::string> Terminfo::text(const char* name) const {
  loaded_->current();
  const char* s = tigetstr(name);
  // (char*)-1: not a string capability; null: absent or cancelled.
  if (s == nullptr || s == reinterpret_cast<const char*>(-1) || *s == '\0') return std::nullopt;
  return std::string(s);
}

std::optional<std::string> Terminfo::text(const char* name, int first, int second) const {
  const auto format = text(name);
  if (!format) return std::nullopt;
  const char* s = tiparm(format->c_str(), first, second);
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}

}  // namespace tessaro::cli

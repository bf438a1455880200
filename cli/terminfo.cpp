// Terminfo through libtinfo, loaded when a live view first asks for a description: the other
// runs never map it (a run's start-up is mostly the loading of its libraries). Its header
// defines a macro for every capability name, so it is included here alone, last, and nothing
// else in this file uses such a name.
#include "cli/terminfo.h"

#include <dlfcn.h>

#include <string>
#include <utility>

// clang-format off
#include <curses.h>
#include <term.h>
// clang-format on

namespace tessaro::cli {
namespace {

#define TESSARO_TEXT(x) #x
#define TESSARO_NAME(major) "libtinfo.so." TESSARO_TEXT(major)
// The library of the ABI the header describes.
constexpr const char* kLibrary = TESSARO_NAME(NCURSES_VERSION_MAJOR);
#undef TESSARO_NAME
#undef TESSARO_TEXT

// The functions of the library this file calls, looked up once.
struct Library {
  decltype(&::setupterm) setupterm = nullptr;
  decltype(&::tigetstr) tigetstr = nullptr;
  decltype(&::tiparm) tiparm = nullptr;
  decltype(&::set_curterm) set_curterm = nullptr;
  decltype(&::del_curterm) del_curterm = nullptr;
  std::string error;
};

template <class F>
bool find(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  return out != nullptr;
}

const Library& library() {
  static const Library loaded = [] {
    Library l;
    // Kept open for the rest of the process: descriptions it made are in use until then.
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      l.error = std::string("the terminal library cannot be loaded: ") + (why ? why : kLibrary);
      return l;
    }
    if (!find(handle, "setupterm", l.setupterm) || !find(handle, "tigetstr", l.tigetstr) ||
        !find(handle, "tiparm", l.tiparm) || !find(handle, "set_curterm", l.set_curterm) ||
        !find(handle, "del_curterm", l.del_curterm)) {
      l.setupterm = nullptr;
      l.error = std::string("the terminal library ") + kLibrary + " lacks a function of terminfo";
    }
    return l;
  }();
  return loaded;
}

}  // namespace

struct Terminfo::Loaded {
  TERMINAL* description = nullptr;
  ~Loaded() {
    if (description != nullptr) library().del_curterm(description);
  }
  // tigetstr and tiparm read the current description: this one, while it is asked.
  void current() const { library().set_curterm(description); }
};

Terminfo::Terminfo(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}
Terminfo::Terminfo(Terminfo&&) noexcept = default;
Terminfo& Terminfo::operator=(Terminfo&&) noexcept = default;
Terminfo::~Terminfo() = default;

std::expected<Terminfo, std::string> Terminfo::load(const char* term, int fd) {
  if (term == nullptr || *term == '\0') return std::unexpected(std::string("TERM is not set"));
  const Library& lib = library();
  if (lib.setupterm == nullptr) return std::unexpected(lib.error);
  int status = 0;
  // With a status to fill in, setupterm writes nothing and does not exit.
  if (lib.setupterm(term, fd, &status) != OK) {
    return std::unexpected(status == 0 ? "terminal type " + std::string(term) + " is not in the terminfo database"
                                       : std::string("no terminfo database"));
  }
  auto loaded = std::make_unique<Loaded>();
  // The description setupterm made is the current one; taking it leaves none current.
  loaded->description = lib.set_curterm(nullptr);
  return Terminfo(std::move(loaded));
}

std::optional<std::string> Terminfo::text(const char* name) const {
  loaded_->current();
  const char* s = library().tigetstr(name);
  // (char*)-1: not a string capability; null: absent or cancelled.
  if (s == nullptr || s == reinterpret_cast<const char*>(-1) || *s == '\0') return std::nullopt;
  return std::string(s);
}

std::optional<std::string> Terminfo::text(const char* name, int first, int second) const {
  const auto format = text(name);
  if (!format) return std::nullopt;
  const char* s = library().tiparm(format->c_str(), first, second);
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}

}  // namespace tessaro::cli

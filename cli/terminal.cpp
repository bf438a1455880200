// The terminal's modes and screens: taken over with the description's strings, given back in
// the reverse order, and taken over again after a stop.
#include "cli/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "cli/output.h"

namespace tessaro::cli {
namespace {

// Synchronized output as the terminal reports it has it (DECSET 2026), when its description
// does not say.
constexpr std::string_view kSyncBegin = "\x1b[?2026h";
constexpr std::string_view kSyncEnd = "\x1b[?2026l";
// Asks the terminal whether it has that mode; the answer arrives among the keys.
constexpr std::string_view kSyncQuery = "\x1b[?2026$p";

std::string or_empty(const std::optional<std::string>& s) { return s.value_or(""); }

}  // namespace

std::expected<ScreenStrings, std::string> screen_strings(const Terminfo& d) {
  ScreenStrings s;
  s.home = d.text("home").value_or(or_empty(d.text("cup", 0, 0)));
  s.clear_line = or_empty(d.text("el"));
  s.clear_below = or_empty(d.text("ed"));
  if (s.home.empty() || s.clear_line.empty() || s.clear_below.empty())
    return std::unexpected(std::string("the terminal cannot move its cursor home or clear its lines"));
  s.enter = or_empty(d.text("smcup")) + or_empty(d.text("smkx")) + or_empty(d.text("civis"));
  s.leave = or_empty(d.text("sgr0")) + or_empty(d.text("cnorm")) + or_empty(d.text("rmkx")) + or_empty(d.text("rmcup"));
  s.sync_begin = or_empty(d.text("Sync", 1));
  s.sync_end = or_empty(d.text("Sync", 2));
  return s;
}

KeySequences key_sequences(const Terminfo& d) {
  return KeySequences{or_empty(d.text("kcuu1")), or_empty(d.text("kcud1")), or_empty(d.text("kpp")),
                      or_empty(d.text("knp")),   or_empty(d.text("khome")), or_empty(d.text("kend")),
                      or_empty(d.text("kent")),  or_empty(d.text("kbs"))};
}

std::expected<TerminalSession, std::string> TerminalSession::open(int in, int out) {
  if (::isatty(out) != 1) return std::unexpected(std::string("the output is not a terminal"));
  auto description = Terminfo::load(std::getenv("TERM"), out);
  if (!description) return std::unexpected(std::move(description.error()));
  auto screen = screen_strings(*description);
  if (!screen) return std::unexpected(std::move(screen.error()));
  KeySequences keys = key_sequences(*description);
  TerminalSession session(::isatty(in) == 1 ? in : -1, out, std::move(*description), std::move(*screen),
                          std::move(keys));
  session.take_over(true);
  return session;
}

TerminalSession::TerminalSession(int in, int out, Terminfo description, ScreenStrings screen, KeySequences keys)
    : keys_in_(in),
      out_(out),
      description_(std::move(description)),
      screen_(std::move(screen)),
      keys_(std::move(keys)) {}

TerminalSession::TerminalSession(TerminalSession&& other) noexcept
    : keys_in_(other.keys_in_),
      out_(other.out_),
      description_(std::move(other.description_)),
      screen_(std::move(other.screen_)),
      keys_(std::move(other.keys_)),
      saved_(other.saved_),
      held_(std::exchange(other.held_, false)) {}

TerminalSession::~TerminalSession() { leave(); }

void TerminalSession::take_over(bool save) {
  if (keys_in_ >= 0 && (!save || ::tcgetattr(keys_in_, &saved_) == 0)) {
    termios keys = saved_;
    // One key at a time, not echoed; the terminal's interrupt and suspend characters still send
    // their signals, and output is processed as before.
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    keys.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    ::tcsetattr(keys_in_, TCSANOW, &keys);
  } else {
    keys_in_ = -1;
  }
  std::string start = screen_.enter;
  if (screen_.sync_begin.empty() && keys_in_ >= 0) start += kSyncQuery;
  (void)write_all(out_, start);
  held_ = true;
}

void TerminalSession::leave() {
  if (!held_) return;
  held_ = false;
  (void)write_all(out_, screen_.leave);
  if (keys_in_ >= 0) ::tcsetattr(keys_in_, TCSANOW, &saved_);
}

void TerminalSession::resume() {
  // Modes found while the view holds the terminal are not the ones to give back.
  take_over(!held_);
}

void TerminalSession::sync_reported() {
  screen_.sync_begin = kSyncBegin;
  screen_.sync_end = kSyncEnd;
}

ScreenSize TerminalSession::size() const {
  winsize ws{};
  ScreenSize s;
  if (::ioctl(out_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    s.columns = ws.ws_col;
    s.rows = ws.ws_row;
  }
  return s;
}

}  // namespace tessaro::cli

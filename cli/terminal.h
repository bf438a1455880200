// A live view's hold on its terminal: the alternate screen, keys one at a time without echo, the
// keypad's keys, a hidden cursor, and all of it given back as it was on every way out.
#pragma once

#include <termios.h>

#include <cstddef>
#include <expected>
#include <string>

#include "cli/terminfo.h"
#include "cli/watch_keys.h"

namespace tessaro::cli {

/// What the view writes to draw, from the terminal's description.
struct ScreenStrings {
  std::string enter;        // alternate screen, keypad keys on, cursor hidden
  std::string leave;        // attributes off, cursor shown, keypad keys off, normal screen
  std::string home;         // the cursor to the top left
  std::string clear_line;   // from the cursor to the end of its line
  std::string clear_below;  // from the cursor to the end of the screen
  std::string sync_begin;   // synchronized output: the terminal shows nothing of a frame until
  std::string sync_end;     // its end (both empty where it has none)
};

/// The terminal's size in cells.
struct ScreenSize {
  std::size_t columns = 80;
  std::size_t rows = 24;
};

/// The strings of a description; an error when the terminal cannot be drawn on (no way to the
/// top left, or to clear a line or the rest of the screen).
std::expected<ScreenStrings, std::string> screen_strings(const Terminfo& description);
/// The sequences of its keys, in keypad mode (which `enter` turns on).
KeySequences key_sequences(const Terminfo& description);

class TerminalSession {
 public:
  /// Takes over the terminal that `out` writes to (keys read from `in` when it is one): the
  /// description of TERM, the modes, the alternate screen. The error says why it cannot.
  static std::expected<TerminalSession, std::string> open(int in, int out);
  TerminalSession(TerminalSession&& other) noexcept;
  TerminalSession& operator=(TerminalSession&&) = delete;
  ~TerminalSession();

  /// Gives the terminal back as it was found; again only after resume().
  void leave();
  /// Takes it over again: after leave(), or after someone else may have changed its modes and
  /// screen meanwhile (a stop and a continue that the view did not see coming).
  void resume();
  /// Turns on synchronized output where the terminal reported it has it (DECRQM).
  void sync_reported();

  ScreenSize size() const;
  const ScreenStrings& screen() const { return screen_; }
  const KeySequences& keys() const { return keys_; }
  bool reads_keys() const { return keys_in_ >= 0; }
  int in() const { return keys_in_; }
  int out() const { return out_; }

 private:
  TerminalSession(int in, int out, Terminfo description, ScreenStrings screen, KeySequences keys);
  void take_over(bool save);

  int keys_in_;  // -1: the input is no terminal
  int out_;
  Terminfo description_;
  ScreenStrings screen_;
  KeySequences keys_;
  termios saved_{};
  bool held_ = false;
};

}  // namespace tessaro::cli

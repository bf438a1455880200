// The keys of a live view: the bytes a terminal sends turned into keys by the sequences its
// description gives them, and what each key does.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::cli {

enum class KeyKind {
  Text,  // a character (its UTF-8 bytes)
  Up,
  Down,
  PageUp,
  PageDown,
  Home,
  End,
  Enter,
  Escape,
  Backspace,
  SyncReport,  // the terminal's answer to whether it has synchronized output
  Other,       // a sequence no key of the view is bound to
};

struct Key {
  KeyKind kind = KeyKind::Other;
  std::string text{};  // Text: the character
  int value = 0;       // SyncReport: the mode's state (1 or 2: the terminal has it)
};

/// The sequences the terminal's keys send, from its description (empty: the terminal has none).
struct KeySequences {
  std::string up, down, page_up, page_down, home, end, enter, backspace;
};

/// Bytes from the terminal in, keys out. A sequence may arrive in pieces; a lone Escape is told
/// from the start of a sequence by the bytes that follow it, or by none following soon.
class KeyReader {
 public:
  explicit KeyReader(KeySequences sequences);

  /// The keys the bytes complete (with those read before).
  std::vector<Key> feed(std::string_view bytes);
  /// Whether the bytes so far begin a sequence that more bytes may complete.
  bool pending() const { return !buffer_.empty(); }
  /// No more bytes came: what the begun sequence stands for (a lone Escape is the Escape key).
  std::vector<Key> flush();

 private:
  // The key at the start of the buffer and its length; 0 when more bytes are needed.
  std::size_t next(Key& key, bool final) const;
  std::size_t escape_sequence(Key& key, bool final) const;

  std::vector<std::pair<std::string, KeyKind>> bound_;
  std::string buffer_;
};

/// What a key does in a live view.
enum class Action {
  Sort,        // by the key's figure (or reverse it when it is already the order)
  Reverse,     // r
  Filter,      // /: by user, domain or reseller
  Closeness,   // %: the share of a limit that counts as near it
  FaultsOnly,  // F
  Window,      // w: the next window length
  Pause,       // space
  Earlier,     // t: the window a minute back
  Later,       // T: a minute forward
  Up,
  Down,
  PageUp,
  PageDown,
  Top,
  Bottom,
  Open,  // Enter: the selected account's history
  Back,  // Escape
  Quit,  // q
  Help,  // ?
};

/// A sort key: the key's letter, the --order-by word it stands for and its name in the header.
struct SortKey {
  char letter;
  std::string_view order_by;
  std::string_view label;
};
inline constexpr std::array<SortKey, 9> kSortKeys{{
    {'c', "cpu", "CPU"},
    {'e', "ep", "EP"},
    {'v', "vmem", "VMem"},
    {'p', "pmem", "PMem"},
    {'n', "nproc", "Nproc"},
    {'i', "io", "IO"},
    {'o', "iops", "IOPS"},
    {'f', "any_faults", "faults"},
    {'m', "mysql_cpu", "MySQL"},
}};

/// The letters of the other actions, with their line in the help.
struct ActionKey {
  char letter;
  Action action;
  std::string_view help;
};
inline constexpr std::array<ActionKey, 10> kActionKeys{{
    {'r', Action::Reverse, "reverse the order"},
    {'/', Action::Filter, "only the accounts whose user, domain or reseller holds a text"},
    {'%', Action::Closeness, "the share of a limit from which a figure is marked as near it"},
    {'F', Action::FaultsOnly, "only the accounts with faults, or all again"},
    {'w', Action::Window, "the next window: 1m, 5m, 10m, 1h, 1d"},
    {' ', Action::Pause, "pause (the data stay as they are) or follow the collector again"},
    {'t', Action::Earlier, "the window a minute earlier"},
    {'T', Action::Later, "the window a minute later"},
    {'q', Action::Quit, "quit"},
    {'?', Action::Help, "these keys"},
}};

/// The action of a key, and the sort key it names.
struct KeyAction {
  Action action;
  const SortKey* sort = nullptr;
};
std::optional<KeyAction> action_of(const Key& key);

/// The sort key whose --order-by word is `order_by` (letter case ignored), if one has a key.
const SortKey* sort_key_named(std::string_view order_by);

}  // namespace tessaro::cli

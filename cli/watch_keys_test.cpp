// Tests of the live view's keys: bytes as terminals send them (whole, in pieces, mixed with
// reports and unknown sequences) decoded by the sequences of a description, and each key's action.
#include "cli/watch_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/columns.h"

namespace tessaro::cli {
namespace {

// The keypad sequences of xterm's description.
KeySequences xterm() { return {"\x1bOA", "\x1bOB", "\x1b[5~", "\x1b[6~", "\x1bOH", "\x1bOF", "\x1bOM", "\x7f"}; }

std::string names(const std::vector<Key>& keys) {
  std::string out;
  for (const Key& k : keys) {
    if (!out.empty()) out += ' ';
    switch (k.kind) {
      case KeyKind::Text: out += "'" + k.text + "'"; break;
      case KeyKind::Up: out += "Up"; break;
      case KeyKind::Down: out += "Down"; break;
      case KeyKind::PageUp: out += "PgUp"; break;
      case KeyKind::PageDown: out += "PgDn"; break;
      case KeyKind::Home: out += "Home"; break;
      case KeyKind::End: out += "End"; break;
      case KeyKind::Enter: out += "Enter"; break;
      case KeyKind::Escape: out += "Esc"; break;
      case KeyKind::Backspace: out += "BS"; break;
      case KeyKind::SyncReport: out += "Sync" + std::to_string(k.value); break;
      case KeyKind::Other: out += "?"; break;
    }
  }
  return out;
}

// Each piece is read separately; whatever is pending at the end is flushed (no more bytes came).
std::string decoded(const KeySequences& sequences, const std::vector<std::string>& pieces) {
  KeyReader reader(sequences);
  std::vector<Key> keys;
  for (const auto& p : pieces) {
    const auto more = reader.feed(p);
    keys.insert(keys.end(), more.begin(), more.end());
  }
  const auto rest = reader.flush();
  keys.insert(keys.end(), rest.begin(), rest.end());
  return names(keys);
}

TEST(KeyReader, DecodesWhatTheDescriptionSays) {
  const struct {
    std::vector<std::string> pieces;
    const char* keys;
  } cases[] = {
      {{"q"}, "'q'"},
      {{"\x1bOA\x1bOB"}, "Up Down"},
      {{"\x1b", "O", "A"}, "Up"},  // a sequence in pieces
      {{"\x1b[5~", "\x1b[6~\x1bOH\x1bOF"}, "PgUp PgDn Home End"},
      {{"\x1b"}, "Esc"},  // alone: Escape once no more bytes follow
      {{"\x1bx"}, "Esc 'x'"},
      {{"\r", "\x1bOM", "\x7f", "\b"}, "Enter Enter BS BS"},
      {{"ab\x1bOBc"}, "'a' 'b' Down 'c'"},
      {{"\xc3", "\xa9"}, "'\xc3\xa9'"},  // a character in pieces
      {{"\x1b[?2026;2$y", "\x1b[?2026;0$y"}, "Sync2 Sync0"},
      {{"\x1b[12;5H", "\x1b[A", "z"}, "? ? 'z'"},  // sequences no key of this terminal sends
      {{"\x1b["}, "?"},
      {{"\x03"}, "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(xterm(), c.pieces), c.keys) << c.keys;
}

TEST(KeyReader, KeysComeFromTheDescriptionNotFromAList) {
  // The Linux console sends ESC [ A for up; xterm in keypad mode ESC O A.
  const KeySequences linux_console{"\x1b[A", "\x1b[B", "\x1b[5~", "\x1b[6~", "\x1b[1~", "\x1b[4~", "", "\x7f"};
  EXPECT_EQ(decoded(linux_console, {"\x1b[A\x1b[1~"}), "Up Home");
  EXPECT_EQ(decoded(xterm(), {"\x1b[A\x1b[1~"}), "? ?");
  EXPECT_EQ(decoded(linux_console, {"\x1bOA"}), "?");
  EXPECT_TRUE(KeyReader(xterm()).feed("\x1bO").empty());
}

TEST(KeyActions, EveryLetterHasOneActionAndSortKeysAreOrderWords) {
  std::string letters;
  for (const SortKey& s : kSortKeys) {
    letters += s.letter;
    const auto a = action_of(Key{KeyKind::Text, std::string(1, s.letter)});
    ASSERT_TRUE(a.has_value()) << s.letter;
    EXPECT_EQ(a->action, Action::Sort);
    EXPECT_EQ(a->sort, &s);
    EXPECT_TRUE(parse_order(std::string(s.order_by), std::nullopt).has_value()) << s.order_by;
    EXPECT_EQ(sort_key_named(s.order_by), &s);
  }
  for (const ActionKey& k : kActionKeys) {
    EXPECT_EQ(letters.find(k.letter), std::string::npos) << k.letter;
    letters += k.letter;
    EXPECT_EQ(action_of(Key{KeyKind::Text, std::string(1, k.letter)})->action, k.action);
  }
  EXPECT_FALSE(action_of(Key{KeyKind::Text, "x"}).has_value());
  EXPECT_EQ(action_of(Key{KeyKind::Enter})->action, Action::Open);
  EXPECT_EQ(action_of(Key{KeyKind::Escape})->action, Action::Back);
  EXPECT_EQ(sort_key_named("CPU"), &kSortKeys[0]);
  EXPECT_EQ(sort_key_named("vmem_faults"), nullptr);
}

}  // namespace
}  // namespace tessaro::cli

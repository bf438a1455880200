// Key decoding: the description's sequences first (longest wins), then the control sequences a
// terminal may send unasked (read whole and set aside), then single characters.
#include "cli/watch_keys.h"

#include <algorithm>
#include <utility>

#include "core/text.h"

namespace tessaro::cli {
namespace {

constexpr char kEsc = '\x1b';

bool is_csi_parameter(char c) { return c >= 0x30 && c <= 0x3f; }
bool is_csi_intermediate(char c) { return c >= 0x20 && c <= 0x2f; }
bool is_csi_final(char c) { return c >= 0x40 && c <= 0x7e; }

// The bytes of the UTF-8 character that starts with `lead`, or 1 for a byte that starts none.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  if (lead >= 0xe0) return lead <= 0xef ? 3 : 1;
  if (lead >= 0xc2) return 2;
  return 1;
}

// "ESC [ ? 2026 ; N $ y": the terminal's report of the synchronized-output mode.
std::optional<int> sync_report(std::string_view s) {
  constexpr std::string_view kHead = "\x1b[?2026;";
  constexpr std::string_view kTail = "$y";
  if (!s.starts_with(kHead) || !s.ends_with(kTail) || s.size() != kHead.size() + 1 + kTail.size()) return std::nullopt;
  const char state = s[kHead.size()];
  if (state < '0' || state > '9') return std::nullopt;
  return state - '0';
}

}  // namespace

KeyReader::KeyReader(KeySequences s) {
  for (auto& [text, kind] :
       std::initializer_list<std::pair<std::string*, KeyKind>>{{&s.up, KeyKind::Up},
                                                               {&s.down, KeyKind::Down},
                                                               {&s.page_up, KeyKind::PageUp},
                                                               {&s.page_down, KeyKind::PageDown},
                                                               {&s.home, KeyKind::Home},
                                                               {&s.end, KeyKind::End},
                                                               {&s.enter, KeyKind::Enter},
                                                               {&s.backspace, KeyKind::Backspace}}) {
    if (!text->empty()) bound_.emplace_back(std::move(*text), kind);
  }
  // The longest first: a sequence that is the start of another never hides it.
  std::sort(bound_.begin(), bound_.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::size_t KeyReader::escape_sequence(Key& key, bool final) const {
  const std::string_view b = buffer_;
  if (b.size() == 1) {
    if (!final) return 0;
    key.kind = KeyKind::Escape;
    return 1;
  }
  if (b[1] == '[') {  // CSI: parameters, intermediates, a final byte
    std::size_t i = 2;
    while (i < b.size() && is_csi_parameter(b[i])) ++i;
    while (i < b.size() && is_csi_intermediate(b[i])) ++i;
    if (i == b.size()) {
      if (!final) return 0;
      key.kind = KeyKind::Other;
      return b.size();
    }
    key.kind = KeyKind::Other;
    if (!is_csi_final(b[i])) return i;  // not a sequence after all: dropped up to the odd byte
    if (const auto state = sync_report(b.substr(0, i + 1))) {
      key.kind = KeyKind::SyncReport;
      key.value = *state;
    }
    return i + 1;
  }
  if (b[1] == 'O') {  // SS3 and one byte
    if (b.size() < 3 && !final) return 0;
    key.kind = KeyKind::Other;
    return std::min<std::size_t>(3, b.size());
  }
  key.kind = KeyKind::Escape;  // Escape, then another key (as Alt and a key send)
  return 1;
}

std::size_t KeyReader::next(Key& key, bool final) const {
  const std::string_view b = buffer_;
  bool prefix_of_longer = false;
  for (const auto& [sequence, kind] : bound_) {
    if (b.starts_with(sequence)) {
      key.kind = kind;
      return sequence.size();
    }
    prefix_of_longer = prefix_of_longer || std::string_view(sequence).starts_with(b);
  }
  if (prefix_of_longer && !final) return 0;
  const auto lead = static_cast<unsigned char>(b[0]);
  if (lead == static_cast<unsigned char>(kEsc)) return escape_sequence(key, final);
  if (lead == '\r' || lead == '\n') {
    key.kind = KeyKind::Enter;
    return 1;
  }
  if (lead == 0x7f || lead == 0x08) {
    key.kind = KeyKind::Backspace;
    return 1;
  }
  if (lead < 0x20) {
    key.kind = KeyKind::Other;
    return 1;
  }
  const std::size_t n = utf8_length(lead);
  if (b.size() < n) return final ? b.size() : 0;
  key.kind = KeyKind::Text;
  key.text = core::utf8_lossy(b.substr(0, n));
  return n;
}

std::vector<Key> KeyReader::feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<Key> keys;
  while (!buffer_.empty()) {
    Key key;
    const std::size_t used = next(key, false);
    if (used == 0) break;
    buffer_.erase(0, used);
    keys.push_back(std::move(key));
  }
  return keys;
}

std::vector<Key> KeyReader::flush() {
  std::vector<Key> keys;
  while (!buffer_.empty()) {
    Key key;
    const std::size_t used = next(key, true);
    buffer_.erase(0, used);
    keys.push_back(std::move(key));
  }
  return keys;
}

std::optional<KeyAction> action_of(const Key& key) {
  switch (key.kind) {
    case KeyKind::Up: return KeyAction{Action::Up};
    case KeyKind::Down: return KeyAction{Action::Down};
    case KeyKind::PageUp: return KeyAction{Action::PageUp};
    case KeyKind::PageDown: return KeyAction{Action::PageDown};
    case KeyKind::Home: return KeyAction{Action::Top};
    case KeyKind::End: return KeyAction{Action::Bottom};
    case KeyKind::Enter: return KeyAction{Action::Open};
    case KeyKind::Escape: return KeyAction{Action::Back};
    case KeyKind::Text: break;
    default: return std::nullopt;
  }
  if (key.text.size() != 1) return std::nullopt;
  const char c = key.text[0];
  for (const SortKey& s : kSortKeys)
    if (s.letter == c) return KeyAction{Action::Sort, &s};
  for (const ActionKey& a : kActionKeys)
    if (a.letter == c) return KeyAction{a.action};
  return std::nullopt;
}

const SortKey* sort_key_named(std::string_view order_by) {
  const std::string lowered = core::to_lower(order_by);
  for (const SortKey& s : kSortKeys)
    if (s.order_by == lowered) return &s;
  return nullptr;
}

}  // namespace tessaro::cli

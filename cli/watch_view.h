// A live view's state and what its keys do to it: the settings its report is read with (order,
// filters, window, the account whose history it shows), where its window ends (following the
// collector, paused, or stepped back), the selection and the scrolling, and the header it shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/watch_frame.h"
#include "cli/watch_keys.h"

namespace tessaro::cli {

/// What a frame's report is read with, as the command line gave it and the keys change it.
struct ViewSettings {
  std::optional<std::string> order_by;
  bool reversed = false;
  std::optional<std::string> by_fault;
  std::uint32_t percentage = 90;
  std::int64_t window = 600;              // seconds
  std::string filter{};                   // only accounts whose user, domain or reseller holds it
  std::optional<std::int64_t> account{};  // the history of this account instead of the summary
  bool operator==(const ViewSettings&) const = default;
};

/// The window lengths `w` steps through.
inline constexpr std::int64_t kWindows[] = {60, 300, 600, 3600, 86400};
/// The window of an account's history opened from the summary.
inline constexpr std::int64_t kHistoryWindow = 3600;
/// Past this age of the newest sample the header warns that the collector may have stopped.
inline constexpr std::int64_t kStaleAge = 120;

/// What the view's loop does after a key.
enum class Next { Nothing, Redraw, Reread, Quit };

class LiveView {
 public:
  /// `summary`: the view shows accounts (Enter opens one's history); otherwise one account's.
  LiveView(ViewSettings settings, bool summary);

  /// The newest sampling instant the loop has seen.
  void newest(std::optional<std::int64_t> instant) { newest_ = instant; }
  /// Whether new minutes move the window (not paused, not stepped back).
  bool follows() const { return !paused_ && back_ == 0; }
  /// The window's end (exclusive): after the newest instant it shows, or `now` without data.
  std::int64_t window_end(std::int64_t now) const;

  Next key(const Key& key, std::size_t page_rows);
  /// A new table read with the settings; when `moved` (a new minute of the same settings) the
  /// accounts that changed rank are marked.
  void table(TableText text, bool moved);
  const TableText& table() const { return table_; }
  const ViewSettings& settings() const { return settings_; }

  /// The header, the help, the selection and the scrolling for a screen of `size`.
  FrameParts parts(std::int64_t now, ScreenSize size, bool color) const;

 private:
  Next navigate(Action action, std::size_t page_rows);
  Next edit(const Key& key);
  Next act(const KeyAction& action, std::size_t page_rows);
  void freeze();
  std::vector<std::string> header_items(std::int64_t now, bool color) const;
  void keep_selection_visible(std::size_t page_rows);

  ViewSettings settings_;
  std::optional<ViewSettings> summary_;  // the summary's settings while a history is open
  bool summary_view_;
  std::optional<std::int64_t> newest_;
  bool paused_ = false;
  std::int64_t back_ = 0;               // minutes the window is stepped back
  std::optional<std::int64_t> frozen_;  // the newest instant when it was paused or stepped
  enum class Input { None, Filter, Closeness } input_ = Input::None;
  std::string typed_;
  bool help_ = false;
  TableText table_;
  std::size_t selected_ = 0;
  std::optional<std::int64_t> selected_id_;
  std::size_t scroll_ = 0;
  std::vector<char> marks_;
};

}  // namespace tessaro::cli

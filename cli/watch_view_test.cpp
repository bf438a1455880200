// Tests of the live view's state: what each key does to the settings, the window's end while
// following, paused and stepped back, the selection across new minutes, and the header.
#include "cli/watch_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaro::cli {
namespace {

Key text(std::string s) { return Key{KeyKind::Text, std::move(s)}; }
Key kind(KeyKind k) { return Key{k}; }

TableText accounts(std::vector<std::int64_t> ids) {
  TableText t;
  for (const auto id : ids) t.text += std::to_string(id) + "\n";
  t.sections = {0, 0, t.text.size()};
  t.records = ids.size();
  t.ids = std::move(ids);
  t.index_lines();
  return t;
}

TEST(LiveView, KeysChangeWhatIsRead) {
  LiveView view(ViewSettings{}, true);
  EXPECT_EQ(view.key(text("v"), 10), Next::Reread);
  EXPECT_EQ(view.settings().order_by, "vmem");
  EXPECT_EQ(view.key(text("v"), 10), Next::Nothing) << "already the order";
  EXPECT_EQ(view.key(text("r"), 10), Next::Reread);
  EXPECT_TRUE(view.settings().reversed);
  EXPECT_EQ(view.key(text("c"), 10), Next::Reread);
  EXPECT_FALSE(view.settings().reversed) << "a new order starts from the highest";
  view.key(text("F"), 10);
  EXPECT_EQ(view.settings().by_fault, "any");
  view.key(text("F"), 10);
  EXPECT_EQ(view.settings().by_fault, std::nullopt);
  std::vector<std::int64_t> windows;
  for (int i = 0; i < 5; ++i) {
    view.key(text("w"), 10);
    windows.push_back(view.settings().window);
  }
  EXPECT_EQ(windows, (std::vector<std::int64_t>{3600, 86400, 60, 300, 600}));
  EXPECT_EQ(view.key(text("x"), 10), Next::Nothing);
  EXPECT_EQ(view.key(text("q"), 10), Next::Quit);
}

TEST(LiveView, TypedFilterAndCloseness) {
  LiveView view(ViewSettings{}, true);
  for (const Key& k : {text("/"), text("a"), text("b"), kind(KeyKind::Backspace), text("\xc3\xa9")}) view.key(k, 10);
  EXPECT_NE(view.parts(0, {80, 24}, false).header[0].find("holds: a\xc3\xa9_"), std::string::npos);
  EXPECT_EQ(view.key(kind(KeyKind::Enter), 10), Next::Reread);
  EXPECT_EQ(view.settings().filter, "a\xc3\xa9");
  for (const Key& k : {text("/"), text("z"), kind(KeyKind::Escape)}) view.key(k, 10);
  EXPECT_EQ(view.settings().filter, "a\xc3\xa9") << "Escape keeps the filter it had";
  for (const Key& k : {text("%"), text("7"), text("x"), text("5")}) view.key(k, 10);
  EXPECT_EQ(view.key(kind(KeyKind::Enter), 10), Next::Reread);
  EXPECT_EQ(view.settings().percentage, 75u);
  for (const Key& k : {text("%"), text("1"), text("0"), text("1")}) view.key(k, 10);
  EXPECT_EQ(view.key(kind(KeyKind::Enter), 10), Next::Redraw);
  EXPECT_EQ(view.settings().percentage, 75u) << "past 100 is no share";
}

TEST(LiveView, TheWindowFollowsPausesAndSteps) {
  LiveView view(ViewSettings{}, true);
  EXPECT_EQ(view.window_end(5000), 5000) << "no data yet: up to now";
  view.newest(1000);
  EXPECT_EQ(view.window_end(5000), 1001);
  view.key(text(" "), 10);
  view.newest(1060);
  EXPECT_FALSE(view.follows());
  EXPECT_EQ(view.window_end(5000), 1001) << "paused";
  EXPECT_EQ(view.parts(5000, {200, 24}, false).header.size(), 1u);
  EXPECT_NE(view.parts(5000, {200, 24}, false).header[0].find("PAUSED"), std::string::npos);
  view.key(text(" "), 10);
  EXPECT_EQ(view.window_end(5000), 1061);
  view.key(text("t"), 10);
  view.key(text("t"), 10);
  view.newest(1120);
  EXPECT_EQ(view.window_end(5000), 1061 - 120) << "two minutes back from the minute it showed";
  view.key(text("T"), 10);
  EXPECT_EQ(view.window_end(5000), 1061 - 60);
  view.key(text("T"), 10);
  EXPECT_TRUE(view.follows());
  EXPECT_EQ(view.window_end(5000), 1121);
  EXPECT_EQ(view.key(text("T"), 10), Next::Nothing) << "never past the newest minute";
}

TEST(LiveView, SelectionFollowsItsAccountAndRanksAreMarked) {
  LiveView view(ViewSettings{}, true);
  view.table(accounts({1, 2, 3, 4}), false);
  view.key(kind(KeyKind::Down), 2);
  view.key(kind(KeyKind::Down), 2);
  FrameParts p = view.parts(0, {80, 3}, false);
  EXPECT_EQ(p.selected, 2u);
  EXPECT_EQ(p.scroll, 1u) << "scrolled to keep the selection on the screen";
  view.table(accounts({3, 1, 4, 2}), true);
  p = view.parts(0, {80, 24}, false);
  EXPECT_EQ(p.selected, 0u) << "account 3 moved to the top, the selection with it";
  EXPECT_EQ(std::string(p.marks.begin(), p.marks.end()), "^v^v");
  view.table(accounts({3, 1, 4, 2}), false);
  p = view.parts(0, {80, 24}, false);
  EXPECT_EQ(std::string(p.marks.begin(), p.marks.end()), "    ") << "marks only for a new minute";
  view.key(kind(KeyKind::End), 10);
  EXPECT_EQ(view.key(kind(KeyKind::Enter), 10), Next::Reread);
  EXPECT_EQ(view.settings().account, 2);
  EXPECT_EQ(view.settings().window, kHistoryWindow);
  EXPECT_EQ(view.key(kind(KeyKind::Enter), 10), Next::Nothing) << "a history opens nothing";
  EXPECT_EQ(view.key(kind(KeyKind::Escape), 10), Next::Reread);
  EXPECT_EQ(view.settings(), ViewSettings{});
  LiveView own(ViewSettings{}, false);
  own.table(accounts({}), false);
  EXPECT_EQ(own.key(kind(KeyKind::Enter), 10), Next::Nothing);
}

TEST(LiveView, HelpAndHeader) {
  LiveView view(ViewSettings{.order_by = "iops", .by_fault = "cpu"}, true);
  view.newest(1000);
  EXPECT_EQ(view.key(text("?"), 10), Next::Redraw);
  EXPECT_FALSE(view.parts(1010, {80, 24}, false).help.empty());
  EXPECT_EQ(view.key(text("c"), 10), Next::Redraw) << "a key closes the help and does nothing else";
  EXPECT_EQ(view.settings().order_by, "iops");
  const auto header = [&](std::int64_t now, bool color) {
    std::string all;
    for (const auto& line : view.parts(now, {200, 24}, color).header) all += line + "\n";
    return all;
  };
  EXPECT_EQ(
      header(1014, false),
      "data 14 s old  |  sorted by IOPS  |  only with faults (cpu)  |  near a limit from 90%  |  ? keys, q quits\n");
  EXPECT_NE(header(1000 + 180, false).find("data 3 min old - is the collector running?"), std::string::npos);
  EXPECT_NE(header(1000 + 180, true).find("\x1b[1;31mdata 3 min old"), std::string::npos);
  EXPECT_EQ(header(1014, true).find('\x1b'), std::string::npos) << "a fresh minute needs no colour";
  for (const auto& line : view.parts(1014, {40, 24}, false).header) EXPECT_LE(line.size(), 40u) << line;
  EXPECT_EQ(view.parts(1014, {40, 24}, false).header.size(), 4u) << "folded at the separators";
}

}  // namespace
}  // namespace tessaro::cli

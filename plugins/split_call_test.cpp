// Tests of how a helper's argument list is cut to fit the system's argument-size limit.
#include "plugins/split_call.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace tessaro::plugins {
namespace {

constexpr std::size_t kPtr = sizeof(char*);

std::vector<std::vector<std::string>> runs_of(std::string_view path, const std::vector<std::string>& fixed,
                                              const std::vector<std::string>& items, std::size_t room) {
  std::vector<std::vector<std::string>> out;
  for (const auto run : split_arguments(path, fixed, items, room)) out.emplace_back(run.begin(), run.end());
  return out;
}

TEST(SplitArguments, OneRunWhenEverythingFitsAndCutsInOrderWhenNot) {
  const std::vector<std::string> fixed{"user-info-sys"};  // 13 bytes
  const std::vector<std::string> ids{"1", "22", "333", "4444", "55555"};
  // Path "/h": its copy as the file to run (3) and as the first argument (3 + pointer).
  const std::size_t base = 3 + (3 + kPtr) + (14 + kPtr);
  std::size_t all = base;
  for (const auto& id : ids) all += id.size() + 1 + kPtr;
  const std::vector<std::vector<std::string>> whole{ids};
  EXPECT_EQ(runs_of("/h", fixed, ids, all), whole);  // exactly at the limit: still one call
  EXPECT_EQ(runs_of("/h", fixed, ids, all * 10), whole);
  // One byte short: the last id moves to a second call.
  EXPECT_EQ(runs_of("/h", fixed, ids, all - 1),
            (std::vector<std::vector<std::string>>{{"1", "22", "333", "4444"}, {"55555"}}));
  // Room for two short ids at a time: every run fits, the order is kept, nothing is lost.
  const std::size_t two = base + 2 * (3 + 1 + kPtr);
  EXPECT_EQ(runs_of("/h", fixed, ids, two),
            (std::vector<std::vector<std::string>>{{"1", "22"}, {"333"}, {"4444"}, {"55555"}}));
  // An item too large for any call still gets one call of its own.
  EXPECT_EQ(runs_of("/h", fixed, {"1", std::string(500, 'x'), "2"}, base + 2 * (2 + kPtr)),
            (std::vector<std::vector<std::string>>{{"1"}, {std::string(500, 'x')}, {"2"}}));
  EXPECT_TRUE(runs_of("/h", fixed, {}, all).empty());
}

TEST(SplitArguments, RoomIsTheLimitLessEnvironmentAndMargin) {
  const char* env[] = {"PATH=/bin", "LANG=C.UTF-8", nullptr};  // 10 and 13 bytes with their NULs
  const long arg_max = 131072;
  const std::size_t expected = 131072 - 131072 / 8 - 2 * kPtr - (10 + kPtr) - (13 + kPtr);
  EXPECT_EQ(argument_room(arg_max, env), expected);
  const char* none[] = {nullptr};
  EXPECT_EQ(argument_room(arg_max, none), 131072 - 131072 / 8 - 2 * kPtr);
  // A limit above what the kernel allows counts as the kernel's cap.
  EXPECT_EQ(argument_room(1L << 30, none), argument_room(6L * 1024 * 1024, none));
  // An environment that fills the limit leaves no room; an unknown limit gives none either.
  const std::string huge(140000, 'x');
  const char* full[] = {huge.c_str(), nullptr};
  EXPECT_EQ(argument_room(arg_max, full), 0u);
  EXPECT_EQ(argument_room(-1, none), 0u);
  // This process: the system's own figure, less this environment.
  EXPECT_GT(argument_room(), 0u);
  EXPECT_LT(argument_room(), static_cast<std::size_t>(::sysconf(_SC_ARG_MAX)));
}

}  // namespace
}  // namespace tessaro::plugins

// One helper question over as many program starts as the system's argument-size limit needs.
#include "plugins/split_call.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "plugins/helper_runner.h"

extern char** environ;

namespace tessaro::plugins {
namespace {

// The kernel caps the room for arguments and environment at 3/4 of its 8 MiB stack default
// whatever the stack limit says; sysconf does not know that cap.
constexpr std::size_t kKernelCap = 6 * 1024 * 1024;
// A helper script's interpreter adds its own path and the script's; the script may pass its
// arguments on with a few more words or variables. An eighth of the limit leaves room for that.
constexpr std::size_t kMarginDivisor = 8;

std::size_t cost(std::string_view s) { return s.size() + 1 + sizeof(char*); }

}  // namespace

std::size_t argument_room(long arg_max, const char* const* environment) {
  if (arg_max <= 0) return 0;
  const std::size_t limit = std::min(static_cast<std::size_t>(arg_max), kKernelCap);
  std::size_t used = limit / kMarginDivisor + 2 * sizeof(char*);  // and the two list ends
  for (const char* const* e = environment; e != nullptr && *e != nullptr; ++e) used += cost(*e);
  return used >= limit ? 0 : limit - used;
}

std::size_t argument_room() { return argument_room(::sysconf(_SC_ARG_MAX), environ); }

std::vector<std::span<const std::string>> split_arguments(std::string_view path, std::span<const std::string> fixed,
                                                          std::span<const std::string> items, std::size_t room) {
  // The path is copied twice: as the file to run and as the program's first argument.
  std::size_t base = path.size() + 1 + cost(path);
  for (const auto& f : fixed) base += cost(f);
  std::vector<std::span<const std::string>> runs;
  std::size_t start = 0;
  std::size_t used = base;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t c = cost(items[i]);
    if (i > start && used + c > room) {
      runs.push_back(items.subspan(start, i - start));
      start = i;
      used = base;
    }
    used += c;
  }
  if (start < items.size()) runs.push_back(items.subspan(start));
  return runs;
}

std::expected<void, std::string> call_in_parts(const std::string& path, const std::vector<std::string>& fixed,
                                               std::span<const std::string> items, std::uint64_t timeout_secs,
                                               const AnswerSink& on_answer, std::size_t room) {
  for (const auto run : split_arguments(path, fixed, items, room)) {
    std::vector<std::string> args;
    args.reserve(fixed.size() + run.size());
    args.insert(args.end(), fixed.begin(), fixed.end());
    args.insert(args.end(), run.begin(), run.end());
    auto text = run_helper_text(path, args, timeout_secs);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto ok = on_answer(*text); !ok) return ok;
  }
  return {};
}

}  // namespace tessaro::plugins

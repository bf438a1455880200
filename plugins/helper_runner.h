// Runs one helper program with a time limit and capped output, and always reaps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/process_runner.h"

namespace tessaro::plugins {

using HelperOutput = core::ProcessOutput;

/// How much of a helper's output is kept. An answer larger than `out` fails the call: the largest
/// real answer (account information for 200 000 accounts) is tens of megabytes, and a runaway
/// helper must not take the memory of the host. Standard error past `err` is read and dropped:
/// only its start (500 bytes after trimming) is ever quoted.
struct HelperCaps {
  std::size_t out = std::size_t{256} << 20;
  std::size_t err = std::size_t{8} << 20;
};

std::expected<HelperOutput, std::string> run_helper(const std::string& path, const std::vector<std::string>& args,
                                                    std::uint64_t timeout_secs, HelperCaps caps = {});
std::expected<std::string, std::string> run_helper_text(const std::string& path, const std::vector<std::string>& args,
                                                        std::uint64_t timeout_secs, HelperCaps caps = {});

}  // namespace tessaro::plugins

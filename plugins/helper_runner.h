// Runs one helper program with a time limit, draining both output pipes, and always reaps it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tessaro::plugins {

struct HelperOutput {
  std::string out;
  std::string err;
  int status = 0;  // raw wait status
};

std::expected<HelperOutput, std::string> run_helper(const std::string& path, const std::vector<std::string>& args,
                                                    std::uint64_t timeout_secs);
std::expected<std::string, std::string> run_helper_text(const std::string& path,
                                                        const std::vector<std::string>& args,
                                                        std::uint64_t timeout_secs);

}  // namespace tessaro::plugins

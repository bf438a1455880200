// Writing the program's texts to the standard streams, and the exit status of a failed write.
#pragma once

#include <expected>
#include <string_view>

namespace tessaro::cli {

/// Writes all of text to fd, followed by one line feed when line_feed is set, in as few calls as
/// the descriptor allows. The error is the errno of the write that failed. A reader that went
/// away ends the process through SIGPIPE before this returns.
std::expected<void, int> write_all(int fd, std::string_view text, bool line_feed = false);

/// `status` when the output was written in full; otherwise writes "tessaro-statistics: write
/// error: <reason>" and a line feed to standard error and gives kExitWriteFailed (1, as coreutils
/// use).
int status_after_write(const std::expected<void, int>& written, int status);

}  // namespace tessaro::cli

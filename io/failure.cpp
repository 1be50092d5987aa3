// Printing failures, and standard output that can fail.
#include "io/failure.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "io/process_cleanup.hpp"

namespace nimparts {

int report(const char* tool, const Failure& failure) {
    if (failure.message.empty()) return failure.status;
    if (failure.kind == FailureKind::usage_line) {
        std::fprintf(stderr, "%s\n", failure.message.c_str());
    } else {
        std::fprintf(stderr, "%s: %s\n", tool, failure.message.c_str());
    }
    return failure.status;
}

Step print_to_standard_output(const std::string& text) {
    // A descriptor closed at the start can be given to the next file opened, so a write could land
    // there and appear to succeed.
    if (closed_at_start(STDOUT_FILENO)) return cannot_write("standard output", std::strerror(EBADF));
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Buffered text may fail only when flushed, and ferror keeps an error from an earlier write,
    // so fwrite's own count is not needed.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return cannot_write("standard output", std::strerror(errno));
    return std::nullopt;
}

}  // namespace nimparts

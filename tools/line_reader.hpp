// Reading a file or a pipe line by line in chunks, never all at once, for the
// exact files and tables that run to gigabytes at N = 2^22.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "io/manifest.hpp"

namespace nimparts::combine {

// A regular file read in chunks, line by line, never all at once.
class LineReader {
public:
    // Lines longer than longest are cut there (too_long() says so), so that a
    // damaged table cannot make one line fill the memory.
    LineReader(int fd, std::size_t longest) : fd_(fd), longest_(longest) {}
    ~LineReader() { ::close(fd_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    // The next line without its newline; false at the end. error(): a read failed.
    bool next(std::string& line, ContentDigest& digest) {
        line.clear();
        too_long_ = false;
        for (;;) {
            if (line.size() > longest_) {
                too_long_ = true;
                line.resize(longest_);
            }
            if (at_ == size_) {
                const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    // Sticky: the caller asks once it has read every line.
                    failed_ = failed_ || got < 0;
                    ended_without_newline_ = ended_without_newline_ || !line.empty();
                    return !line.empty();
                }
                digest.update(buffer_, static_cast<std::size_t>(got));
                at_ = 0;
                size_ = static_cast<std::size_t>(got);
            }
            const char* start = buffer_ + at_;
            const void* newline = std::memchr(start, '\n', size_ - at_);
            if (newline == nullptr) {
                line.append(start, size_ - at_);
                at_ = size_;
                continue;
            }
            const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - start);
            line.append(start, length);
            at_ += length + 1;
            return true;
        }
    }
    bool failed() const { return failed_; }
    bool ended_without_newline() const { return ended_without_newline_; }
    bool too_long() const { return too_long_; }

private:
    int fd_;
    std::size_t longest_;
    bool too_long_ = false;
    char buffer_[1 << 16];
    std::size_t at_ = 0, size_ = 0;
    bool failed_ = false, ended_without_newline_ = false;
};

}  // namespace nimparts::combine

// Writing the result file so that it is never lost or left half-written.
//
// A regular OUT (or a new one) is written to a temporary file in the same folder,
// synced and renamed over OUT only when every byte made it, so a crash, a kill or
// a full disk leaves the old OUT as it was. Anything else (a terminal, a pipe,
// /dev/stdout) is written directly. SIGINT, SIGTERM and SIGHUP remove the
// temporary file before the process dies of the signal as usual.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace nimparts {

struct OutputTarget {
    std::string path;      // the file finally written (a symbolic link resolved)
    bool replace = false;  // through a temporary file and a rename
    mode_t mode = 0644;    // permissions the replacement gets
};

// Checks, without touching OUT, that it can be written: the result is the target
// or the reason it cannot be.
std::variant<OutputTarget, std::string> prepare_output(const std::string& out);

// Removes an unfinished temporary file when the process is told to stop.
void install_output_cleanup();

// Writes text to path through prepare_output and OutputFile: nullopt on success,
// else the reason.
std::optional<std::string> write_file_safely(const std::string& path, const std::string& text);

class OutputFile {
public:
    explicit OutputFile(OutputTarget target);
    ~OutputFile();  // an unfinished temporary file is removed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // nullopt on success, else the reason. The first failure sticks: later
    // writes do nothing and finish reports it.
    std::optional<std::string> open();
    void write(const char* data, std::size_t size);
    const std::optional<std::string>& error() const { return error_; }
    // Flushes, syncs, closes and (for a replacement) renames over the target.
    std::optional<std::string> finish();

private:
    void flush_buffer();
    void fail(int error_number);
    void discard();

    OutputTarget target_;
    std::string temporary_path_;
    int fd_ = -1;
    std::string buffer_;
    std::optional<std::string> error_;
};

}  // namespace nimparts

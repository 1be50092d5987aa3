// Where a result or a checkpoint goes: a path followed through its symbolic
// links to the file it ends at, a descriptor's own name (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N) taken as that descriptor, whether two paths name one file,
// the hidden names beside a file (its temporary files and its lock), and reading
// a whole regular file without ever blocking on a FIFO.
#pragma once

#include "io/failure.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nimparts {

struct OutputTarget {
    std::string path;      // the file finally written (symbolic links followed)
    bool replace = false;  // through a temporary file and a rename
    int descriptor = -1;   // >= 0: the path names this open descriptor
    mode_t mode = 0644;    // permissions the replacement gets
};

// The descriptor a path names by itself (/dev/stdin, /dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N, /proc/<this process>/fd/N), or nullopt.
std::optional<int> descriptor_named_by(const std::string& path);

// Checks, without touching OUT, that it can be written: the result is the target
// or the reason it cannot be (for the caller to name the file and the status).
Result<OutputTarget> prepare_output(const std::string& out);

// True when two paths would write the same file (after following symbolic links;
// a path that does not exist yet is the name in its folder).
bool same_file(const std::string& a, const std::string& b);

// A hidden name beside target ending in suffix, short enough for the file
// system even when target's own name is near the limit.
std::string sibling_path(const std::string& target, std::string_view suffix);

// The mkstemp pattern of a temporary file beside target.
std::string temporary_pattern(const std::string& target);

// The name of the lock file for a target (for the checks that no two of a run's
// files alias).
std::string lock_path_for(const std::string& target_path);

// A whole regular file's bytes, or why they could not be read ("not a regular
// file" for a pipe or a device, which are never read; of kind missing_file
// where it does not exist).
Result<std::string> read_regular_file(const std::string& path);

// The folder a path is in ("." for a bare name).
std::string folder_of(const std::string& path);

// strerror's text for an error number.
std::string reason(int error_number);

}  // namespace nimparts

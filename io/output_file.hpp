// Writing the result file so that it is never lost or left half-written.
//
// A regular OUT (or a new one) is written to a temporary file in the same folder,
// synced and renamed over OUT only when every byte made it, so a crash, a kill or
// a full disk leaves the old OUT as it was. Files that belong together (OUT and
// its manifest) are both written and synced before either is renamed. A path that
// names one of the process's descriptors (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N) is written at that descriptor's position, never resolved and
// renamed over; anything else that is not a regular file (a pipe, a terminal) is
// written directly. SIGINT, SIGTERM and SIGHUP remove every unfinished temporary
// file (and a run's lock) before the process dies of the signal as usual.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "io/output_paths.hpp"

namespace nimparts {

// Writes text to path through prepare_output and OutputFile: nothing on
// success, else the reason (for the caller to name the file and the status).
Step write_file_safely(const std::string& path, const std::string& text);

class OutputFile {
public:
    explicit OutputFile(OutputTarget target);
    ~OutputFile();  // an unfinished temporary file is removed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Nothing on success, else the reason (the caller names the file and the
    // status). The first failure sticks: later writes do nothing and finish
    // reports it.
    Step open();
    void write(const char* data, std::size_t size);
    const Step& error() const { return error_; }
    const OutputTarget& target() const { return target_; }
    // Flushes, syncs, closes and (for a replacement) renames over the target.
    Step finish();

    // finish in two steps, for files that are replaced together: seal flushes,
    // syncs and closes; commit renames (signals blocked by the caller).
    Step seal();
    Step commit();

private:
    void flush_buffer();
    void fail(int error_number);
    void discard();

    OutputTarget target_;
    std::string temporary_path_;
    int cleanup_slot_ = -1;
    int fd_ = -1;
    bool sealed_ = false;
    std::string buffer_;
    Step error_;
};

// Seals every file, then renames them all with the cleanup signals blocked, so
// that a failure or a signal before the renames leaves every old file in place.
// Nothing on success, else that the file that failed cannot be written, by its
// name in `names` (one for each file, as messages show it).
// committed: called once every rename has succeeded, still inside the step that
// holds off the cleanup signals (a stop then must not undo the success).
Step finish_together(const std::vector<OutputFile*>& files, const std::vector<std::string>& names,
                     const std::function<void()>& committed = {});

}  // namespace nimparts

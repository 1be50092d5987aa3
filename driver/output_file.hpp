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

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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
// or the reason it cannot be.
std::variant<OutputTarget, std::string> prepare_output(const std::string& out);

// Makes the process safe to run before anything else: descriptors 0, 1 and 2
// that are closed are opened on /dev/null (so that no file of ours takes their
// number), SIGPIPE is ignored (a closed pipe is a write error, reported), and the
// cleanup of unfinished files on SIGINT, SIGTERM and SIGHUP is installed.
void prepare_process();
// True for 0, 1 or 2 when prepare_process found it closed: writing there is an
// error to report, not output for /dev/null.
bool closed_at_start(int descriptor);

// Removes unfinished temporary files when the process is told to stop.
void install_output_cleanup();

// True when two paths would write the same file (after following symbolic links;
// a path that does not exist yet is the name in its folder).
bool same_file(const std::string& a, const std::string& b);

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
    const OutputTarget& target() const { return target_; }
    // Flushes, syncs, closes and (for a replacement) renames over the target.
    std::optional<std::string> finish();

    // finish in two steps, for files that are replaced together: seal flushes,
    // syncs and closes; commit renames (signals blocked by the caller).
    std::optional<std::string> seal();
    std::optional<std::string> commit();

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
    std::optional<std::string> error_;
};

// Seals every file, then renames them all with the cleanup signals blocked, so
// that a failure or a signal before the renames leaves every old file in place.
// nullopt on success, else the index of the file that failed and why.
struct FinishFailure {
    std::size_t index = 0;
    std::string reason;
};
std::optional<FinishFailure> finish_together(const std::vector<OutputFile*>& files);

// An advisory lock on a result file for the duration of a run, so that two runs
// never write the same OUT (and its manifest) at once. It lives in a hidden file
// beside the target that holds the owner's process id and is removed on release.
class OutputLock {
public:
    OutputLock() = default;
    ~OutputLock();
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;

    // nullopt once held; else the message: another process holds it (or a link or
    // something other than a file stands in the lock's place: busy), or the lock
    // file cannot be made. `what` names the file for the advice ("OUT").
    std::optional<std::string> acquire(const OutputTarget& target, bool& busy, const std::string& what = "OUT");
    void release();

private:
    std::string path_;
    int fd_ = -1;
    int cleanup_slot_ = -1;
};

// The name of the lock file for a target (for the checks that no two of a run's
// files alias).
std::string lock_path_for(const std::string& target_path);

// Reads a whole regular file: nullopt on success, else the reason ("not a
// regular file" for a pipe or a device, which are never read).
std::optional<std::string> read_regular_file(const std::string& path, std::string& bytes, bool& missing);

}  // namespace nimparts

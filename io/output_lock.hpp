// The lock that keeps two runs off one OUT or one checkpoint.
#pragma once

#include <optional>
#include <string>

#include "io/failure.hpp"
#include "io/output_paths.hpp"

namespace nimparts {

// An advisory lock on a result file for the duration of a run, so that two runs
// never write the same OUT (and its manifest) at once. It lives in a hidden file
// beside the target that holds the owner's process id and is removed on release.
class OutputLock {
public:
    OutputLock() = default;
    ~OutputLock();
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;

    // Nothing once held. Else why not: another process holds it, or a link or
    // something other than a file stands in its place (of kind lock_held: for the
    // caller to refuse), or the lock file cannot be made (for the caller to report
    // as unwritable); the caller names the file and decides the status. `what`
    // names the file for the advice ("OUT").
    Step acquire(const OutputTarget& target, const std::string& what = "OUT");
    void release();

private:
    std::string path_;
    int fd_ = -1;
    int cleanup_slot_ = -1;
};

}  // namespace nimparts

// The status line of a long run on a terminal: done and left, redrawn in place at
// most once a second, erased before the summary line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace nimparts {

class ProgressLine {
public:
    // total: the run's representations (over all of an exact run's primes);
    // already: those finished before this sweep began (by a checkpoint, or by
    // this process for earlier primes); computed: those of them this process
    // computed since `start`, from which, with this sweep's, the time left follows.
    ProgressLine(bool enabled, std::int64_t total, std::int64_t already, std::string engine,
                 std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now(),
                 std::int64_t computed = 0);
    bool enabled() const { return enabled_; }
    // done: representations finished by this process.
    void update(std::int64_t done);
    void erase();

private:
    bool enabled_;
    std::int64_t total_, already_, computed_;
    std::string engine_;
    std::chrono::steady_clock::time_point start_, last_draw_;
    bool drawn_ = false;
};

// --time-limit: whether a run `elapsed` seconds in must stop now, early enough
// that the items in flight and the save after them still fit in `limit`: twice
// the longest item and save seen so far (other threads' items may have begun
// just before the round closed), at least a second.
bool time_limit_due(double elapsed, double limit, double longest_save, double longest_item);

// "1:02:03", "4:05", or "3d 01:02:03".
std::string duration_text(double seconds);

}  // namespace nimparts

// The status line of a long run on a terminal: done and left, redrawn in place at
// most once a second, erased before the summary line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace nimparts {

class ProgressLine {
public:
    // total: the run's representations; already: those a checkpoint brought.
    ProgressLine(bool enabled, std::int64_t total, std::int64_t already, std::string engine);
    bool enabled() const { return enabled_; }
    // done: representations finished by this process.
    void update(std::int64_t done);
    void erase();

private:
    bool enabled_;
    std::int64_t total_, already_;
    std::string engine_;
    std::chrono::steady_clock::time_point start_, last_draw_;
    bool drawn_ = false;
};

// "1:02:03", "4:05", or "3d 01:02:03".
std::string duration_text(double seconds);

}  // namespace nimparts

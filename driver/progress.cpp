// Drawing the status line.
#include "driver/progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace nimparts {

// Draws and clears a one-line progress display on standard error, and supplies the time arithmetic
// around it. update turns the caller's count into a percentage and an estimate of the time left,
// formats both times through duration_text, and records the draw in drawn_ and last_draw_. erase
// relies on drawn_ to know whether there is a line to clear. time_limit_due stands apart and
// shares no state with the class.
ProgressLine::ProgressLine(bool enabled, std::int64_t total, std::int64_t already, std::string engine,
                           std::chrono::steady_clock::time_point start, std::int64_t computed)
    : enabled_(enabled), total_(total), already_(already), computed_(computed), engine_(std::move(engine)),
      start_(start) {}

bool time_limit_due(double elapsed, double limit, double longest_save, double longest_item) {
    // The largest of the three counts, not their sum: with a longest save of 3 s and a longest
    // item of 20 s the reserve is 40 s, so a limit of 600 is due from 560 on.
    const double reserve = std::max({1.0, 2 * longest_save, 2 * longest_item});
    return elapsed + reserve >= limit;
}

std::string duration_text(double seconds) {
    // Rounded before it is split, so 59.6 gives "1:00" and not "0:60"; a negative estimate becomes
    // "0:00".
    const auto whole = static_cast<long long>(std::llround(std::max(0.0, seconds)));
    const long long days = whole / 86400, hours = whole / 3600 % 24, minutes = whole / 60 % 60, rest = whole % 60;
    char text[48];
    if (days > 0) {
        std::snprintf(text, sizeof text, "%lldd %02lld:%02lld:%02lld", days, hours, minutes, rest);
    } else if (hours > 0) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, rest);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", minutes, rest);
    }
    return text;
}

void ProgressLine::update(std::int64_t done) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // The end is always drawn, so that the last value shown is the whole count.
    const bool end = already_ + done >= total_;
    // last_draw_ means nothing until a first draw, hence the test of drawn_.
    if (drawn_ && now - last_draw_ < std::chrono::seconds(1) && !end) return;
    last_draw_ = now;
    drawn_ = true;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const std::int64_t finished = already_ + done;
    const double percent = total_ > 0 ? 100.0 * static_cast<double>(finished) / static_cast<double>(total_) : 100.0;
    std::string left = "?";
    const std::int64_t computed = computed_ + done;
    // Work restored from a checkpoint took none of the elapsed time, so the rate leaves it out:
    // 100 s for 50 computed, with 400 left, gives 800 s, "13:20".
    if (computed > 0) left = duration_text(elapsed / static_cast<double>(computed) * static_cast<double>(total_ - finished));
    char line[256];
    // The closing escape clears what a longer previous line left behind. snprintf returns the
    // untruncated length, so the write below caps it.
    const int size = std::snprintf(line, sizeof line, "\r%5.1f%%  %lld/%lld representations  elapsed %s  left %s  engine %s\033[K",
                                   percent, static_cast<long long>(finished), static_cast<long long>(total_),
                                   duration_text(elapsed).c_str(), left.c_str(), engine_.c_str());
    // One write per redraw, so that the line never shows half-drawn.
    if (size > 0) (void)!write(STDERR_FILENO, line, static_cast<std::size_t>(std::min<int>(size, sizeof line - 1)));
}

void ProgressLine::erase() {
    if (!enabled_ || !drawn_) return;
    constexpr char clear[] = "\r\033[K";
    (void)!write(STDERR_FILENO, clear, sizeof clear - 1);
    // Lets the next update draw at once, and makes a second erase do nothing.
    drawn_ = false;
}

}  // namespace nimparts

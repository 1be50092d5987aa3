// The command line's forms read as documented, as a table of cases: what the
// parser makes of each, against the value worked out by hand.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "driver/command_line.hpp"
#include "driver/progress.hpp"

namespace {

std::optional<double> time_limit_of(const std::string& text) {
    const std::vector<std::string> words = {"nimparts", "--checkpoint", "ck", "--time-limit", text, "10", "101", "out"};
    std::vector<const char*> argv;
    for (const auto& word : words) argv.push_back(word.c_str());
    const auto parsed = nimparts::parse_command_line(static_cast<int>(argv.size()), argv.data());
    const auto* line = std::get_if<nimparts::CommandLine>(&parsed);
    return line == nullptr ? std::nullopt : line->time_limit;
}

// Slurm's forms of --time: MM, MM:SS, HH:MM:SS, D-HH, D-HH:MM, D-HH:MM:SS; a
// scheduler that requeues on 75 relies on every one meaning what squeue means.
TEST(CommandLine, TimeLimitFormsAreSlurms) {
    struct Case {
        const char* text;
        std::optional<double> seconds;  // nullopt: refused
    };
    for (const Case& c : std::vector<Case>{
             {"7", 7 * 60},
             {"0:01", 1},
             {"7:05", 7 * 60 + 5},
             {"90:00", 90 * 60},
             {"3:07:05", 3 * 3600 + 7 * 60 + 5},
             {"2-0", 2 * 86400},
             {"2-3", 2 * 86400 + 3 * 3600},
             {"2-3:07", 2 * 86400 + 3 * 3600 + 7 * 60},
             {"2-3:07:05", 2 * 86400 + 3 * 3600 + 7 * 60 + 5},
             {"0-0:00:01", 1},
             {"0", std::nullopt},
             {"0:00", std::nullopt},
             {"1:2:3:4", std::nullopt},
             {"2-3:4:5:6", std::nullopt},
             {"-5", std::nullopt},
             {"5:", std::nullopt},
             {"1.5", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(time_limit_of(c.text), c.seconds) << "'" << c.text << "'";
    }
}

// When a time-limited run stops: early enough for twice the longest item (the
// other threads' items in flight when the round closes) and twice the longest
// save, and never later than a second before the limit.
TEST(CommandLine, TimeLimitKeepsTheLongestItemAndSaveInReserve) {
    struct Case {
        double elapsed, limit, longest_save, longest_item;
        bool due;
    };
    for (const Case& c : std::vector<Case>{
             {0, 100, 0, 0, false},
             {98.5, 100, 0, 0, false},
             {99, 100, 0, 0, true},     // a second at least
             {59, 100, 0.1, 20, false},
             {60, 100, 0.1, 20, true},  // two items of 20 s
             {70, 100, 0.1, 20, true},
             {59, 100, 20, 0.1, false},
             {60, 100, 20, 0.1, true},  // two saves of 20 s
             {85, 100, 5, 2, false},
             {90, 100, 5, 2, true},
             {45, 100, 10, 30, true},   // the longer of the two counts
             {35, 100, 10, 30, false},
             {0, 1, 0, 0, true},        // a limit of a second is due at once
         }) {
        EXPECT_EQ(nimparts::time_limit_due(c.elapsed, c.limit, c.longest_save, c.longest_item), c.due)
            << "elapsed " << c.elapsed << " of " << c.limit << ", longest save " << c.longest_save << ", longest item "
            << c.longest_item;
    }
}

}  // namespace

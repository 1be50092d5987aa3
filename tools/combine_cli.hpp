// The command line of nimparts-combine: its settings, its option table and its
// documentation, shared by the tool and its manual page.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/help_page.hpp"
#include "driver/options.hpp"

namespace nimparts::combine {

struct Settings {
    bool exact = false;
    bool whole = false;  // --whole: a partial set is refused, not written
    bool help = false;
    bool version = false;
    std::string out;  // empty: standard output
    std::optional<std::string> primes_for;
    bool every_prime = false;  // --primes-for without tiers
    std::optional<std::string> check;  // --check TABLE
};

const std::vector<Option<Settings>>& option_table();

// For --help and the manual page.
const HelpPage& help_page();

}  // namespace nimparts::combine

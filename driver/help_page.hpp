// A tool's documentation as one value, from which both its --help text and its
// manual page are made, so that the page can never drift from the tool. Texts
// are lines of at most 76 characters joined by newlines; a line that begins
// with spaces is a line of its own (an item of a list), the others are filled
// into paragraphs on the manual page, and an empty line ends a paragraph.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/options.hpp"

namespace nimparts {

struct HelpItem {
    std::string name;  // an operand, an option with its value, a status, a path, a command
    std::string text;
};

struct HelpPage {
    std::string name;                   // the command
    std::string summary;                // one line, for the page's NAME
    std::vector<std::string> usage;     // the --help usage lines
    std::vector<std::string> synopsis;  // what follows the name on each SYNOPSIS line
    std::string description;
    std::vector<HelpItem> operands;
    std::vector<HelpItem> options;
    std::string notes;  // after the options (environment, the summary line)
    std::vector<HelpItem> statuses;
    std::vector<HelpItem> files;
    std::vector<HelpItem> examples;
    std::vector<std::string> see_also;  // "nimparts-combine(1)"
};

// The --help text.
std::string help_text(const HelpPage& page);

// The manual page in roff (man(7)), section 1.
std::string man_page(const HelpPage& page, std::string_view version);

// An option table as items: "--name=VALUE" or "--name VALUE", and its help.
template <class Settings>
std::vector<HelpItem> option_items(const std::vector<Option<Settings>>& table) {
    std::vector<HelpItem> items;
    for (const auto& option : table) {
        std::string name(option.name);
        if (!option.value_name.empty()) {
            name.push_back(' ');
            name.append(option.value_name);
        }
        items.push_back({std::move(name), std::string(option.help)});
    }
    return items;
}

}  // namespace nimparts

// The command lines of both tools: whole numbers read one way, and options read
// from one table (name, value or not, help text, handler), from which --help
// lists them too. An option is given once; "--name=value" and "--name value"
// mean the same; "--" ends the options.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "io/failure.hpp"
#include "io/text.hpp"

namespace nimparts {

enum class NumberError { none, not_a_number, out_of_range };

// An optional sign followed by decimal digits and nothing else ("1e3", "10x" and
// " 10" are not numbers); out_of_range when it does not fit in 64 bits.
inline NumberError parse_whole_number(std::string_view text, std::int64_t& value) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return NumberError::not_a_number;
    for (char c : text) {
        if (c < '0' || c > '9') return NumberError::not_a_number;
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error == std::errc::result_out_of_range ||
        magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return NumberError::out_of_range;
    }
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return NumberError::none;
}

// 'text' for a message, control characters escaped.
inline std::string quoted(std::string_view text) {
    std::string result(1, '\'');
    result += printable(text);
    result.push_back('\'');
    return result;
}

template <class Settings>
struct Option {
    std::string_view name;        // "--engine", "-o"
    std::string_view value_name;  // "" for an option without a value
    std::string_view help;        // the lines of --help below the name
    // Reads the value (empty for an option without one) into the settings: a
    // refusal, or nothing.
    std::function<Step(std::string_view value, Settings& settings)> apply;
    // With a value: what is said when it is missing (as --name=value or as the
    // next argument, both alike).
    std::string_view missing_value = {};
};

// The handler of an option without a value that sets one field of the
// settings (a flag, or an action such as --help).
template <class Settings, class Field, class Value>
auto set_field(Field Settings::*field, Value value) {
    return [field, value](std::string_view, Settings& settings) -> Step {
        settings.*field = value;
        return std::nullopt;
    };
}

// The handler of an option whose value is a name (a file, a shard): stored as
// given, and refused with `if_empty` when empty, which must never mean a default.
template <class Settings, class Field>
auto set_name(Field Settings::*field, std::string_view if_empty) {
    return [field, if_empty](std::string_view value, Settings& settings) -> Step {
        if (value.empty()) return refusal(std::string(if_empty));
        settings.*field = std::string(value);
        return std::nullopt;
    };
}

// Reads arguments into settings and operands. option_prefix: what starts an
// option ("--" where "-3" must stay an operand). A refusal, or nothing.
template <class Settings>
Step parse_arguments(int argc, const char* const* argv, const std::vector<Option<Settings>>& table,
                     std::string_view option_prefix, std::string_view tool, Settings& settings,
                     std::vector<std::string_view>& operands) {
    std::set<std::string_view> seen;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (!options_ended && argument == "--") {
            options_ended = true;
            continue;
        }
        if (options_ended || argument.size() <= option_prefix.size() || !argument.starts_with(option_prefix)) {
            operands.push_back(argument);
            continue;
        }
        const auto equals = argument.find('=');
        const std::string_view name = argument.substr(0, equals);
        const Option<Settings>* option = nullptr;
        for (const auto& candidate : table) {
            if (candidate.name == name) option = &candidate;
        }
        if (option == nullptr) return refusal("unknown option " + quoted(argument) + " (see " + std::string(tool) + " --help)");
        if (option->value_name.empty() && equals != std::string_view::npos) {
            return refusal(std::string(name) + " takes no value, got " + quoted(argument));
        }
        if (!seen.insert(option->name).second) return refusal(std::string(name) + " is given more than once");
        std::string_view value;
        if (equals != std::string_view::npos) {
            value = argument.substr(equals + 1);
        } else if (!option->value_name.empty()) {
            if (i + 1 >= argc) {
                return refusal(option->missing_value.empty() ? std::string(name) + " needs a value"
                                                             : std::string(option->missing_value));
            }
            value = argv[++i];
        }
        if (auto error = option->apply(value, settings)) return error;
    }
    return std::nullopt;
}

// The options part of --help: each name with its value, then its help indented.
template <class Settings>
std::string options_help(const std::vector<Option<Settings>>& table) {
    std::string text;
    for (const auto& option : table) {
        std::string head = "  ";
        head.append(option.name);
        if (!option.value_name.empty()) {
            head.push_back(' ');
            head.append(option.value_name);
        }
        text += head;
        std::string_view help = option.help;
        bool first = true;
        while (!help.empty()) {
            const auto end = help.find('\n');
            const std::string_view line = help.substr(0, end);
            text += first && head.size() < 8 ? std::string(8 - head.size(), ' ') : (first ? "\n          " : "          ");
            text += line;
            text += '\n';
            first = false;
            help = end == std::string_view::npos ? std::string_view() : help.substr(end + 1);
        }
        if (first) text += '\n';
    }
    return text;
}

}  // namespace nimparts

// Text in messages and the summary line: text from outside (operands, paths,
// file contents) with its control characters escaped, so that a newline or an
// escape sequence in an operand can neither split the line nor drive a terminal;
// and sets of representations as the tools show them.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "work/run_types.hpp"

namespace nimparts {

inline std::string printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\\') {
            shown += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            shown += code;
        } else {
            shown += c;
        }
    }
    return shown;
}

// "[0,4)" or "[2,5)[10,13)", as the summary line and messages show a set.
inline std::string ranges_text(const std::vector<RepRange>& ranges) {
    std::string text;
    for (const RepRange& range : ranges) {
        text += '[';
        text += std::to_string(range.begin);
        text += ',';
        text += std::to_string(range.end);
        text += ')';
    }
    return text.empty() ? "[]" : text;
}

}  // namespace nimparts

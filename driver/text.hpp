// Text from outside (operands, paths, file contents) as it may appear inside a
// one-line message: control characters are escaped, so that a newline or an
// escape sequence in an operand can neither split the line nor drive a terminal.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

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

}  // namespace nimparts

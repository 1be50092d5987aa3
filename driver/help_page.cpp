// Rendering a tool's documentation as --help text and as a manual page.
#include "driver/help_page.hpp"

#include <sstream>

namespace nimparts {

namespace {

// Each line of text indented, the first after name when name is short.
void add_items(std::string& out, const std::vector<HelpItem>& items, std::size_t column) {
    for (const HelpItem& item : items) {
        std::string head = "  " + item.name;
        std::istringstream lines(item.text);
        std::string line;
        bool first = true;
        while (std::getline(lines, line)) {
            // Appended piece by piece: GCC 12 misreads a chain of + here (-Wrestrict).
            if (first && head.size() + 2 <= column) {
                out.append(head).append(column - head.size(), ' ');
            } else {
                if (first) out.append(head).push_back('\n');
                out.append(column, ' ');
            }
            out.append(line).push_back('\n');
            first = false;
        }
        if (first) out += head + "\n";
    }
}

// Text for roff: backslashes and hyphens escaped, and no line that roff would
// take for a request.
std::string roff_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
    return out;
}

// A text as roff: paragraphs filled. An indented line starts a line of its own
// (an item of a list), a line indented deeper than the item before goes on with
// it, and the first line back at the margin after a list starts a line too.
std::string roff_text(std::string_view text) {
    std::string out;
    std::istringstream lines{std::string(text)};
    std::string line;
    bool in_paragraph = false;
    std::size_t previous_indent = 0;
    while (std::getline(lines, line)) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string::npos) {
            if (in_paragraph) out += ".PP\n";
            in_paragraph = false;
            previous_indent = 0;
            continue;
        }
        const bool goes_on = (start == 0 && previous_indent == 0) || (previous_indent > 0 && start > previous_indent);
        if (in_paragraph && !goes_on) out += ".br\n";
        out += roff_escaped(std::string_view(line).substr(start)) + "\n";
        in_paragraph = true;
        previous_indent = start;
    }
    return out;
}

void add_roff_items(std::string& out, const std::vector<HelpItem>& items, bool bold) {
    for (const HelpItem& item : items) {
        out += ".TP\n";
        out += (bold ? "\\fB" : "") + roff_escaped(item.name) + (bold ? "\\fR" : "") + "\n";
        out += roff_text(item.text);
    }
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

std::string help_text(const HelpPage& page) {
    std::string out;
    for (const auto& line : page.usage) out += line + "\n";
    out += "\n" + page.description;
    if (!page.operands.empty()) {
        out += "\nOperands:\n";
        add_items(out, page.operands, 10);
    }
    out += "\nOptions:\n";
    add_items(out, page.options, 10);
    if (!page.notes.empty()) out += "\n" + page.notes;
    out += "\nExit status:\n";
    add_items(out, page.statuses, 5);
    if (!page.files.empty()) {
        out += "\nFiles:\n";
        add_items(out, page.files, 10);
    }
    out += page.examples.size() == 1 ? "\nExample:\n" : "\nExamples:\n";
    add_items(out, page.examples, 4);
    return out;
}

std::string man_page(const HelpPage& page, std::string_view version) {
    std::string out = ".TH " + upper(page.name) + " 1 \"\" \"" + roff_escaped(page.name) + " " +
                      roff_escaped(version) + "\" \"User Commands\"\n";
    out += ".SH NAME\n" + roff_escaped(page.name) + " \\- " + roff_escaped(page.summary) + "\n";
    out += ".SH SYNOPSIS\n";
    for (std::size_t i = 0; i < page.synopsis.size(); ++i) {
        if (i > 0) out += ".br\n";
        out += "\\fB" + roff_escaped(page.name) + "\\fR " + roff_escaped(page.synopsis[i]) + "\n";
    }
    out += ".SH DESCRIPTION\n" + roff_text(page.description);
    if (!page.operands.empty()) {
        out += ".SS Operands\n";
        add_roff_items(out, page.operands, true);
    }
    out += ".SH OPTIONS\n";
    add_roff_items(out, page.options, true);
    if (!page.notes.empty()) out += ".PP\n" + roff_text(page.notes);
    out += ".SH EXIT STATUS\n";
    add_roff_items(out, page.statuses, true);
    if (!page.files.empty()) {
        out += ".SH FILES\n";
        add_roff_items(out, page.files, false);
    }
    out += ".SH EXAMPLES\n";
    for (const HelpItem& example : page.examples) {
        out += ".PP\n.nf\n" + roff_escaped(example.name) + "\n.fi\n.RS\n" + roff_text(example.text) + ".RE\n";
    }
    out += ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < page.see_also.size(); ++i) {
        const std::string& entry = page.see_also[i];
        const auto open = entry.find('(');
        out += ".BR " + roff_escaped(entry.substr(0, open)) + " " + entry.substr(open) +
               (i + 1 < page.see_also.size() ? " ," : "") + "\n";
    }
    return out;
}

}  // namespace nimparts

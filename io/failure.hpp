// How the tools fail: a status and a message, returned by whatever step found
// the fault and printed once, by main, with the tool's own prefix. A failure
// with no message is one that another process of an MPI job has already said.
// Every step that can fail returns a Result (a value or a Failure) or a Step (a
// Failure or nothing); where a caller must tell failures apart, it reads the
// failure's kind, never its words.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "io/exit_status.hpp"
#include "io/text.hpp"

namespace nimparts {

// What a caller may have to act on beyond the status and the words.
enum class FailureKind {
    plain,
    usage_line,       // the message is the usage line, printed as it is, without the prefix
    earlier_release,  // a checkpoint written by an earlier release (the message says so)
    lock_held,        // another process holds the lock, or a non-file stands where it goes
    missing_file,     // the file does not exist
    folder,           // a folder stands where a file is to be written
    not_json,         // the text is not a JSON object at all
};

struct Failure {
    int status = exit_internal_error;
    std::string message;  // without the prefix; empty: nothing to say here
    FailureKind kind = FailureKind::plain;
};

// A step that returns a value or fails.
template <class Value>
using Result = std::variant<Value, Failure>;

// A step that only succeeds or fails.
using Step = std::optional<Failure>;

inline Failure refusal(std::string message) { return {exit_usage, std::move(message)}; }

// The command line is not of the tool's shape: its usage line, and status 2.
inline Failure usage(std::string line) { return {exit_usage, std::move(line), FailureKind::usage_line}; }

// A fault whose status the caller decides (it names the file and the status):
// only the words, and what kind of fault it is.
inline Failure fault(std::string why, FailureKind kind = FailureKind::plain) {
    return {exit_internal_error, std::move(why), kind};
}

inline Failure cannot_write(const std::string& path, const std::string& why) {
    return {exit_output_failure, "cannot write " + printable(path) + ": " + why};
}

// Failed somewhere else (another process): the same status, nothing to say.
inline Failure silent(int status) { return {status, {}}; }

// "TOOL: MESSAGE" (a usage line as it is) on standard error; the failure's status.
int report(const char* tool, const Failure& failure);

// Text for standard output (help, a version, a listing): a closed or failing
// standard output is a failure, not success.
Step print_to_standard_output(const std::string& text);

}  // namespace nimparts

// How the tools fail: a status and a message, returned by whatever step found
// the fault and printed once, by main, with the tool's own prefix. A failure
// with no message is one that another process of an MPI job has already said.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "io/exit_status.hpp"
#include "io/text.hpp"

namespace nimparts {

struct Failure {
    int status = exit_internal_error;
    std::string message;  // without the prefix; empty: nothing to say here
};

// A step that returns a value or fails.
template <class Value>
using Result = std::variant<Value, Failure>;

// A step that only succeeds or fails.
using Step = std::optional<Failure>;

inline Failure refusal(std::string message) { return {exit_usage, std::move(message)}; }

inline Failure cannot_write(const std::string& path, const std::string& why) {
    return {exit_output_failure, "cannot write " + printable(path) + ": " + why};
}

// Failed somewhere else (another process): the same status, nothing to say.
inline Failure silent(int status) { return {status, {}}; }

// "TOOL: MESSAGE" on standard error; the failure's status.
int report(const char* tool, const Failure& failure);

// Text for standard output (help, a version, a listing): a closed or failing
// standard output is a failure, not success.
Step print_to_standard_output(const std::string& text);

}  // namespace nimparts

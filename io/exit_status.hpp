// The exit statuses the tool reports; the README's table lists the same values.
#pragma once

namespace nimparts {

enum ExitStatus : int {
    exit_success = 0,
    exit_internal_error = 1,
    exit_usage = 2,
    exit_out_of_memory = 3,
    exit_output_failure = 4,
    exit_check_failed = 5,  // nimparts-combine --check: the table disagrees
};

}  // namespace nimparts
